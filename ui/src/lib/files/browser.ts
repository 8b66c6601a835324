// The two panes of the file browser (a folder here, a folder on the host)
// and the transfers between them.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../native/commands";
import { events, subscriptionBag } from "../native/events";
import { errorText } from "../sharebox/store";
import { translate } from "../texts";
import { childPath, safeFileName, TransferTracker } from "./transfers";

export const STATUS_MS = 2_600;
// The machine files are saved on: never Windows in this build.
export const SAVES_ON_WINDOWS = false;

export type Entry = { name: string; dir: boolean; size: number; sentinel: boolean };
// `error`: why the folder could not be listed (the pane says so, never "empty")
export type Pane = { path: string; entries: Entry[]; loading: boolean; error?: string };
export type BrowserState = { local: Pane; remote: Pane; status: string };

function entries(list: unknown): Entry[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((e) => e && typeof e === "object")
    .map((e: Record<string, unknown>) => ({
      name: String(e.name ?? ""),
      dir: e.dir === true,
      size: Number(e.size) || 0,
      sentinel: e.sentinel === true,
    }));
}

const pane = (path = ""): Pane => ({ path, entries: [], loading: false });

type Payload = Record<string, unknown> | null | undefined;

export class FileBrowserModel {
  private readonly store = writable<BrowserState>({ local: pane(), remote: pane(), status: "" });
  readonly state: Readable<BrowserState> = { subscribe: this.store.subscribe };
  readonly tracker = new TransferTracker();
  private readonly bag = subscriptionBag();
  private disposed = false;
  private localAsked = 0;
  private statusTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(readonly playId: number) {}

  get current(): BrowserState {
    return get(this.store);
  }

  private set(patch: Partial<BrowserState>): void {
    if (!this.disposed) this.store.update((s) => ({ ...s, ...patch }));
  }

  start(): void {
    this.bag.add(
      events.fsEntries((p: Payload) => this.onEntries(p)),
      events.fileBegin((p: Payload) => this.onBegin(p)),
      events.fileRecv((p: Payload) => this.onRecv(p)),
    );
    void this.openLocal("");
    void this.openRemote("");
  }

  flash(text: string): void {
    if (this.disposed) return;
    if (this.statusTimer) clearTimeout(this.statusTimer);
    this.set({ status: text });
    this.statusTimer = setTimeout(() => {
      this.statusTimer = null;
      this.set({ status: "" });
    }, STATUS_MS);
  }

  async openLocal(path: string): Promise<void> {
    const asked = ++this.localAsked;
    this.set({ local: { ...pane(path), loading: true } });
    let list: Entry[] = [];
    try {
      list = entries(await nativeApi.localLs(path));
    } catch {
      list = [];
    }
    if (this.disposed || asked !== this.localAsked) return;
    this.set({ local: { path, entries: list, loading: false } });
  }

  async openRemote(path: string): Promise<void> {
    this.set({ remote: { ...pane(path), loading: true } });
    try {
      await nativeApi.fsList(this.playId, path);
    } catch (err) {
      if (this.disposed || this.current.remote.path !== path) return;
      const text = errorText(err);
      this.set({ remote: { ...pane(path), error: text } });
      this.flash(text);
    }
  }

  // Only the listing of the folder asked for last is taken.
  private onEntries(p: Payload): void {
    if (!p || Number(p.id) !== this.playId) return;
    const path = String(p.path ?? "");
    if (path !== this.current.remote.path) return;
    this.set({ remote: { path, entries: entries(p.entries), loading: false } });
  }

  private mine(p: Payload): boolean {
    return !!p && String(p.peer ?? "") === String(this.playId);
  }

  private onBegin(p: Payload): void {
    if (!this.mine(p)) return;
    this.tracker.begin(safeFileName(String(p!.name ?? ""), SAVES_ON_WINDOWS), p!.xferId);
  }

  private onRecv(p: Payload): void {
    if (!this.mine(p)) return;
    const name = String(p!.name ?? "");
    const ok = p!.ok === true;
    this.flash(translate(ok ? "files.downloaded" : "files.downloadFail", { name }));
    this.tracker.complete(p!.xferId, ok);
  }

  download(name: string): Promise<void> {
    this.flash(translate("files.downloading", { name }));
    const path = childPath(this.current.remote.path, name);
    const fail = () => this.flash(translate("files.downloadFail", { name }));
    return this.tracker.enqueue(async () => {
      // known before asking, so that a quick start is never missed
      const expected = this.tracker.expect(safeFileName(name, SAVES_ON_WINDOWS), fail);
      try {
        await nativeApi.fsGet(this.playId, path);
      } catch {
        expected.cancel();
        fail();
        return;
      }
      await expected.done;
    });
  }

  upload(name: string): Promise<void> {
    this.flash(translate("session.fileSending", { name }));
    const path = childPath(this.current.local.path, name);
    return this.tracker.enqueue(async () => {
      try {
        await nativeApi.sendFilePath(this.playId, path);
        this.flash(translate("session.fileSent", { name }));
      } catch {
        this.flash(translate("session.fileError", { name }));
      }
    });
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.statusTimer) clearTimeout(this.statusTimer);
    this.bag.dispose();
    this.tracker.dispose();
  }
}
