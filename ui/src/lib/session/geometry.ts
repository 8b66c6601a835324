// Where the stream's picture sits inside the video area, and how a client
// point maps onto it. Input, the host cursor, the drop marker and drawing all
// share this one mapping so that they agree to the pixel.

export type Box = { left: number; top: number; width: number; height: number };
export type Point = { x: number; y: number };

// "fit" letterboxes the stream into the box; any other mode, or a stream
// whose size is not known yet, uses the whole box.
export function fitRect(box: Box, w: number, h: number, fit: string): Box {
  if (fit !== "fit" || !(w > 0) || !(h > 0)) {
    return { left: box.left, top: box.top, width: box.width, height: box.height };
  }
  const scale = Math.min(box.width / w, box.height / h);
  const width = w * scale;
  const height = h * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

// Left and top edges belong to the picture, right and bottom do not, so two
// pictures side by side never both claim a point.
export function normalise(point: Point, rect: Box): Point | null {
  const x = point.x - rect.left;
  const y = point.y - rect.top;
  if (!(x >= 0 && y >= 0 && x < rect.width && y < rect.height)) return null;
  return { x: x / rect.width, y: y / rect.height };
}

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);

// For input a point beside the picture counts at the nearest edge: a press on
// the black bar still reaches the host. Only a picture without size gives none.
export function normaliseClamped(point: Point, rect: Box): Point | null {
  if (!(rect.width > 0) || !(rect.height > 0)) return null;
  const x = clamp01((point.x - rect.left) / rect.width);
  const y = clamp01((point.y - rect.top) / rect.height);
  if (Number.isNaN(x) || Number.isNaN(y)) return null;
  return { x, y };
}

// Outside: left of or above the picture, or at or beyond its right or bottom edge.
export function isOutside(point: Point, rect: Box): boolean {
  return normalise(point, rect) === null;
}
