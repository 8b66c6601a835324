// The host's annotation overlay: the viewers' ink of `annot-ink` drawn over
// the whole window, repainted each frame while any of it fades.

import { fadeAlpha, fitCanvas, paintStrokes, type Paint2D, type PaintLabel, type PaintStroke } from "../session/drawing/paint";

export type InkStroke = { id: number; color: number; width: number; tool: number; runs: number[][]; fade_ms: number | null };
export type Ink = { sid: number; label: string; tip: [number, number] | null; strokes: InkStroke[] };

export type OverlayDeps = {
  canvas: { width: number; height: number };
  ctx: Paint2D;
  size: () => { width: number; height: number; ratio: number };
  now: () => number;
  requestFrame: (cb: () => void) => number;
  cancelFrame: (id: number) => void;
};

const asInks = (payload: unknown): Ink[] => {
  const inks = (payload as { inks?: unknown } | null)?.inks;
  return Array.isArray(inks) ? (inks as Ink[]) : [];
};

// The strokes and labels to paint at `elapsed` ms after the event, and whether any still fades.
export function inkFrame(inks: readonly Ink[], elapsed: number): { strokes: PaintStroke[]; labels: PaintLabel[]; fading: boolean } {
  const strokes: PaintStroke[] = [];
  const labels: PaintLabel[] = [];
  let fading = false;
  for (const ink of inks) {
    let last = 0;
    for (const s of ink.strokes ?? []) {
      const alpha = s.fade_ms === null || s.fade_ms === undefined ? 1 : fadeAlpha(s.fade_ms - elapsed);
      if (s.fade_ms !== null && s.fade_ms !== undefined && alpha > 0) fading = true;
      last = alpha;
      if (alpha <= 0) continue;
      for (const run of s.runs ?? []) strokes.push({ color: s.color, width: s.width, tool: s.tool, pts: run, alpha });
    }
    if (ink.label && Array.isArray(ink.tip) && (ink.strokes ?? []).length > 0 && last > 0) {
      labels.push({ text: ink.label, x: ink.tip[0], y: ink.tip[1], alpha: last });
    }
  }
  return { strokes, labels, fading };
}

export function createOverlay(deps: OverlayDeps) {
  let inks: Ink[] = [];
  let at = deps.now();
  let frame: number | null = null;
  let paints = 0;

  function paint(): void {
    const { width, height, ratio } = deps.size();
    fitCanvas(deps.canvas, deps.ctx, width, height, ratio);
    const { strokes, labels, fading } = inkFrame(inks, deps.now() - at);
    paintStrokes(deps.ctx, { x: 0, y: 0, width, height }, strokes, labels);
    paints += 1;
    if (fading) schedule();
  }

  function schedule(): void {
    if (frame !== null) return;
    frame = deps.requestFrame(() => {
      frame = null;
      paint();
    });
  }

  return {
    // An event replaces everything drawn; an empty list clears.
    ink(payload: unknown): void {
      inks = asInks(payload);
      at = deps.now();
      paint();
    },
    resize: paint,
    paintCount: () => paints,
    dispose(): void {
      if (frame !== null) deps.cancelFrame(frame);
      frame = null;
    },
  };
}

// What the preview draws outside the shell: a pen loop, a highlighter
// sweep and an arrow, each viewer's ink labelled at its tip.
export function sampleInks(): Ink[] {
  const loop: number[] = [];
  for (let i = 0; i <= 48; i++) {
    const t = (i / 48) * Math.PI * 2;
    loop.push(Math.round(16_000 + 7_000 * Math.cos(t)), Math.round(20_000 + 9_000 * Math.sin(t)));
  }
  const sweep: number[] = [];
  for (let i = 0; i <= 20; i++) sweep.push(30_000 + i * 1_200, Math.round(46_000 + 1_500 * Math.sin(i / 3)));
  return [
    {
      sid: 1,
      label: "Sam",
      tip: [52_000, 30_000],
      strokes: [
        { id: 1, color: 0xff3b30, width: 7, tool: 0, runs: [loop], fade_ms: null },
        { id: 2, color: 0x5ae0f0, width: 7, tool: 2, runs: [[34_000, 14_000, 52_000, 30_000]], fade_ms: null },
      ],
    },
    {
      sid: 2,
      label: "Alex",
      tip: [54_000, 46_000],
      strokes: [{ id: 1, color: 0xffcc00, width: 21, tool: 1, runs: [sweep], fade_ms: null }],
    },
  ];
}
