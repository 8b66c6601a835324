// Every share box the page knows (this host's boxes of incoming sessions and
// the boxes of this viewer's outgoing sessions) and the downloads started
// from them. Native code owns the boxes; the page mirrors what it is told.

import { nativeApi } from "../native/commands";
import { events, subscriptionBag } from "../native/events";

export type BoxItem = { id: number; name: string; size: number };
export type Box = { host: boolean; id: number; mine: BoxItem[]; theirs: BoxItem[] };
export type DownloadState = "downloading" | "done" | "failed";
export type Download = {
  state: DownloadState;
  // the peer as the file events name it
  peerKey: string;
  name: string;
  size: number;
  received: number;
  savedAs: string;
};
export type NewFiles = { host: boolean; id: number; items: BoxItem[] };

export const STALL_BASE_MS = 30_000;
export const STALL_PER_CHUNK_MS = 1_000;
export const STALL_CHUNK_BYTES = 50_000;
export const DOWNLOAD_ALL_POLL_MS = 250;

export const boxKey = (host: boolean, id: number): string => `${host ? "h" : "c"}:${id}`;
export const downloadKey = (host: boolean, id: number, item: number): string => `${boxKey(host, id)}:${item}`;

// A download that hears nothing for this long has stalled.
export function stallMs(missing: number): number {
  const left = Number.isFinite(missing) && missing > 0 ? missing : 0;
  return STALL_BASE_MS + STALL_PER_CHUNK_MS * Math.floor(left / STALL_CHUNK_BYTES);
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/g;

// The name a file event carries, as it was saved: its last component.
export function receivedName(name: string): string {
  const parts = String(name ?? "").split(/[\\/]/);
  return parts[parts.length - 1].trim().replace(CONTROL, "").trim();
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The item's own name, or the name the receiving side gave it to keep an
// older file: " (n)" before the extension, or at the end without one.
export function namesItem(received: string, item: string): boolean {
  const got = receivedName(received);
  if (got === item) return true;
  const dot = item.lastIndexOf(".");
  const stem = dot >= 0 ? item.slice(0, dot) : item;
  const ext = dot >= 0 ? item.slice(dot) : "";
  return new RegExp(`^${escapeRe(stem)} \\(\\d+\\)${escapeRe(ext)}$`).test(got);
}

const emptyBox = (host: boolean, id: number): Box => ({ host, id, mine: [], theirs: [] });

function items(list: unknown): BoxItem[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((i) => i && typeof i === "object")
    .map((i: Record<string, unknown>) => ({ id: Number(i.id), name: String(i.name ?? ""), size: Number(i.size) || 0 }));
}

function toBox(raw: unknown): Box | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const id = Number(r.id);
  if (!Number.isFinite(id)) return null;
  return { host: r.host === true, id, mine: items(r.mine), theirs: items(r.theirs) };
}

export const errorText = (err: unknown): string => (typeof err === "string" ? err : err instanceof Error ? err.message : String(err ?? ""));

type Payload = Record<string, unknown> | null | undefined;

export class ShareBoxStore {
  private readonly boxes = new Map<string, Box>();
  private readonly downloads = new Map<string, Download>();
  private readonly stalls = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly watchers = new Set<(store: ShareBoxStore) => void>();
  private readonly newFiles = new Set<(n: NewFiles) => void>();
  private readonly bag = subscriptionBag();
  private ensured = false;

  subscribe(run: (store: ShareBoxStore) => void): () => void {
    this.watchers.add(run);
    run(this);
    return () => this.watchers.delete(run);
  }

  private changed(): void {
    for (const run of [...this.watchers]) run(this);
  }

  onNewFiles(listener: (n: NewFiles) => void): () => void {
    this.newFiles.add(listener);
    return () => this.newFiles.delete(listener);
  }

  ensure(): void {
    if (this.ensured) return;
    this.ensured = true;
    this.bag.add(
      events.shareBox((p: unknown) => this.onBox(p)),
      events.fileRecv((p: Payload) => this.onRecv(p)),
      events.fileProgress((p: Payload) => this.onProgress(p)),
    );
  }

  get(host: boolean, id: number): Box {
    return this.boxes.get(boxKey(host, id)) ?? emptyBox(host, id);
  }

  private put(box: Box, announce: boolean): void {
    const key = boxKey(box.host, box.id);
    const before = this.boxes.get(key);
    this.boxes.set(key, box);
    this.changed();
    if (!announce) return;
    const known = new Set((before?.theirs ?? []).map((i) => i.id));
    const fresh = box.theirs.filter((i) => !known.has(i.id));
    if (fresh.length === 0) return;
    const note: NewFiles = { host: box.host, id: box.id, items: fresh };
    for (const l of [...this.newFiles]) l(note);
  }

  private onBox(raw: unknown): void {
    const box = toBox(raw);
    if (box) this.put(box, true);
  }

  async load(host: boolean, id: number): Promise<Box> {
    const box = toBox(await nativeApi.boxState(host, id));
    if (box) this.put({ ...box, host, id }, false);
    return this.get(host, id);
  }

  // Answers how many of the paths were not added.
  async add(host: boolean, id: number, paths: string[]): Promise<number> {
    if (paths.length === 0) return 0;
    const res = (await nativeApi.boxAdd(host, id, paths)) as { box?: unknown; skipped?: unknown } | null;
    const box = toBox(res?.box);
    if (box) this.put({ ...box, host, id }, false);
    const skipped = Number(res?.skipped);
    return Number.isFinite(skipped) && skipped > 0 ? skipped : 0;
  }

  async pickAndAdd(host: boolean, id: number): Promise<number> {
    const picked = await Promise.resolve(nativeApi.pickFiles()).catch(() => []);
    const paths = Array.isArray(picked) ? picked.map(String) : [];
    return this.add(host, id, paths);
  }

  async remove(host: boolean, id: number, item: number): Promise<void> {
    const box = toBox(await nativeApi.boxRemove(host, id, item));
    if (box) this.put({ ...box, host, id }, false);
  }

  downloadState(host: boolean, id: number, item: number): Download | null {
    return this.downloads.get(downloadKey(host, id, item)) ?? null;
  }

  waiting(host: boolean, id: number): number {
    return this.get(host, id).theirs.filter((i) => this.downloadState(host, id, i.id)?.state !== "done").length;
  }

  private patch(key: string, change: Partial<Download>): void {
    const d = this.downloads.get(key);
    if (!d) return;
    this.downloads.set(key, { ...d, ...change });
    this.changed();
  }

  private stall(key: string, missing: number): void {
    this.unstall(key);
    this.stalls.set(
      key,
      setTimeout(() => {
        this.stalls.delete(key);
        if (this.downloads.get(key)?.state === "downloading") this.patch(key, { state: "failed" });
      }, stallMs(missing)),
    );
  }

  private unstall(key: string): void {
    const t = this.stalls.get(key);
    if (t !== undefined) clearTimeout(t);
    this.stalls.delete(key);
  }

  // Answers the request's failure text, or null once the host was asked.
  async download(host: boolean, id: number, item: BoxItem, peerKey: string): Promise<string | null> {
    const key = downloadKey(host, id, item.id);
    this.downloads.set(key, { state: "downloading", peerKey, name: item.name, size: item.size, received: 0, savedAs: "" });
    this.changed();
    this.stall(key, item.size);
    try {
      await nativeApi.boxGet(host, id, item.id);
      return null;
    } catch (err) {
      this.unstall(key);
      if (this.downloads.get(key)?.state === "downloading") this.patch(key, { state: "failed" });
      return errorText(err);
    }
  }

  // One after another, so that many files never flood the session.
  async downloadAll(host: boolean, id: number, list: BoxItem[], peerKey: string): Promise<string | null> {
    let failure: string | null = null;
    for (const item of list) {
      if (this.downloadState(host, id, item.id)?.state === "done") continue;
      const err = await this.download(host, id, item, peerKey);
      if (err !== null) failure = err;
      while (this.downloadState(host, id, item.id)?.state === "downloading") {
        await new Promise((r) => setTimeout(r, DOWNLOAD_ALL_POLL_MS));
      }
    }
    return failure;
  }

  // The downloading entry a file event is about: its own name first.
  private matching(p: Payload): string | null {
    if (!p) return null;
    const peer = String(p.peer ?? "");
    const name = String(p.name ?? "");
    let loose: string | null = null;
    for (const [key, d] of this.downloads) {
      if (d.state !== "downloading" || d.peerKey !== peer) continue;
      if (receivedName(name) === d.name) return key;
      if (loose === null && namesItem(name, d.name)) loose = key;
    }
    return loose;
  }

  private onProgress(p: Payload): void {
    const key = this.matching(p);
    if (key === null) return;
    const d = this.downloads.get(key)!;
    const received = Number(p?.received) || 0;
    const total = Number(p?.total);
    const size = Number.isFinite(total) && total > 0 ? total : d.size;
    this.patch(key, { received, size });
    this.stall(key, size - received);
  }

  private onRecv(p: Payload): void {
    const key = this.matching(p);
    if (key === null) return;
    this.unstall(key);
    this.patch(key, { state: p?.ok === true ? "done" : "failed", savedAs: receivedName(String(p?.name ?? "")) });
  }
}
