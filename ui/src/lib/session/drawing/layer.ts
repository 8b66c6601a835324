// The drawing layer's decisions that need no DOM: where the content sits in
// the layer, and which presses start a stroke.

import { fitRect, normalise, type Box, type Point } from "../geometry";

export const REPAINT_AFTER_MOUNT_MS = [120, 450];

type Measured = { left: number; top: number; width: number; height: number };

// The video canvas's box in the layer's own CSS pixels (the layer may be
// scaled by CSS, so client pixels are divided by its scale), letterboxed.
export function contentRect(
  layer: Measured,
  layerCssWidth: number,
  layerCssHeight: number,
  video: Measured | null,
  streamW: number,
  streamH: number,
  fit: string,
): Box {
  const sx = layerCssWidth > 0 && layer.width > 0 ? layer.width / layerCssWidth : 1;
  const sy = layerCssHeight > 0 && layer.height > 0 ? layer.height / layerCssHeight : 1;
  const v = video ?? layer;
  const box = { left: (v.left - layer.left) / sx, top: (v.top - layer.top) / sy, width: v.width / sx, height: v.height / sy };
  return fitRect(box, streamW, streamH, fit);
}

// A client point in the layer's CSS pixels.
export function layerPoint(layer: Measured, layerCssWidth: number, layerCssHeight: number, clientX: number, clientY: number): Point {
  const sx = layerCssWidth > 0 && layer.width > 0 ? layer.width / layerCssWidth : 1;
  const sy = layerCssHeight > 0 && layer.height > 0 ? layer.height / layerCssHeight : 1;
  return { x: (clientX - layer.left) / sx, y: (clientY - layer.top) / sy };
}

export type Press = { pointerType: string; button: number; pointerId: number };

// One pointer at a time; a mouse only with its primary button.
export function startsStroke(e: Press, on: boolean, activePointer: number | null): boolean {
  if (!on || activePointer !== null) return false;
  return e.pointerType !== "mouse" || e.button === 0;
}

// The normalised point of a press inside the content, else null.
export function pressPoint(p: Point, content: Box): Point | null {
  return normalise(p, content);
}

// Points closer than two CSS pixels of the content are not worth sending.
export const minDistanceFor = (content: Box) => 2 / Math.max(content.width, content.height, 1);

export const LABEL_KEYS = [
  "draw.toolbar",
  "draw.colorRed",
  "draw.colorYellow",
  "draw.colorGreen",
  "draw.colorCyan",
  "draw.colorWhite",
  "draw.thin",
  "draw.thick",
  "draw.pen",
  "draw.highlighter",
  "draw.arrow",
  "draw.fade",
  "draw.undo",
  "draw.clear",
  "draw.stop",
] as const;
export type DrawingLabels = Record<(typeof LABEL_KEYS)[number], string>;

export function drawingLabels(text: (key: string) => string): DrawingLabels {
  return Object.fromEntries(LABEL_KEYS.map((k) => [k, text(k)])) as DrawingLabels;
}
