// Local files dropped onto the session's video go to the host at that point.
// The shell reports drags with paths; in a browser nothing is heard.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../../native/commands";
import { listenEvent, subscriptionBag } from "../../native/events";
import { currentPlatform, toCssPoint } from "../../native/platform";
import { fitRect, normalise, type Point } from "../geometry";

export const DRAG_EVENTS = {
  enter: "kestrune://drag-enter",
  over: "kestrune://drag-over",
  drop: "kestrune://drag-drop",
  leave: "kestrune://drag-leave",
} as const;

export type DropGeometry = {
  // the element under the point, or none
  hit: Element | null;
  container: Element;
  canvas: Element;
  streamW: number;
  streamH: number;
  fitMode: string;
};

// A page point over the session's screen box maps to the picture's
// normalised point, beside the letterboxed picture to nothing.
export function mapDrop(point: Point, g: DropGeometry): { rel: Point; norm: Point } | null {
  if (!g.hit || !g.container.contains(g.hit)) return null;
  const r = g.canvas.getBoundingClientRect();
  const content = fitRect({ left: r.left, top: r.top, width: r.width, height: r.height }, g.streamW, g.streamH, g.fitMode);
  const norm = normalise(point, content);
  if (!norm) return null;
  const box = g.container.getBoundingClientRect();
  return { rel: { x: point.x - box.left, y: point.y - box.top }, norm };
}

// Asked once per page, when first needed.
let dragCapsAsked: Promise<boolean> | null = null;
export function dragOutAvailable(): Promise<boolean> {
  dragCapsAsked ??= nativeApi.dragCaps().then(
    (caps: any) => caps?.dragOut === true,
    () => false,
  );
  return dragCapsAsked;
}

export type DropContext = {
  enabled: () => boolean;
  playId: () => number;
  container: () => Element | null | undefined;
  canvas: () => Element | null | undefined;
  streamW: () => number;
  streamH: () => number;
  fitMode: () => string;
};

type DragPayload = { paths?: unknown; position?: { x?: unknown; y?: unknown } } | null | undefined;

export class DropTarget {
  private readonly ctx: DropContext;
  private readonly store = writable<Point | null>(null);
  readonly over: Readable<Point | null> = { subscribe: this.store.subscribe };
  private bag: ReturnType<typeof subscriptionBag> | null = null;
  private hasPaths = false;
  private disposed = false;

  constructor(ctx: DropContext) {
    this.ctx = ctx;
  }

  get current(): Point | null {
    return get(this.store);
  }

  // Listens only while the view takes files: the shell refuses a drag to
  // its source while no page listens for the drop.
  listen(on: boolean): void {
    if (this.disposed || on === (this.bag !== null)) return;
    if (!on) {
      this.stopListening();
      return;
    }
    this.bag = subscriptionBag();
    this.bag.add(
      listenEvent(DRAG_EVENTS.enter, (p: DragPayload) => {
        this.hasPaths = Array.isArray(p?.paths) && p!.paths.length > 0;
        this.onOver(p);
      }),
      listenEvent(DRAG_EVENTS.over, (p: DragPayload) => this.onOver(p)),
      listenEvent(DRAG_EVENTS.drop, (p: DragPayload) => this.onDrop(p)),
      listenEvent(DRAG_EVENTS.leave, () => this.store.set(null)),
    );
  }

  private stopListening(): void {
    this.bag?.dispose();
    this.bag = null;
    this.hasPaths = false;
    this.store.set(null);
  }

  private map(p: DragPayload): { rel: Point; norm: Point } | null {
    if (this.disposed || !this.ctx.enabled() || !this.hasPaths) return null;
    const x = Number(p?.position?.x);
    const y = Number(p?.position?.y);
    const container = this.ctx.container();
    const canvas = this.ctx.canvas();
    if (!Number.isFinite(x) || !Number.isFinite(y) || !container || !canvas) return null;
    const point = toCssPoint({ x, y }, currentPlatform(), window.devicePixelRatio || 1);
    return mapDrop(point, {
      hit: document.elementFromPoint(point.x, point.y),
      container,
      canvas,
      streamW: this.ctx.streamW(),
      streamH: this.ctx.streamH(),
      fitMode: this.ctx.fitMode(),
    });
  }

  onOver(p: DragPayload): void {
    this.store.set(this.map(p)?.rel ?? null);
  }

  onDrop(p: DragPayload): void {
    if (Array.isArray(p?.paths) && p!.paths.length > 0) this.hasPaths = true;
    const mapped = this.map(p);
    this.store.set(null);
    const id = this.ctx.playId();
    const paths = Array.isArray(p?.paths) ? p!.paths.filter((s): s is string => typeof s === "string") : [];
    this.hasPaths = false;
    if (!mapped || id < 0 || paths.length === 0) return;
    nativeApi.dropFiles(id, paths, mapped.norm.x, mapped.norm.y).catch(() => {});
  }

  dispose(): void {
    if (this.disposed) return;
    this.stopListening();
    this.disposed = true;
  }
}
