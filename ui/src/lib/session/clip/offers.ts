// The host's clipboard offers for one session: what the host copied, the
// transfer's progress and its outcome.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../../native/commands";
import { events, subscriptionBag } from "../../native/events";
import { uiSettings } from "../../stores/settings";
import { translate } from "../../texts";

export type ClipOffer = { id: number; clip: number; kind: "text" | "image" | "files"; total: number; names: string[]; count: number };
export type ClipProgress = { id: number; phase: "prepare" | "send" | "receive" | "drop" | "drag"; done: number; total: number };
export type ClipDone = { id: number; ok: boolean; phase: string; kind: string; clipboard: boolean; error: string };

// Sizes in this bar: 1,024-byte units, one decimal below 10, whole bytes plain.
export function clipSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  const units = ["KB", "MB", "GB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? (Math.round(v * 10) / 10).toString() : Math.round(v).toString()} ${units[u]}`;
}

export function offerText(o: ClipOffer): string {
  const size = clipSize(o.total);
  if (o.kind === "image") return translate("clip.imageOffered", { size });
  if (o.kind === "text") return translate("clip.textOffered", { size });
  const names = o.count === 1 && o.names.length > 0 ? o.names[0] : translate("clip.items", { n: o.count });
  return translate("clip.filesOffered", { names, size });
}

const PROGRESS_KEYS: Record<string, string> = {
  send: "clip.sending",
  receive: "clip.receiving",
  drop: "clip.dropping",
  drag: "clip.dragging",
};

export function progressText(p: ClipProgress): string {
  if (p.phase === "prepare") return translate("clip.preparing");
  const pct = p.total > 0 ? Math.min(100, Math.floor((p.done / p.total) * 100)) : 0;
  return translate(PROGRESS_KEYS[p.phase] ?? "clip.receiving", { pct, total: clipSize(p.total) });
}

export function doneText(d: ClipDone): string {
  if (!d.ok) {
    if (d.error === "cancelled") return translate("clip.cancelled");
    if (d.phase === "drop" || d.phase === "drag") return translate("clip.dropFailed", { error: d.error });
    return translate("clip.failed", { error: d.error });
  }
  if (d.phase === "paste") return translate("clip.pasted");
  if (d.phase === "drop") return translate("clip.dropped");
  if (d.phase === "drag") return translate("clip.dragged");
  if (d.kind === "files") return translate(d.clipboard ? "clip.filesCopied" : "clip.filesSaved");
  if (d.kind === "image") return translate(d.clipboard ? "clip.imageCopied" : "clip.filesSaved");
  return translate("clip.textCopied");
}

function asOffer(p: any): ClipOffer | null {
  if (!p || typeof p !== "object") return null;
  const kind = p.kind === "image" || p.kind === "files" ? p.kind : p.kind === "text" ? "text" : null;
  if (!kind) return null;
  const names = Array.isArray(p.names) ? p.names.map((n: unknown) => String(n)) : [];
  return { id: Number(p.id), clip: Number(p.clip), kind, total: Number(p.total) || 0, names, count: Number(p.count) || names.length };
}

export type OffersContext = {
  playId: () => number;
  hostViewOnly: () => boolean;
  flash: (text: string) => void;
};

export type OffersState = { offer: ClipOffer | null; busy: ClipProgress | null };

export class ClipboardOffers {
  private readonly ctx: OffersContext;
  private readonly store = writable<OffersState>({ offer: null, busy: null });
  readonly state: Readable<OffersState> = { subscribe: this.store.subscribe };
  private readonly bag = subscriptionBag();
  private disposed = false;

  constructor(ctx: OffersContext) {
    this.ctx = ctx;
  }

  get current(): OffersState {
    return get(this.store);
  }

  private mine(id: unknown): boolean {
    const play = this.ctx.playId();
    return !this.disposed && play >= 0 && Number(id) === play;
  }

  start(): void {
    this.bag.add(
      events.clipOffer((p) => this.onOffer(p)),
      events.clipProgress((p) => this.onProgress(p)),
      events.clipDone((p) => this.onDone(p)),
    );
  }

  onOffer(p: unknown): void {
    const offer = asOffer(p);
    if (!offer || !this.mine(offer.id) || this.ctx.hostViewOnly()) return;
    if (offer.kind !== "files" && uiSettings.current().hostClipboard) {
      void this.take("clipboard", offer);
      return;
    }
    this.store.update((s) => ({ ...s, offer }));
  }

  onProgress(p: any): void {
    if (!p || !this.mine(p.id)) return;
    const busy: ClipProgress = { id: Number(p.id), phase: p.phase, done: Number(p.done) || 0, total: Number(p.total) || 0 };
    this.store.update((s) => ({ ...s, busy }));
  }

  onDone(p: any): void {
    if (!p || !this.mine(p.id)) return;
    this.store.update((s) => ({ ...s, busy: null }));
    this.ctx.flash(
      doneText({
        id: Number(p.id),
        ok: p.ok === true,
        phase: String(p.phase ?? ""),
        kind: String(p.kind ?? ""),
        clipboard: p.clipboard === true,
        error: String(p.error ?? ""),
      }),
    );
  }

  // The view calls this when the session becomes view-only.
  viewOnlyChanged(): void {
    if (this.ctx.hostViewOnly()) this.dismiss();
  }

  async take(mode: "clipboard" | "download", offer: ClipOffer | null = this.current.offer): Promise<void> {
    const id = this.ctx.playId();
    if (!offer || this.disposed || id < 0 || this.ctx.hostViewOnly()) return;
    this.store.update((s) => ({
      offer: s.offer === offer ? null : s.offer,
      busy: { id, phase: "receive", done: 0, total: offer.total },
    }));
    try {
      await nativeApi.clipTake(id, offer.clip, mode);
    } catch {
      // the outcome arrives with clip-done
    }
    if (!this.disposed && this.current.busy?.phase === "receive") this.store.update((s) => ({ ...s, busy: null }));
  }

  cancel(): void {
    const id = this.ctx.playId();
    if (id >= 0) nativeApi.clipCancel(id).catch(() => {});
  }

  dismiss(): void {
    this.store.update((s) => ({ ...s, offer: null }));
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.bag.dispose();
  }
}

