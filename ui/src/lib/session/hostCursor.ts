// The host's mouse pointer over in-page video: its position and shape come
// as events; the shape becomes the canvas's CSS cursor while controlling and
// a drawn image otherwise.

import { writable, type Readable } from "svelte/store";
import { usableAvatar } from "../devices/record";
import { events, subscriptionBag } from "../native/events";
import type { Box } from "./geometry";

export const CURSOR_CACHE = 32;
export const CURSOR_REMEASURE_MS = [120, 450];

export type CursorShape = { url: string; w: number; h: number; hotX: number; hotY: number; scale: number };
export type CursorState = { shape: CursorShape | null; pos: { x: number; y: number } | null; hidden: boolean };

const finite = (v: unknown, d = 0) => (typeof v === "number" && Number.isFinite(v) ? v : d);

// A shape payload, or null when its image is not one a peer may send.
export function readShape(p: Record<string, unknown> | null | undefined): CursorShape | null {
  if (!p || !usableAvatar(p.url)) return null;
  const scale = finite(p.scale, 1) > 0 ? finite(p.scale, 1) : 1;
  const w = finite(p.w);
  const h = finite(p.h);
  if (!(w > 0) || !(h > 0)) return null;
  return { url: p.url, w, h, hotX: finite(p.hot_x), hotY: finite(p.hot_y), scale };
}

const cssString = (s: string) => `"${s.replace(/[\\"]/g, (c) => `\\${c}`).replace(/[\n\r\f]/g, "")}"`;

// The canvas cursor while controlling.
export function cssCursor(s: CursorState, mode: string): string {
  if (s.hidden && mode === "game") return "none";
  if (!s.shape) return "";
  const { url, hotX, hotY, scale } = s.shape;
  return `image-set(url(${cssString(url)}) ${scale}x) ${Math.round(hotX / scale)} ${Math.round(hotY / scale)}, default`;
}

// Where the drawn image goes, in the fitted content's coordinates.
export function drawnCursor(s: CursorState, fit: Box): Box | null {
  if (!s.shape || !s.pos || s.hidden || !(fit.width > 0) || !(fit.height > 0)) return null;
  const { w, h, hotX, hotY, scale } = s.shape;
  return {
    left: fit.left + s.pos.x * fit.width - hotX / scale,
    top: fit.top + s.pos.y * fit.height - hotY / scale,
    width: w / scale,
    height: h / scale,
  };
}

type Decode = (url: string) => Promise<void> | null;

// Decodes through an image element; null where the engine cannot be awaited.
function decodeImage(url: string): Promise<void> | null {
  if (typeof Image === "undefined") return null;
  const img = new Image();
  img.src = url;
  return typeof img.decode === "function" ? img.decode() : null;
}

export class HostCursor {
  private readonly store = writable<CursorState>({ shape: null, pos: null, hidden: false });
  readonly state: Readable<CursorState> = { subscribe: this.store.subscribe };
  private readonly playId: () => number;
  private readonly decode: Decode;
  private readonly bag = subscriptionBag();
  // Decoded URLs, most recent last.
  private readonly cache = new Set<string>();
  private wanted = "";
  private disposed = false;

  constructor(playId: () => number, decode: Decode = decodeImage) {
    this.playId = playId;
    this.decode = decode;
  }

  start(): void {
    this.bag.add(
      events.playCursorPos((p) => this.onPos(p)),
      events.playCursorShape((p: any) => this.onShape(p)),
      events.playCursorHidden((id: unknown) => this.onHidden(id)),
    );
  }

  dispose(): void {
    this.disposed = true;
    this.bag.dispose();
  }

  cached(url: string): boolean {
    return this.cache.has(url);
  }

  private mine(id: unknown): boolean {
    const playId = this.playId();
    return playId >= 0 && Number(id) === playId;
  }

  onPos(p: { id?: unknown; x?: unknown; y?: unknown } | null | undefined): void {
    if (!p || !this.mine(p.id)) return;
    const x = Number(p.x);
    const y = Number(p.y);
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    this.store.update((s) => ({ ...s, pos: { x, y }, hidden: false }));
  }

  onHidden(id: unknown): void {
    if (!this.mine(id)) return;
    this.store.update((s) => ({ ...s, hidden: true }));
  }

  onShape(p: Record<string, unknown> | null | undefined): void {
    if (!p || !this.mine(p.id)) return;
    const shape = readShape(p);
    if (!shape) return;
    this.wanted = shape.url;
    const take = () => {
      // A later shape may have overtaken this one while it decoded.
      if (this.disposed || this.wanted !== shape.url) return;
      this.remember(shape.url);
      this.store.update((s) => ({ ...s, shape }));
    };
    if (this.cache.has(shape.url)) return take();
    const pending = this.decode(shape.url);
    if (!pending) return take();
    pending.then(take, () => {});
  }

  private remember(url: string): void {
    this.cache.delete(url);
    this.cache.add(url);
    while (this.cache.size > CURSOR_CACHE) this.cache.delete(this.cache.values().next().value!);
  }
}
