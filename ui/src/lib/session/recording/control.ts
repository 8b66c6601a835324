// Recording of one session from the viewer's side, and the host's own mark
// while it records this session.

import { get, writable, type Readable } from "svelte/store";
import { subscriptionBag } from "../../native/events";
import { messageOf } from "../../root/observable";
import { translate } from "../../texts";
import { recordingApi, type RecordingState } from "./recordingApi";

export const TICK_MS = 500;
export const HOST_MARK_MS = 15_000;

export type RecordingView = {
  on: boolean;
  busy: boolean;
  since: number;
  now: number;
  hostRecords: boolean;
  saved: RecordingState | null;
  error: string;
};

// h:mm:ss from an hour on, else mm:ss.
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

function filesOf(s: RecordingState | null | undefined): string[] {
  return Array.isArray(s?.files) ? s!.files!.filter((f) => typeof f === "string" && f !== "") : [];
}

export function savedText(s: RecordingState | null): string {
  const files = filesOf(s);
  if (files.length === 0) return "";
  const name = baseName(files[0]);
  return files.length > 1 ? translate("rec.savedParts", { name, n: files.length }) : translate("rec.saved", { name });
}

export type RecordingContext = {
  playId: () => number;
  peerName: () => string;
  peerId: () => string;
  now?: () => number;
};

export class RecordingControl {
  private readonly ctx: RecordingContext;
  private readonly store: ReturnType<typeof writable<RecordingView>>;
  readonly state: Readable<RecordingView>;
  private readonly bag = subscriptionBag();
  private timer: ReturnType<typeof setInterval> | null = null;
  private lastHostReport = 0;
  private disposed = false;
  private id = -1;

  constructor(ctx: RecordingContext) {
    this.ctx = ctx;
    const t = this.clock();
    this.store = writable<RecordingView>({ on: false, busy: false, since: t, now: t, hostRecords: false, saved: null, error: "" });
    this.state = { subscribe: this.store.subscribe };
  }

  get current(): RecordingView {
    return get(this.store);
  }

  private clock(): number {
    return this.ctx.now ? this.ctx.now() : Date.now();
  }

  private set(patch: Partial<RecordingView>): void {
    this.store.update((s) => ({ ...s, ...patch }));
  }

  start(): void {
    if (this.disposed) return;
    this.bag.add(
      recordingApi.onState((s) => {
        if (s && this.id >= 0 && Number(s.id) === this.id) this.take(s);
      }),
      recordingApi.onHostRecords((p) => this.onHostRecords(p)),
    );
    this.timer = setInterval(() => this.tick(), TICK_MS);
    this.playIdChanged();
  }

  playIdChanged(): void {
    const next = this.ctx.playId();
    if (this.disposed || next === this.id) return;
    this.id = next;
    const t = this.clock();
    this.store.set({ on: false, busy: false, since: t, now: t, hostRecords: false, saved: null, error: "" });
    if (next < 0) return;
    recordingApi.status(next).then(
      (s) => {
        if (this.id === next && !this.disposed && s && s.on === true) this.take(s);
      },
      () => {},
    );
  }

  tick(): void {
    if (this.disposed) return;
    const now = this.clock();
    const patch: Partial<RecordingView> = { now };
    if (this.current.hostRecords && now - this.lastHostReport > HOST_MARK_MS) patch.hostRecords = false;
    this.set(patch);
  }

  private onHostRecords(p: { id: unknown; on: unknown }): void {
    if (this.disposed || this.id < 0 || Number(p.id) !== this.id) return;
    this.lastHostReport = this.clock();
    this.set({ hostRecords: p.on === true });
  }

  take(s: RecordingState): void {
    if (s.on === true) {
      const since = typeof s.since_ms === "number" && s.since_ms > 0 ? s.since_ms : this.clock();
      this.set({ on: true, since, error: "" });
      return;
    }
    const hasFiles = filesOf(s).length > 0;
    const error = typeof s.error === "string" ? s.error : "";
    this.set({
      on: false,
      busy: false,
      saved: hasFiles ? s : this.current.saved,
      error: hasFiles ? "" : error,
    });
  }

  async toggle(): Promise<void> {
    const id = this.id;
    if (this.disposed || id < 0 || this.current.busy) return;
    const stopping = this.current.on;
    this.set(stopping ? { busy: true } : { busy: true, saved: null, error: "" });
    try {
      const answer = stopping
        ? await recordingApi.stop(id)
        : await recordingApi.start(id, this.ctx.peerName(), this.ctx.peerId());
      if (this.disposed || this.id !== id) return;
      this.set({ busy: false });
      if (answer && typeof answer === "object") this.take(answer);
    } catch (e) {
      if (this.disposed || this.id !== id) return;
      this.set({ busy: false, error: messageOf(e) });
    }
  }

  async reveal(): Promise<void> {
    const files = filesOf(this.current.saved);
    if (files.length === 0) return;
    try {
      await recordingApi.reveal(files[files.length - 1]);
    } catch (e) {
      if (!this.disposed) this.set({ error: messageOf(e) });
    }
  }

  dismiss(): void {
    this.set({ saved: null, error: "" });
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.timer) clearInterval(this.timer);
    this.bag.dispose();
  }
}
