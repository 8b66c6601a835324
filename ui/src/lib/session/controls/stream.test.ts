// The stream controls against a recording shell whose answers the tests
// release one by one, on fake timers.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";
import type { StreamControls as Controls } from "./stream";

type Held = { cmd: string; args: Record<string, unknown>; resolve: (v?: unknown) => void; reject: (e: unknown) => void };
let queue: Held[] = [];
let holdAll = true;
const shell = fakeShell((cmd, args) => {
  if (!holdAll) return null;
  return new Promise((resolve, reject) => queue.push({ cmd, args, resolve, reject }));
});
const { StreamControls, namedResolution, startQuality, RESTART_WINDOW_MS, RATE_WINDOW_MS, ENCODER_WINDOW_MS } =
  await import("./stream");
const { uiSettings } = await import("../../stores/settings");

let playId = 5;
let native = false;
let made: Controls[] = [];

function make(mode: "remote" | "game" = "remote", displayIdx = 0): Controls {
  const c = new StreamControls({ playId: () => playId, mode: () => mode, displayIdx: () => displayIdx, native: () => native });
  made.push(c);
  return c;
}

const sent = (cmd?: string) => shell.calls.filter((c) => !cmd || c.cmd === cmd).map((c) => [c.cmd, c.args]);
// Answers the oldest waiting call.
async function answer(ok: boolean, error = "not available in this build") {
  await settle();
  const h = queue.shift();
  if (!h) throw new Error("no call is waiting");
  if (ok) h.resolve(null);
  else h.reject(error);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  queue = [];
  holdAll = true;
  playId = 5;
  native = false;
  uiSettings.set("quality", "auto");
  uiSettings.set("framePacing", true);
});
afterEach(() => {
  for (const c of made) c.dispose();
  made = [];
  vi.useRealTimers();
});

describe("start values", () => {
  test.each([
    ["hq", "remote", "quality"],
    ["hq", "game", "quality"],
    ["fast", "remote", "latency"],
    ["auto", "game", "latency"],
    ["auto", "remote", "quality"],
  ] as const)("quality setting %s in %s mode starts at %s", (setting, mode, want) => {
    expect(startQuality(setting, mode)).toBe(want);
    uiSettings.set("quality", setting);
    expect(make(mode).current.streamQuality).toBe(want);
  });

  test("game mode mutes the host; the display is the view's", () => {
    const g = make("game", 2).current;
    expect([g.muteHost, g.transmitAudio, g.streamDisplay, g.streamRes, g.pending, g.switching]).toEqual([true, true, 2, "auto", 0, false]);
    expect(make("remote").current.muteHost).toBe(false);
  });

  test.each([
    ["4K", 3840, 2160],
    ["1440p", 2560, 1440],
    ["1080p", 1920, 1080],
    ["900x720", 900, 720],
    ["auto", 0, 0],
    ["720p", 0, 0],
    ["12x", 0, 0],
    ["-5x10", 0, 0],
  ])("resolution %s is %i × %i", (value, width, height) => {
    expect(namedResolution(value)).toEqual({ width, height });
  });
});

describe("changes", () => {
  test("two quick resolution changes run in order; the first failing late leaves the second on screen", async () => {
    const c = make();
    void c.setRes("1080p");
    void c.setRes("1280x720");
    expect(c.current.streamRes).toBe("1280x720");
    expect(c.current.pending).toBe(2);
    await settle();
    // the second waits for the first
    expect(sent("set_play_resolution")).toEqual([["set_play_resolution", { id: 5, width: 1920, height: 1080 }]]);
    await answer(false);
    expect(c.current).toMatchObject({ streamRes: "1280x720", error: "", pending: 1, switching: true });
    expect(sent("set_play_resolution")[1]).toEqual(["set_play_resolution", { id: 5, width: 1280, height: 720 }]);
    await answer(true);
    expect(c.current).toMatchObject({ streamRes: "1280x720", error: "", pending: 0 });
  });

  test("a refusal of the newest change returns to the confirmed value and shows the text", async () => {
    const c = make();
    void c.setRes("1080p");
    await answer(true);
    void c.setRes("4K");
    await answer(false, "not available in this build");
    expect(c.current).toMatchObject({ streamRes: "1080p", error: "not available in this build", pending: 0, switching: false });
    // the next change clears the text
    void c.setFps("60");
    expect(c.current.error).toBe("");
  });

  test("mute and transmit toggled quickly: two audio calls in order, each with the other's confirmed value", async () => {
    const c = make();
    void c.toggleMute();
    void c.toggleTransmit();
    expect(c.current).toMatchObject({ muteHost: true, transmitAudio: false });
    await settle();
    expect(sent("set_play_audio")).toEqual([["set_play_audio", { id: 5, transmit: true, mute: true }]]);
    await answer(true);
    expect(sent("set_play_audio")[1]).toEqual(["set_play_audio", { id: 5, transmit: false, mute: true }]);
    await answer(false);
    expect(c.current).toMatchObject({ muteHost: true, transmitAudio: true, error: "not available in this build" });
  });

  test("a refused mute does not carry over into the transmit call queued behind it", async () => {
    const c = make("game");
    void c.toggleMute();
    void c.toggleTransmit();
    await answer(false);
    expect(sent("set_play_audio")[1]).toEqual(["set_play_audio", { id: 5, transmit: false, mute: true }]);
    expect(c.current.muteHost).toBe(true);
  });

  test("before the play id a change only shows; the first change afterwards still rolls back to the start", async () => {
    playId = -1;
    const c = make();
    await c.setRes("1080p");
    await c.setBitrate(20);
    expect(sent()).toEqual([]);
    expect(c.current).toMatchObject({ streamRes: "1080p", streamBitrate: 20, pending: 0, switching: false });
    playId = 5;
    void c.setRes("4K");
    await answer(false);
    expect(c.current.streamRes).toBe("auto");
  });

  test.each([
    ["setRes", (c: Controls) => c.setRes("1080p"), "set_play_resolution", { id: 5, width: 1920, height: 1080 }, RESTART_WINDOW_MS],
    ["setAdapt", (c: Controls) => c.setAdapt(true, 800, 600), "set_play_adapt", { id: 5, w: 800, h: 600, on: true }, RESTART_WINDOW_MS],
    ["setMonitor", (c: Controls) => c.setMonitor(1), "set_play_monitor", { id: 5, displayIdx: 1 }, RESTART_WINDOW_MS],
    ["setFps auto", (c: Controls) => c.setFps("auto"), "set_play_fps", { id: 5, fps: 0 }, RATE_WINDOW_MS],
    ["setFps", (c: Controls) => c.setFps("120"), "set_play_fps", { id: 5, fps: 120 }, RATE_WINDOW_MS],
    ["setQuality", (c: Controls) => c.setQuality("latency"), "set_play_quality", { id: 5, quality: "latency" }, RATE_WINDOW_MS],
    ["setCodec", (c: Controls) => c.setCodec("h265"), "set_play_codec", { id: 5, codec: "h265" }, RATE_WINDOW_MS],
    ["setEncoder", (c: Controls) => c.setEncoder("vaapi"), "set_play_encoder", { id: 5, encoder: "vaapi" }, ENCODER_WINDOW_MS],
    ["setBitrate", (c: Controls) => c.setBitrate(5), "set_play_bitrate", { id: 5, kbps: 5000 }, 0],
    ["setFramePacing", (c: Controls) => c.setFramePacing(false), "set_frame_pacing", { id: 5, on: false }, 0],
    ["toggleTransmit", (c: Controls) => c.toggleTransmit(), "set_play_audio", { id: 5, transmit: false, mute: false }, 0],
  ] as const)("%s sends its command and switches for its window", async (_n, op, cmd, args, windowMs) => {
    const c = make();
    void op(c);
    await settle();
    expect(sent()).toEqual([[cmd, args]]);
    expect(c.current.switching).toBe(windowMs > 0);
    if (windowMs > 0) {
      vi.advanceTimersByTime(windowMs - 1);
      expect(c.current.switching).toBe(true);
      vi.advanceTimersByTime(1);
    }
    expect(c.current.switching).toBe(false);
  });

  test("a frame ends the switching only once nothing is pending", async () => {
    const c = make();
    void c.setRes("1080p");
    c.frameReceived();
    expect(c.current.switching).toBe(true);
    await answer(true);
    c.frameReceived();
    expect(c.current.switching).toBe(false);
    // the ended window's timer is gone with it
    void c.setFps("60");
    await answer(true);
    vi.advanceTimersByTime(RATE_WINDOW_MS - 100);
    expect(c.current.switching).toBe(true);
  });

  test("frame pacing is saved only when the host took it", async () => {
    const c = make();
    void c.toggleFramePacing();
    await answer(false);
    expect(uiSettings.current().framePacing).toBe(true);
    expect(c.current.framePacing).toBe(true);
    void c.toggleFramePacing();
    await answer(true);
    expect(uiSettings.current().framePacing).toBe(false);
  });

  test("answers after teardown change nothing", async () => {
    const c = make();
    void c.setRes("1080p");
    void c.toggleMute();
    const before = c.current;
    c.dispose();
    await answer(false);
    await answer(false);
    vi.advanceTimersByTime(RESTART_WINDOW_MS);
    expect(c.current).toEqual(before);
    await c.setFps("60");
    expect(c.current).toEqual(before);
  });
});

describe("native video and hand-over", () => {
  test("native video gets the pacing setting once the play id is known, once", async () => {
    holdAll = false;
    native = true;
    playId = -1;
    uiSettings.set("framePacing", false);
    const c = make();
    c.playIdChanged();
    playId = 9;
    c.playIdChanged();
    c.playIdChanged();
    expect(sent()).toEqual([["set_frame_pacing", { id: 9, on: false }]]);
    native = false;
    make().playIdChanged();
    expect(sent()).toHaveLength(1);
  });

  test("snapshot and restore round trip the eleven fields", async () => {
    holdAll = false;
    const a = make("game", 1);
    await a.setRes("1080p");
    await a.setCodec("av1");
    await a.toggleTransmit();
    await a.setBitrate(50);
    const snap = a.snapshot();
    expect(Object.keys(snap).sort()).toEqual(
      ["streamRes", "streamFps", "streamBitrate", "streamQuality", "streamCodec", "streamEncoder", "streamDisplay", "streamAdapt", "framePacing", "transmitAudio", "muteHost"].sort(),
    );
    const b = make("remote", 0);
    b.restore(JSON.parse(JSON.stringify(snap)));
    expect(b.snapshot()).toEqual(snap);
    expect(b.current).toMatchObject({ pending: 0, switching: false, error: "" });
  });
});
