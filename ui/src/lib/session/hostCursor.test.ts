// The host cursor's events, image cache, CSS cursor and drawn position.

import { get } from "svelte/store";
import { describe, expect, test } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

const shell = fakeShell(() => null);
const { HostCursor, cssCursor, drawnCursor, CURSOR_CACHE } = await import("./hostCursor");

const PLAY = 3;
const png = (n: number) => `data:image/png;base64,${btoa(String(n)).replace(/=/g, "")}AAAA`;
const shape = (over: Record<string, unknown> = {}) => ({ id: PLAY, url: png(1), w: 32, h: 32, hot_x: 6, hot_y: 10, scale: 2, ...over });

function cursor(decode: (url: string) => Promise<void> | null = () => null) {
  const c = new HostCursor(() => PLAY, decode);
  c.start();
  return c;
}

describe("events", () => {
  test("position, shape and hidden arrive through the shell's events for this play only", async () => {
    const c = cursor();
    await settle();
    shell.fire("play-cursor-pos", [PLAY, 0.5, 0.25]);
    shell.fire("play-cursor-pos", [PLAY + 1, 0.9, 0.9]);
    shell.fire("play-cursor-shape", shape());
    expect(get(c.state)).toMatchObject({ pos: { x: 0.5, y: 0.25 }, hidden: false, shape: { url: png(1), hotX: 6, scale: 2 } });
    shell.fire("play-cursor-hidden", PLAY);
    expect(get(c.state).hidden).toBe(true);
    shell.fire("play-cursor-pos", [PLAY, 0.1, 0.1]);
    expect(get(c.state).hidden).toBe(false);
    c.dispose();
  });

  test.each([
    { name: "an http URL", url: "http://127.0.0.1/c.png" },
    { name: "an svg", url: "data:image/svg+xml;base64,AAAA" },
    { name: "a URL over 262,144 characters", url: `data:image/png;base64,${"A".repeat(262_144)}` },
  ])("$name is ignored and the old shape stays", ({ url }) => {
    const c = cursor();
    c.onShape(shape());
    c.onShape(shape({ url }));
    expect(get(c.state).shape?.url).toBe(png(1));
  });

  test("a new shape replaces the old only once decoded; a later one wins", async () => {
    const waits = new Map<string, () => void>();
    const c = cursor((url) => new Promise<void>((r) => waits.set(url, r)));
    c.onShape(shape({ url: png(1) }));
    expect(get(c.state).shape).toBeNull();
    waits.get(png(1))!();
    await settle();
    expect(get(c.state).shape?.url).toBe(png(1));
    c.onShape(shape({ url: png(2) }));
    c.onShape(shape({ url: png(3) }));
    waits.get(png(3))!();
    waits.get(png(2))!();
    await settle();
    expect(get(c.state).shape?.url).toBe(png(3));
    // Cached images are taken at once.
    c.onShape(shape({ url: png(1) }));
    expect(get(c.state).shape?.url).toBe(png(1));
  });

  test("the cache keeps the 32 most recent URLs", () => {
    const c = cursor();
    for (let i = 0; i <= CURSOR_CACHE; i++) c.onShape(shape({ url: png(i) }));
    expect(c.cached(png(0))).toBe(false);
    expect(c.cached(png(1))).toBe(true);
    expect(c.cached(png(CURSOR_CACHE))).toBe(true);
  });
});

describe("placement", () => {
  const s = { shape: { url: 'data:image/png;base64,A"B', w: 32, h: 32, hotX: 7, hotY: 10, scale: 2 }, pos: { x: 0.5, y: 0.25 }, hidden: false };
  test.each([
    { name: "shape at its scale with the hot spot divided and rounded", st: s, mode: "remote", css: 'image-set(url("data:image/png;base64,A\\"B") 2x) 4 5, default' },
    { name: "hidden in a game", st: { ...s, hidden: true }, mode: "game", css: "none" },
    { name: "hidden while remote keeps the shape", st: { ...s, hidden: true }, mode: "remote", css: 'image-set(url("data:image/png;base64,A\\"B") 2x) 4 5, default' },
    { name: "no shape", st: { ...s, shape: null }, mode: "remote", css: "" },
  ])("CSS cursor: $name", ({ st, mode, css }) => {
    expect(cssCursor(st, mode)).toBe(css);
  });

  test("the image sits at the content's point minus the scaled hot spot", () => {
    expect(drawnCursor(s, { left: 100, top: 20, width: 800, height: 400 })).toEqual({ left: 496.5, top: 115, width: 16, height: 16 });
    expect(drawnCursor({ ...s, pos: null }, { left: 0, top: 0, width: 10, height: 10 })).toBeNull();
    expect(drawnCursor({ ...s, hidden: true }, { left: 0, top: 0, width: 10, height: 10 })).toBeNull();
  });
});
