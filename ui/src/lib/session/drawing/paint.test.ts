// The paint routine against a recording 2D context.

import { describe, expect, it } from "vitest";
import { paintRecorder } from "../../testing/paintRecorder";
import { arrowHead, fadeAlpha, fitCanvas, HIGHLIGHTER_ALPHA, lineWidthFor, paintStrokes, rgba, type PaintStroke } from "./paint";

const RECT = { x: 0, y: 0, width: 1000, height: 500 };
const stroke = (over: Partial<PaintStroke>): PaintStroke => ({ color: 0xff3b30, width: 7, tool: 0, pts: [0, 0, 65535, 65535], alpha: 1, ...over });

describe("paint routine", () => {
  it.each([
    [7, 500, 3.5],
    [3, 1000, 3],
    [1, 500, 1],
    [0, 500, 1],
    [21, 1440, 30.24],
  ])("a width of %i on a content height of %i draws %f pixels wide", (width, height, expected) => {
    expect(lineWidthFor(width, height)).toBeCloseTo(expected, 6);
    const r = paintRecorder();
    paintStrokes(r.ctx, { ...RECT, height }, [stroke({ width })]);
    expect(r.named("stroke")[0].state).toMatchObject({ lineWidth: expect.closeTo(expected, 6), lineCap: "round", lineJoin: "round" });
  });

  it.each([
    [0xff3b30, 0, 1, "rgba(255, 59, 48, 1)"],
    [0xffcc00, 1, 1, `rgba(255, 204, 0, ${HIGHLIGHTER_ALPHA})`],
    [0x5ae0f0, 2, 0.5, "rgba(90, 224, 240, 0.5)"],
    [0xffffff, 1, 0.5, `rgba(255, 255, 255, ${0.5 * HIGHLIGHTER_ALPHA})`],
    [0x000000, 0, 1, "rgba(0, 0, 0, 1)"],
  ])("colour %s with tool %i and alpha %f is %s", (color, tool, alpha, expected) => {
    const r = paintRecorder();
    paintStrokes(r.ctx, RECT, [stroke({ color, tool, alpha })]);
    expect(r.named("stroke")[0].state.strokeStyle).toBe(expected);
  });

  it("maps 0..65535 across the content rectangle, with its offset", () => {
    const r = paintRecorder();
    paintStrokes(r.ctx, { x: 40, y: 30, width: 800, height: 600 }, [stroke({ pts: [0, 0, 32767.5, 65535, 65535, 0] })]);
    expect(r.named("moveTo")[0].args).toEqual([40, 30]);
    expect(r.named("lineTo").map((o) => o.args)).toEqual([[440, 630], [840, 30]]);
  });

  it.each([
    ["a long arrow", 400, 28],
    ["a short arrow", 30, 18],
    ["a mid arrow", 100, 28],
  ])("%s of %i px gets a head of length min(0.6 × length, max(12, 4 × width)) at ±π/7", (_what, length, head) => {
    // Width 14 on 500 px gives 7 px lines: max(12, 28) = 28.
    const r = paintRecorder();
    const x1 = (length / 1000) * 65535;
    paintStrokes(r.ctx, RECT, [stroke({ tool: 2, width: 14, pts: [0, 0, 9999, 0, x1, 0] })]);
    // The line goes straight from the first to the last point.
    expect(r.named("lineTo")[0].args[0]).toBeCloseTo(length, 6);
    const [, side1, side2] = r.named("lineTo");
    const expected = Math.min(0.6 * length, head);
    for (const [side, sign] of [[side1, -1], [side2, 1]] as const) {
      const [sx, sy] = side.args as number[];
      expect(Math.hypot(length - sx, sy)).toBeCloseTo(expected, 6);
      expect(Math.atan2(-sy, length - sx)).toBeCloseTo((sign * Math.PI) / 7, 6);
    }
    expect(r.named("fill")).toHaveLength(1);
  });

  it("draws no head on an arrow shorter than a pixel", () => {
    expect(arrowHead(0, 0, 0.5, 0.5, 3)).toBeNull();
    const r = paintRecorder();
    paintStrokes(r.ctx, RECT, [stroke({ tool: 2, pts: [1000, 1000, 1010, 1000] })]);
    expect(r.named("fill")).toHaveLength(0);
    expect(r.named("stroke")).toHaveLength(1);
  });

  it.each([0, 1, 2])("draws a one-point stroke of tool %i as a dot", (tool) => {
    const r = paintRecorder();
    paintStrokes(r.ctx, RECT, [stroke({ tool, width: 10, pts: [65535, 0] })]);
    expect(r.named("arc")[0].args).toEqual([1000, 0, 2.5, 0, Math.PI * 2]);
    expect(r.named("fill")).toHaveLength(1);
    expect(r.named("stroke")).toHaveLength(0);
  });

  it("skips an empty or invisible stroke", () => {
    const r = paintRecorder();
    paintStrokes(r.ctx, RECT, [stroke({ pts: [] }), stroke({ alpha: 0 }), stroke({ pts: [5] })]);
    expect(r.named("stroke")).toHaveLength(0);
    expect(r.named("fill")).toHaveLength(0);
  });

  it("draws a label as a 22 px rounded box at the point + (10, 10), text + 14 wide, with white text 7 px in", () => {
    const r = paintRecorder();
    paintStrokes(r.ctx, RECT, [], [{ text: "Sam Team", x: 65535 / 2, y: 65535 / 5, alpha: 0.5 }]);
    const box = r.named("roundRect")[0];
    expect(box.args).toEqual([510, 110, 8 * 6 + 14, 22, 11]);
    const fills = r.named("fill");
    expect(fills[0].state).toMatchObject({ fillStyle: "rgba(6, 21, 36, 0.86)", globalAlpha: 0.5, font: "600 12px Inter, system-ui, sans-serif" });
    const text = r.named("fillText")[0];
    expect(text.args).toEqual(["Sam Team", 517, 121]);
    expect(text.state.fillStyle).toBe("#ffffff");
    // The labels come after every stroke.
    const r2 = paintRecorder();
    paintStrokes(r2.ctx, RECT, [stroke({})], [{ text: "A", x: 0, y: 0, alpha: 1 }]);
    expect(r2.ops.findIndex((o) => o.op === "roundRect")).toBeGreaterThan(r2.ops.findIndex((o) => o.op === "stroke"));
  });

  it.each([
    [300, 200, 2, [600, 400]],
    [300.4, 200.6, 1.5, [451, 301]],
    [0, 0, 2, [1, 1]],
    [100, 50, 0, [100, 50]],
    [100, 50, Number.NaN, [100, 50]],
  ])("fits a %f × %f box at ratio %f to %j canvas pixels, drawing in CSS pixels", (w, h, ratio, [cw, ch]) => {
    const r = paintRecorder();
    const canvas = { width: 5, height: 5 };
    fitCanvas(canvas, r.ctx, w, h, ratio);
    expect([canvas.width, canvas.height]).toEqual([cw, ch]);
    const dpr = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
    expect(r.named("setTransform").at(-1)!.args).toEqual([dpr, 0, 0, dpr, 0, 0]);
    expect(r.named("clearRect")[0].args).toEqual([0, 0, cw, ch]);
  });

  it.each([
    [Number.POSITIVE_INFINITY, 1],
    [5000, 1],
    [600, 1],
    [300, 0.5],
    [0, 0],
    [-10, 0],
    [Number.NaN, 0],
  ])("fades with %f ms left to alpha %f", (left, alpha) => {
    expect(fadeAlpha(left)).toBe(alpha);
  });

  it("masks a colour to 24 bits", () => {
    expect(rgba(0x1ff3b30, 1)).toBe("rgba(255, 59, 48, 1)");
    expect(rgba(0xff0000, 2)).toBe("rgba(255, 0, 0, 1)");
  });
});
