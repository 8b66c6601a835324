// The drawing state of one session: the style, the finished strokes and the
// one being drawn, and the annotation messages they make for the host.

import { writable, type Readable } from "svelte/store";
import { COORD_MAX, fadeAlpha, type PaintStroke } from "./paint";
import { COLORS, quantise, sentWidth, StrokeBuilder, TOOL_PEN, WIDTH_THIN, type AnnotMsg, type Stroke } from "./strokes";

export const FADE_AFTER_MS = 3000;
// Final messages go twice: the data channel may drop one.
export const REPEAT_MS = 300;

export type DrawingSnapshot = {
  on: boolean;
  color: number;
  width: number;
  tool: number;
  fade: boolean;
  version: number;
  hasInk: boolean;
  hasStrokes: boolean;
};

export type DrawingClock = {
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
};

const systemClock: DrawingClock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export class DrawingController {
  on = false;
  color = COLORS[0].value;
  width = WIDTH_THIN;
  tool = TOOL_PEN;
  fade = false;
  version = 0;
  strokes: Stroke[] = [];
  private builder: StrokeBuilder | null = null;
  private lastId = 0;
  private repeats = new Set<unknown>();
  private disposed = false;
  private readonly store = writable<DrawingSnapshot>(this.snapshot());
  readonly state: Readable<DrawingSnapshot> = { subscribe: this.store.subscribe };

  constructor(
    private readonly send: (msg: AnnotMsg) => void,
    private readonly clock: DrawingClock = systemClock,
  ) {}

  get current(): Stroke | null {
    return this.builder?.stroke ?? null;
  }

  get hasInk(): boolean {
    return this.strokes.length > 0 || this.builder !== null;
  }

  toggle(): void {
    if (this.on) this.stop();
    else this.start();
  }

  start(): void {
    if (this.disposed) return;
    this.on = true;
    this.final([{ AnnotFade: this.fade }]);
    this.changed();
  }

  stop(): void {
    if (!this.on && !this.builder) return;
    this.endCurrent();
    this.on = false;
    this.changed();
  }

  setStyle(style: Partial<{ color: number; width: number; tool: number }>): void {
    Object.assign(this, pick(style));
    this.changed();
  }

  setFade(on: boolean): void {
    if (on === this.fade) return;
    this.fade = on;
    if (on) {
      const now = this.clock.now();
      for (const s of this.strokes) s.doneAt = now;
    }
    this.final([{ AnnotFade: on }]);
    this.changed();
  }

  undo(): void {
    const last = this.strokes.pop();
    if (!last) return;
    this.final([{ AnnotUndo: { id: last.id } }]);
    this.changed();
  }

  clear(): void {
    this.endCurrent();
    if (this.strokes.length === 0) return;
    this.strokes = [];
    this.final([{ AnnotClear: { upto: this.lastId } }]);
    this.changed();
  }

  // Points are normalised to the content (0..1).
  down(x: number, y: number): void {
    if (!this.on || this.disposed) return;
    this.endCurrent();
    this.builder = new StrokeBuilder(++this.lastId, { color: this.color, width: this.width, tool: this.tool }, quantise(x), quantise(y));
    this.sendAll(this.builder.live(this.clock.now(), true));
    this.changed();
  }

  move(x: number, y: number, minDistance: number): void {
    let b = this.builder;
    if (!b) return;
    if (b.full) {
      // A long stroke goes on as a new one from where the full one stopped.
      const [lx, ly] = b.lastPoint;
      const style = { color: b.stroke.color, width: b.stroke.width, tool: b.stroke.tool };
      this.endCurrent();
      b = this.builder = new StrokeBuilder(++this.lastId, style, lx, ly);
    }
    if (!b.add(quantise(x), quantise(y), minDistance * COORD_MAX)) return;
    this.sendAll(b.live(this.clock.now(), false));
    this.changed();
  }

  up(): void {
    if (!this.builder) return;
    this.endCurrent();
    this.changed();
  }

  // Called on each painted frame: a live update that waited for its interval.
  tick(): void {
    if (this.builder) this.sendAll(this.builder.live(this.clock.now(), false));
  }

  // What to paint now; strokes that have faded out are dropped.
  paintList(now: number = this.clock.now()): { strokes: PaintStroke[]; fading: boolean } {
    let fading = false;
    if (this.fade) {
      const before = this.strokes.length;
      this.strokes = this.strokes.filter((s) => s.doneAt === null || now - s.doneAt <= FADE_AFTER_MS);
      if (this.strokes.length !== before) this.changed();
    }
    const list: PaintStroke[] = this.strokes.map((s) => {
      let alpha = 1;
      if (this.fade && s.doneAt !== null) {
        alpha = fadeAlpha(FADE_AFTER_MS - (now - s.doneAt));
        fading = true;
      }
      return { color: s.color, width: sentWidth(s), tool: s.tool, pts: s.pts, alpha };
    });
    const cur = this.builder?.stroke;
    if (cur) list.push({ color: cur.color, width: sentWidth(cur), tool: cur.tool, pts: cur.pts, alpha: 1 });
    return { strokes: list, fading };
  }

  dispose(): void {
    this.disposed = true;
    for (const t of this.repeats) this.clock.clearTimer(t);
    this.repeats.clear();
  }

  private endCurrent(): void {
    const b = this.builder;
    if (!b) return;
    this.builder = null;
    const now = this.clock.now();
    this.sendAll(b.live(now, true));
    this.strokes.push(b.stroke);
    this.final([...b.end(now), { AnnotFade: this.fade }]);
  }

  private final(msgs: AnnotMsg[]): void {
    if (this.disposed) return;
    this.sendAll(msgs);
    const t = this.clock.setTimer(() => {
      this.repeats.delete(t);
      if (!this.disposed) this.sendAll(msgs);
    }, REPEAT_MS);
    this.repeats.add(t);
  }

  private sendAll(msgs: AnnotMsg[]): void {
    for (const m of msgs) this.send(m);
  }

  private changed(): void {
    this.version++;
    this.store.set(this.snapshot());
  }

  private snapshot(): DrawingSnapshot {
    return {
      on: this.on,
      color: this.color,
      width: this.width,
      tool: this.tool,
      fade: this.fade,
      version: this.version,
      hasInk: this.hasInk,
      hasStrokes: this.strokes.length > 0,
    };
  }
}

function pick(style: Partial<{ color: number; width: number; tool: number }>) {
  const out: Partial<{ color: number; width: number; tool: number }> = {};
  if (style.color !== undefined) out.color = style.color;
  if (style.width !== undefined) out.width = style.width;
  if (style.tool !== undefined) out.tool = style.tool;
  return out;
}
