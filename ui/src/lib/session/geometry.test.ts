import { describe, expect, test } from "vitest";
import { fitRect, normalise, normaliseClamped, type Box } from "./geometry";

// A 4:3 box at (10, 20) holding a 16:9 stream: bars above and below.
const BOX: Box = { left: 10, top: 20, width: 800, height: 600 };
const PICTURE = fitRect(BOX, 1920, 1080, "fit");

describe("fitRect", () => {
  test.each([
    ["16:9 in 4:3 letterboxes top and bottom", BOX, 1920, 1080, "fit", { left: 10, top: 95, width: 800, height: 450 }],
    ["4:3 in 16:9 pillarboxes left and right", { left: 0, top: 0, width: 1600, height: 900 }, 800, 600, "fit", { left: 200, top: 0, width: 1200, height: 900 }],
    ["fill uses the whole box", BOX, 1920, 1080, "fill", BOX],
    ["zero stream width uses the box", BOX, 0, 1080, "fit", BOX],
    ["zero stream height uses the box", BOX, 1920, 0, "fit", BOX],
    ["unknown stream size uses the box", BOX, Number.NaN, Number.NaN, "fit", BOX],
  ])("%s", (_name, box, w, h, fit, want) => {
    expect(fitRect(box, w, h, fit)).toEqual(want);
  });
});

describe("normalise and normaliseClamped", () => {
  // [name, point, normalise, normaliseClamped]
  test.each([
    ["left edge is inside", { x: 10, y: 320 }, { x: 0, y: 0.5 }, { x: 0, y: 0.5 }],
    ["top edge is inside", { x: 410, y: 95 }, { x: 0.5, y: 0 }, { x: 0.5, y: 0 }],
    ["right edge is outside", { x: 810, y: 320 }, null, { x: 1, y: 0.5 }],
    ["bottom edge is outside", { x: 410, y: 545 }, null, { x: 0.5, y: 1 }],
    ["centre", { x: 410, y: 320 }, { x: 0.5, y: 0.5 }, { x: 0.5, y: 0.5 }],
    ["the top black bar clamps to the top edge", { x: 210, y: 40 }, null, { x: 0.25, y: 0 }],
    ["the bottom black bar clamps to the bottom edge", { x: 610, y: 600 }, null, { x: 0.75, y: 1 }],
    ["far outside clamps to the corner", { x: -500, y: 5000 }, null, { x: 0, y: 1 }],
  ])("%s", (_name, point, plain, clamped) => {
    expect(normalise(point, PICTURE)).toEqual(plain);
    expect(normaliseClamped(point, PICTURE)).toEqual(clamped);
  });

  test.each([
    ["no width", { left: 0, top: 0, width: 0, height: 100 }],
    ["no height", { left: 0, top: 0, width: 100, height: 0 }],
    ["negative size", { left: 0, top: 0, width: -4, height: -4 }],
  ])("a picture with %s gives no point, clamped or not", (_name, rect) => {
    expect(normalise({ x: 0, y: 0 }, rect)).toBeNull();
    expect(normaliseClamped({ x: 0, y: 0 }, rect)).toBeNull();
  });
});
