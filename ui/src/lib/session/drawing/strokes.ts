// One stroke of the viewer's drawing and the annotation messages it is cut
// into for the host. Coordinates are whole numbers 0..65535 of the content.

import { COORD_MAX, TOOL_ARROW, TOOL_HIGHLIGHTER, TOOL_PEN } from "./paint";

export { TOOL_ARROW, TOOL_HIGHLIGHTER, TOOL_PEN };

export const WIDTH_THIN = 3;
export const WIDTH_THICK = 7;
export const HIGHLIGHTER_WIDTH_FACTOR = 3;
export const MAX_POINTS = 2064;
export const CHUNK_POINTS = 48;
export const LIVE_INTERVAL_MS = 40;

export const COLORS: readonly { value: number; label: string }[] = [
  { value: 0xff3b30, label: "draw.colorRed" },
  { value: 0xffcc00, label: "draw.colorYellow" },
  { value: 0x34c759, label: "draw.colorGreen" },
  { value: 0x5ae0f0, label: "draw.colorCyan" },
  { value: 0xffffff, label: "draw.colorWhite" },
];

export type StrokeStyle = { color: number; width: number; tool: number };
export type Stroke = StrokeStyle & { id: number; pts: number[]; doneAt: number | null };

export type AnnotStroke = {
  id: number;
  color: number;
  width: number;
  tool: number;
  chunk: number;
  done: boolean;
  chunks: number;
  pts: number[];
};
export type AnnotMsg =
  | { AnnotStroke: AnnotStroke }
  | { AnnotUndo: { id: number } }
  | { AnnotClear: { upto: number } }
  | { AnnotFade: boolean };

// A normalised coordinate as sent: rounded, clamped; a non-finite one is 0.
export function quantise(v: number): number {
  if (!Number.isFinite(v)) return 0;
  return Math.min(COORD_MAX, Math.max(0, Math.round(v * COORD_MAX)));
}

// The highlighter is sent (and drawn) three times as wide.
export const sentWidth = (s: StrokeStyle) => (s.tool === TOOL_HIGHLIGHTER ? s.width * HIGHLIGHTER_WIDTH_FACTOR : s.width);

const pointCount = (s: Stroke) => s.pts.length / 2;
const chunkOf = (pointIndex: number) => Math.floor(pointIndex / CHUNK_POINTS);

export class StrokeBuilder {
  readonly stroke: Stroke;
  private sentPoints = 0;
  private lastLive = Number.NEGATIVE_INFINITY;
  private dirty = true;

  constructor(id: number, style: StrokeStyle, x: number, y: number) {
    // An arrow is its first and newest point from the start, so the host always gets two.
    this.stroke = { ...style, id, pts: style.tool === TOOL_ARROW ? [x, y, x, y] : [x, y], doneAt: null };
  }

  get full(): boolean {
    return this.stroke.tool !== TOOL_ARROW && pointCount(this.stroke) >= MAX_POINTS;
  }

  get lastPoint(): [number, number] {
    const p = this.stroke.pts;
    return [p[p.length - 2], p[p.length - 1]];
  }

  // Whether the point was taken; `minDistance` is in 0..65535 units.
  add(x: number, y: number, minDistance: number): boolean {
    const p = this.stroke.pts;
    if (this.stroke.tool === TOOL_ARROW) {
      p.length = 2;
      p.push(x, y);
      this.dirty = true;
      return true;
    }
    if (this.full) return false;
    const [lx, ly] = this.lastPoint;
    if (Math.hypot(x - lx, y - ly) < minDistance) return false;
    p.push(x, y);
    this.dirty = true;
    return true;
  }

  live(now: number, force: boolean): AnnotMsg[] {
    if (!this.dirty || (!force && now - this.lastLive < LIVE_INTERVAL_MS)) return [];
    const n = pointCount(this.stroke);
    const from = this.stroke.tool === TOOL_ARROW || this.sentPoints === 0 ? 0 : chunkOf(this.sentPoints - 1);
    const msgs: AnnotMsg[] = [];
    for (let c = from; c <= chunkOf(n - 1); c++) msgs.push(this.chunk(c, false, 0));
    this.sentPoints = n;
    this.lastLive = now;
    this.dirty = false;
    return msgs;
  }

  end(now: number): AnnotMsg[] {
    this.stroke.doneAt = now;
    const total = chunkOf(pointCount(this.stroke) - 1) + 1;
    const msgs: AnnotMsg[] = [];
    for (let c = 0; c < total; c++) msgs.push(this.chunk(c, true, total));
    return msgs;
  }

  private chunk(c: number, done: boolean, chunks: number): AnnotMsg {
    const s = this.stroke;
    const pts = s.pts.slice(c * 2 * CHUNK_POINTS, (c + 1) * 2 * CHUNK_POINTS);
    return { AnnotStroke: { id: s.id, color: s.color, width: sentWidth(s), tool: s.tool, chunk: c, done, chunks, pts } };
  }
}
