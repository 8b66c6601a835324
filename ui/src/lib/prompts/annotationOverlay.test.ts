// The overlay's repaint rules with a recording context and a scripted frame clock.

import { describe, expect, it } from "vitest";
import { paintRecorder } from "../testing/paintRecorder";
import { createOverlay, inkFrame, sampleInks, type Ink } from "./annotationOverlay";

function overlayHarness() {
  const rec = paintRecorder();
  const canvas = { width: 0, height: 0 };
  const h = {
    now: 0,
    size: { width: 800, height: 600, ratio: 1 },
    frames: [] as (() => void)[],
  };
  const overlay = createOverlay({
    canvas,
    ctx: rec.ctx,
    size: () => h.size,
    now: () => h.now,
    requestFrame: (cb) => h.frames.push(cb),
    cancelFrame: () => {},
  });
  // Runs the frame the overlay asked for, `ms` later.
  const runFrame = (ms: number) => {
    h.now += ms;
    const next = h.frames.shift();
    next?.();
    return next !== undefined;
  };
  return { rec, canvas, h, overlay, runFrame };
}

const ink = (fade: number | null, label = "Sam"): Ink => ({
  sid: 1,
  label,
  tip: [65535, 65535],
  strokes: [{ id: 1, color: 0xff0000, width: 7, tool: 0, runs: [[0, 0, 65535, 65535]], fade_ms: fade }],
});

describe("annotation overlay", () => {
  it("replaces the drawing on each event, and an empty list clears it", () => {
    const { rec, overlay } = overlayHarness();
    overlay.ink({ inks: [ink(null)] });
    expect(rec.named("stroke")).toHaveLength(1);
    rec.ops.length = 0;
    overlay.ink({ inks: [] });
    expect(rec.named("clearRect")).toHaveLength(1);
    expect(rec.named("stroke")).toHaveLength(0);
    rec.ops.length = 0;
    // A payload that is not an ink list clears as well.
    overlay.ink(null);
    expect(rec.named("stroke")).toHaveLength(0);
  });

  it("keeps repainting a fading stroke on every frame until it is gone, then stops", () => {
    const { rec, h, overlay, runFrame } = overlayHarness();
    overlay.ink({ inks: [ink(1000)] });
    const alphas: string[] = [];
    let frames = 0;
    while (h.frames.length > 0 && frames < 100) {
      rec.ops.length = 0;
      runFrame(100);
      frames++;
      const s = rec.named("stroke")[0];
      alphas.push(s ? String(s.state.strokeStyle) : "gone");
    }
    expect(frames).toBe(10);
    expect(alphas.at(-1)).toBe("gone");
    // Full until its last 600 ms, then fading.
    expect(alphas[2]).toBe("rgba(255, 0, 0, 1)");
    expect(alphas[6]).toBe(`rgba(255, 0, 0, ${300 / 600})`);
    expect(h.frames).toHaveLength(0);
  });

  it("asks no frame for ink that does not fade", () => {
    const { h, overlay } = overlayHarness();
    overlay.ink({ inks: [ink(null)] });
    expect(h.frames).toHaveLength(0);
  });

  it("redraws on a resize at the new size and ratio", () => {
    const { rec, canvas, h, overlay } = overlayHarness();
    overlay.ink({ inks: [ink(null)] });
    h.size = { width: 1000, height: 400, ratio: 2 };
    rec.ops.length = 0;
    overlay.resize();
    expect([canvas.width, canvas.height]).toEqual([2000, 800]);
    expect(rec.named("lineTo")[0].args).toEqual([1000, 400]);
  });

  it("puts a point at 65535 on the window's far edge", () => {
    const { rec, overlay } = overlayHarness();
    overlay.ink({ inks: [{ ...ink(null), strokes: [{ ...ink(null).strokes[0], runs: [[65535, 65535]] }] }] });
    expect(rec.named("arc")[0].args.slice(0, 2)).toEqual([800, 600]);
  });

  it("labels each ink at its tip with the alpha of its last stroke", () => {
    const two: Ink = {
      ...ink(null),
      tip: [32767.5, 0],
      strokes: [ink(null).strokes[0], { ...ink(null).strokes[0], id: 2, fade_ms: 300 }],
    };
    const frame = inkFrame([two, { ...ink(null, ""), sid: 2 }], 0);
    expect(frame.labels).toEqual([{ text: "Sam", x: 32767.5, y: 0, alpha: 0.5 }]);
    expect(frame.fading).toBe(true);
    // Once the last stroke has faded, its label goes with it.
    expect(inkFrame([two], 400).labels).toEqual([]);
  });

  it("has samples for the preview", () => {
    const frame = inkFrame(sampleInks(), 0);
    expect(frame.strokes.map((s) => s.tool).sort()).toEqual([0, 1, 2]);
    expect(frame.labels).toHaveLength(2);
  });
});
