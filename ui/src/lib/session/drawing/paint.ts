// Draws annotation strokes and their labels into a 2D canvas. Shared by the
// viewer's drawing layer and the host's overlay windows, so that both sides
// show a stroke alike.

export const TOOL_PEN = 0;
export const TOOL_HIGHLIGHTER = 1;
export const TOOL_ARROW = 2;

export const COORD_MAX = 65_535;
export const HIGHLIGHTER_ALPHA = 0.38;
export const FADE_TAIL_MS = 600;
export const LABEL_HEIGHT = 22;
export const LABEL_RADIUS = 11;
export const LABEL_OFFSET = 10;
export const LABEL_PAD_X = 7;
export const LABEL_FILL = "rgba(6, 21, 36, 0.86)";
export const LABEL_FONT = "600 12px Inter, system-ui, sans-serif";
const ARROW_SIDE = Math.PI / 7;

// Points are a flat list x0, y0, x1, y1, … in 0..65535 of the content box.
export type PaintStroke = { color: number; width: number; tool: number; pts: ArrayLike<number>; alpha: number };
export type PaintLabel = { text: string; x: number; y: number; alpha: number };
export type ContentRect = { x: number; y: number; width: number; height: number };

// The part of the 2D context the routine uses; a recording double stands in for tests.
export type Paint2D = Pick<
  CanvasRenderingContext2D,
  | "setTransform" | "clearRect" | "beginPath" | "moveTo" | "lineTo" | "arc" | "closePath" | "stroke" | "fill"
  | "measureText" | "fillText" | "roundRect"
> & {
  lineWidth: number;
  lineCap: CanvasLineCap;
  lineJoin: CanvasLineJoin;
  strokeStyle: string | CanvasGradient | CanvasPattern;
  fillStyle: string | CanvasGradient | CanvasPattern;
  globalAlpha: number;
  font: string;
  textBaseline: CanvasTextBaseline;
};

// Sizes the canvas's pixels to the box at the device pixel ratio and sets
// the transform so that drawing is in CSS pixels; clears it.
export function fitCanvas(canvas: { width: number; height: number }, ctx: Paint2D, boxW: number, boxH: number, ratio: number): void {
  const dpr = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  const w = Math.max(1, Math.round(boxW * dpr));
  const h = Math.max(1, Math.round(boxH * dpr));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
}

export function rgba(color: number, alpha: number): string {
  const c = Math.trunc(color) >>> 0;
  const a = Math.max(0, Math.min(1, alpha));
  return `rgba(${(c >> 16) & 255}, ${(c >> 8) & 255}, ${c & 255}, ${a})`;
}

export const strokeAlpha = (s: { tool: number; alpha: number }) => s.alpha * (s.tool === TOOL_HIGHLIGHTER ? HIGHLIGHTER_ALPHA : 1);

export const lineWidthFor = (width: number, contentHeight: number) => Math.max(1, (width / 1000) * contentHeight);

// The alpha of a fading stroke with `remainingMs` left: full until its last 600 ms.
export function fadeAlpha(remainingMs: number): number {
  if (!(remainingMs > 0)) return 0;
  return Math.min(1, remainingMs / FADE_TAIL_MS);
}

export function mapPoint(rect: ContentRect, x: number, y: number): [number, number] {
  return [rect.x + (x / COORD_MAX) * rect.width, rect.y + (y / COORD_MAX) * rect.height];
}

// The head of an arrow ending at (x1, y1): its two side points.
export function arrowHead(x0: number, y0: number, x1: number, y1: number, lineWidth: number): [number, number, number, number] | null {
  const len = Math.hypot(x1 - x0, y1 - y0);
  if (len < 1) return null;
  const head = Math.min(0.6 * len, Math.max(12, 4 * lineWidth));
  const angle = Math.atan2(y1 - y0, x1 - x0);
  return [
    x1 - head * Math.cos(angle - ARROW_SIDE),
    y1 - head * Math.sin(angle - ARROW_SIDE),
    x1 - head * Math.cos(angle + ARROW_SIDE),
    y1 - head * Math.sin(angle + ARROW_SIDE),
  ];
}

function paintStroke(ctx: Paint2D, rect: ContentRect, s: PaintStroke): void {
  const n = Math.floor(s.pts.length / 2);
  if (n === 0 || !(s.alpha > 0)) return;
  const lw = lineWidthFor(s.width, rect.height);
  const colour = rgba(s.color, strokeAlpha(s));
  ctx.lineWidth = lw;
  ctx.strokeStyle = colour;
  ctx.fillStyle = colour;
  const [fx, fy] = mapPoint(rect, s.pts[0], s.pts[1]);
  if (n === 1) {
    ctx.beginPath();
    ctx.arc(fx, fy, lw / 2, 0, Math.PI * 2);
    ctx.fill();
    return;
  }
  if (s.tool === TOOL_ARROW) {
    const [lx, ly] = mapPoint(rect, s.pts[2 * (n - 1)], s.pts[2 * (n - 1) + 1]);
    ctx.beginPath();
    ctx.moveTo(fx, fy);
    ctx.lineTo(lx, ly);
    ctx.stroke();
    const head = arrowHead(fx, fy, lx, ly, lw);
    if (head) {
      ctx.beginPath();
      ctx.moveTo(lx, ly);
      ctx.lineTo(head[0], head[1]);
      ctx.lineTo(head[2], head[3]);
      ctx.closePath();
      ctx.fill();
    }
    return;
  }
  // The mapping inlined: a long stroke must not allocate per point.
  const sx = rect.width / COORD_MAX;
  const sy = rect.height / COORD_MAX;
  const pts = s.pts;
  ctx.beginPath();
  ctx.moveTo(fx, fy);
  for (let i = 2; i < 2 * n; i += 2) ctx.lineTo(rect.x + pts[i] * sx, rect.y + pts[i + 1] * sy);
  ctx.stroke();
}

function paintLabel(ctx: Paint2D, rect: ContentRect, label: PaintLabel): void {
  if (!(label.alpha > 0) || label.text === "") return;
  const [px, py] = mapPoint(rect, label.x, label.y);
  const x = px + LABEL_OFFSET;
  const y = py + LABEL_OFFSET;
  ctx.font = LABEL_FONT;
  const w = ctx.measureText(label.text).width + 2 * LABEL_PAD_X;
  ctx.globalAlpha = Math.min(1, label.alpha);
  ctx.fillStyle = LABEL_FILL;
  ctx.beginPath();
  ctx.roundRect(x, y, w, LABEL_HEIGHT, LABEL_RADIUS);
  ctx.fill();
  ctx.fillStyle = "#ffffff";
  ctx.textBaseline = "middle";
  ctx.fillText(label.text, x + LABEL_PAD_X, y + LABEL_HEIGHT / 2);
  ctx.globalAlpha = 1;
}

// Draws the strokes, then the labels over them, into an already fitted canvas.
export function paintStrokes(ctx: Paint2D, rect: ContentRect, strokes: readonly PaintStroke[], labels: readonly PaintLabel[] = []): void {
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.globalAlpha = 1;
  for (const s of strokes) paintStroke(ctx, rect, s);
  for (const l of labels) paintLabel(ctx, rect, l);
}
