// Strokes cut into annotation messages, and the controller's timing, with a
// recording send function and fake timers.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DrawingController, FADE_AFTER_MS, REPEAT_MS } from "./controller";
import { contentRect, layerPoint, minDistanceFor, pressPoint, startsStroke } from "./layer";
import { quantise, TOOL_ARROW, TOOL_HIGHLIGHTER, WIDTH_THICK, type AnnotMsg, type AnnotStroke } from "./strokes";

function setup() {
  const sent: AnnotMsg[] = [];
  const draw = new DrawingController((m) => sent.push(structuredClone(m)));
  draw.start();
  vi.advanceTimersByTime(REPEAT_MS);
  sent.length = 0;
  return { draw, sent };
}
const strokes = (sent: AnnotMsg[]) => sent.flatMap((m) => ("AnnotStroke" in m ? [m.AnnotStroke] : []));
const summary = (s: AnnotStroke[]) => s.map((m) => [m.id, m.chunk, m.done, m.chunks, m.pts.length]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

describe("quantise", () => {
  it.each([
    [-0.1, 0],
    [0, 0],
    [0.5, 32768],
    [1, 65535],
    [1.2, 65535],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])("%f is sent as %i", (v, q) => expect(quantise(v)).toBe(q));
});

describe("DrawingController", () => {
  it("splits a stroke of 3000 points into one of 2064 and a second one starting at its last point", () => {
    const { draw, sent } = setup();
    const at = (i: number) => [(i % 1000) / 1000, Math.floor(i / 1000) / 10] as const;
    draw.down(...at(0));
    for (let i = 1; i < 3000; i++) {
      draw.move(...at(i), 0);
      vi.advanceTimersByTime(1);
    }
    draw.up();
    const [first, second] = draw.strokes;
    expect([first.id, first.pts.length / 2]).toEqual([1, 2064]);
    expect([second.id, second.pts.length / 2]).toEqual([2, 3000 - 2064 + 1]);
    expect(second.pts.slice(0, 2)).toEqual(first.pts.slice(-2));
    const all = strokes(sent);
    const finals = (id: number) => summary(all.filter((m) => m.id === id && m.done));
    // 2064 points are exactly 43 chunks; 937 points are 20 (the last holds 25).
    // The first stroke's final chunks went again 300 ms later; the second's repeat is still due.
    const first43 = Array.from({ length: 43 }, (_, c) => [1, c, true, 43, 96]);
    expect(finals(1)).toEqual([...first43, ...first43]);
    expect(finals(2)).toEqual(Array.from({ length: 20 }, (_, c) => [2, c, true, 20, c === 19 ? 50 : 96]));
    // Every live chunk carries the numbers from chunk × 96 known when it went.
    for (const m of all.filter((m) => !m.done)) {
      expect(m.chunks).toBe(0);
      expect(m.pts.length).toBeGreaterThan(0);
      expect(m.pts.length).toBeLessThanOrEqual(96);
      const s = draw.strokes.find((s) => s.id === m.id)!;
      expect(m.pts).toEqual(s.pts.slice(m.chunk * 96, m.chunk * 96 + m.pts.length));
    }
    // Live updates reach every chunk of both strokes.
    expect(new Set(all.filter((m) => !m.done && m.id === 1).map((m) => m.chunk)).size).toBe(43);
    expect(new Set(all.filter((m) => !m.done && m.id === 2).map((m) => m.chunk)).size).toBe(20);
  });

  it("sends an arrow as one chunk of its first and newest point, three times as wide only for the highlighter", () => {
    const { draw, sent } = setup();
    draw.setStyle({ tool: TOOL_ARROW, width: WIDTH_THICK });
    draw.down(0.1, 0.1);
    for (let i = 1; i <= 200; i++) {
      draw.move(0.1 + i / 400, 0.2, 0);
      vi.advanceTimersByTime(50);
    }
    draw.up();
    const all = strokes(sent);
    expect(all.length).toBeGreaterThan(100);
    for (const m of all) expect([m.chunk, m.pts.length, m.width, m.tool]).toEqual([0, 4, WIDTH_THICK, TOOL_ARROW]);
    expect(all.at(-1)).toMatchObject({ done: true, chunks: 1, pts: [quantise(0.1), quantise(0.1), quantise(0.6), quantise(0.2)] });
    sent.length = 0;
    draw.setStyle({ tool: TOOL_HIGHLIGHTER });
    draw.down(0.5, 0.5);
    expect(strokes(sent)[0]).toMatchObject({ id: 2, width: 3 * WIDTH_THICK, tool: TOOL_HIGHLIGHTER, pts: [32768, 32768] });
    // A pen or highlighter starts with its one point.
    expect(draw.paintList().strokes.map((s) => s.width)).toEqual([WIDTH_THICK, 3 * WIDTH_THICK]);
  });

  it("skips points closer than the minimum distance", () => {
    const { draw } = setup();
    draw.down(0.5, 0.5);
    draw.move(0.501, 0.5, 0.01);
    draw.move(0.52, 0.5, 0.01);
    draw.up();
    expect(draw.strokes[0].pts).toEqual([32768, 32768, quantise(0.52), 32768]);
  });

  it("undoes and clears: clear names the last id handed out even when undone; undo after clear does nothing", () => {
    const { draw, sent } = setup();
    for (const y of [0.1, 0.2, 0.3]) {
      draw.down(0.1, y);
      draw.up();
    }
    draw.undo();
    draw.clear();
    draw.undo();
    draw.clear();
    const others = sent.filter((m) => !("AnnotStroke" in m) && !("AnnotFade" in m));
    expect(others).toEqual([{ AnnotUndo: { id: 3 } }, { AnnotClear: { upto: 3 } }]);
    expect(draw.strokes).toEqual([]);
    vi.advanceTimersByTime(REPEAT_MS);
    expect(sent.filter((m) => !("AnnotStroke" in m) && !("AnnotFade" in m))).toEqual([...others, ...others]);
  });

  it("fades a finished stroke out 3 s after it ended, and turning fade on fades every stroke from then", () => {
    const { draw } = setup();
    draw.down(0.1, 0.1);
    draw.up();
    vi.advanceTimersByTime(10_000);
    draw.setFade(true);
    draw.down(0.2, 0.2);
    vi.advanceTimersByTime(1000);
    draw.up();
    const alphas = () => draw.paintList().strokes.map((s) => s.alpha);
    expect(alphas()).toEqual([1, 1]);
    expect(draw.paintList().fading).toBe(true);
    vi.advanceTimersByTime(FADE_AFTER_MS - 1000 - 300);
    expect(alphas()).toEqual([0.5, 1]);
    vi.advanceTimersByTime(300 + 1);
    expect(alphas()).toEqual([1]);
    expect(draw.strokes.map((s) => s.id)).toEqual([2]);
    vi.advanceTimersByTime(1000);
    expect(alphas()).toEqual([]);
    expect(draw.paintList().fading).toBe(false);
    // Fade off keeps what is drawn.
    draw.setFade(false);
    draw.down(0.3, 0.3);
    draw.up();
    vi.advanceTimersByTime(60_000);
    expect(alphas()).toEqual([1]);
  });

  it("repeats final messages 300 ms later, and not after dispose", () => {
    const { draw, sent } = setup();
    draw.down(0.1, 0.1);
    const live = sent.length;
    draw.up();
    const finals = sent.slice(live);
    expect(finals).toEqual([
      { AnnotStroke: { id: 1, color: 0xff3b30, width: 3, tool: 0, chunk: 0, done: true, chunks: 1, pts: [6554, 6554] } },
      { AnnotFade: false },
    ]);
    vi.advanceTimersByTime(REPEAT_MS - 1);
    expect(sent.length).toBe(live + finals.length);
    vi.advanceTimersByTime(1);
    expect(sent.slice(live + finals.length)).toEqual(finals);
    draw.setFade(true);
    draw.dispose();
    const before = sent.length;
    vi.advanceTimersByTime(10 * REPEAT_MS);
    expect(sent.length).toBe(before);
  });

  it("sends live updates at most every 40 ms, and the waiting one on tick", () => {
    const { draw, sent } = setup();
    draw.down(0, 0);
    const times: number[] = [];
    const count = () => strokes(sent).filter((m) => !m.done).length;
    for (let i = 1; i <= 100; i++) {
      const n = count();
      draw.move(i / 200, 0, 0);
      if (count() > n) times.push(Date.now());
      vi.advanceTimersByTime(7);
    }
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(40);
    const n = count();
    draw.tick();
    expect(count()).toBe(n);
    vi.advanceTimersByTime(40);
    draw.tick();
    expect(count()).toBe(n + 1);
    draw.tick();
    expect(count()).toBe(n + 1);
  });

  it("draws only while on, and start and stop follow the fade", () => {
    const sent: AnnotMsg[] = [];
    const draw = new DrawingController((m) => sent.push(m));
    draw.down(0.5, 0.5);
    expect(sent).toEqual([]);
    draw.setFade(true);
    draw.toggle();
    expect(draw.on).toBe(true);
    draw.down(0.5, 0.5);
    draw.toggle();
    expect(draw.on).toBe(false);
    expect(draw.current).toBeNull();
    expect(draw.strokes).toHaveLength(1);
    expect(sent.filter((m) => "AnnotFade" in m)).toEqual([{ AnnotFade: true }, { AnnotFade: true }, { AnnotFade: true }]);
  });
});

describe("drawing layer rules", () => {
  it.each([
    ["a primary mouse press", { pointerType: "mouse", button: 0, pointerId: 1 }, true, null, true],
    ["a right-button press", { pointerType: "mouse", button: 2, pointerId: 1 }, true, null, false],
    ["a middle-button press", { pointerType: "mouse", button: 1, pointerId: 1 }, true, null, false],
    ["a pen", { pointerType: "pen", button: 0, pointerId: 3 }, true, null, true],
    ["a touch", { pointerType: "touch", button: 0, pointerId: 4 }, true, null, true],
    ["a second pointer", { pointerType: "touch", button: 0, pointerId: 5 }, true, 4, false],
    ["a press while off", { pointerType: "mouse", button: 0, pointerId: 1 }, false, null, false],
  ])("%s starts a stroke: %s", (_what, e, on, active, expected) => {
    expect(startsStroke(e, on, active)).toBe(expected);
  });

  it("measures the letterboxed content against the video canvas, with the layer scaled by CSS", () => {
    // The layer is drawn at twice its CSS size; the video sits 100 client px in.
    const layer = { left: 50, top: 20, width: 1600, height: 1200 };
    const video = { left: 150, top: 20, width: 1400, height: 1200 };
    expect(contentRect(layer, 800, 600, video, 1920, 1080, "fit")).toEqual({ left: 50, top: (600 - 700 * (1080 / 1920)) / 2, width: 700, height: 700 * (1080 / 1920) });
    expect(contentRect(layer, 800, 600, video, 1920, 1080, "stretch")).toEqual({ left: 50, top: 0, width: 700, height: 600 });
    expect(contentRect(layer, 800, 600, null, 0, 0, "fit")).toEqual({ left: 0, top: 0, width: 800, height: 600 });
    expect(layerPoint(layer, 800, 600, 850, 620)).toEqual({ x: 400, y: 300 });
  });

  it("presses only inside the content, and thins moves by two content pixels", () => {
    const content = { left: 10, top: 10, width: 400, height: 200 };
    expect(pressPoint({ x: 210, y: 110 }, content)).toEqual({ x: 0.5, y: 0.5 });
    expect(pressPoint({ x: 5, y: 110 }, content)).toBeNull();
    expect(pressPoint({ x: 410, y: 110 }, content)).toBeNull();
    expect(minDistanceFor(content)).toBe(2 / 400);
  });
});
