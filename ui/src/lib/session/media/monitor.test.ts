// The media monitor's reports and its every-second rules for native video.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";
import { translate } from "../../texts";
import type { MediaMonitor as Monitor } from "./monitor";

const PLAY = 4;
const shell = fakeShell(() => null);
// The page decides once whether it runs in the shell: the shell comes first.
const { MediaMonitor, hostParts, latencyMs, netClass, spark } = await import("./monitor");

let m: Monitor;
let clock = 0;
let switching = false;
let frames = 0;

function make(over: { native?: boolean; macLayer?: boolean } = {}): Monitor {
  const mon = new MediaMonitor({
    playId: () => PLAY,
    native: () => over.native ?? true,
    embedded: () => false,
    macLayer: () => over.macLayer ?? false,
    switching: () => switching,
    onFrame: () => frames++,
    now: () => clock,
  });
  mon.start();
  return mon;
}

beforeEach(async () => {
  clock = 0;
  switching = false;
  frames = 0;
  shell.calls.length = 0;
  m = make();
  await settle();
});
afterEach(() => m.dispose());

// One second: optionally a report, then the clock and the tick.
function second(report?: { fps: number; mbps: number }) {
  clock += 1000;
  if (report) shell.fire("play-vstats", { id: PLAY, ...report, decodeMs: 3.14159 });
  m.tick();
}

test("reports for this play id only: decoder mark, rates, rtt, host label and its error form", () => {
  shell.fire("play-decoder", { id: PLAY, name: "h264_vaapi", hw: "hw" });
  shell.fire("play-decoder", { id: PLAY + 1, name: "other", hw: "sw" });
  shell.fire("play-vstats", { id: PLAY, fps: 59.6, mbps: 7.26, decodeMs: 2.345 });
  shell.fire("play-rtt", { id: PLAY, rtt: 33.6 });
  shell.fire("host-stats", { id: PLAY, label: "H264 · x264 · 1280×720 · 60" });
  const s = m.current;
  expect([s.decoderCodec, s.fps, s.mbps, s.decodeMs, s.rttMs, s.hasVideo, frames]).toEqual(["h264_vaapi (HW)", 60, 7.3, 2.3, 34, true, 1]);
  expect(hostParts(s.hostStats)).toEqual({ hostCodec: "H264", hostEncoder: "x264", hostRes: "1280×720", hostFps: "60" });
  expect(latencyMs(s)).toBe(17);
  shell.fire("play-decoder", { id: PLAY, name: "soft", hw: "sw" });
  expect(m.current.decoderCodec).toBe("soft (SW)");
  // a report with data but no frames takes the host's frame rate and calls no frame
  shell.fire("play-vstats", { id: PLAY, fps: 0, mbps: 1, decodeMs: 0 });
  expect([m.current.fps, frames]).toEqual([60, 1]);
  shell.fire("host-stats", { id: PLAY, label: "!The encoder stopped." });
  expect(m.current.videoErr).toBe("The encoder stopped.");
  expect(m.current.hostStats).toBe("H264 · x264 · 1280×720 · 60");
});

test("native-layer reports are read only by a native-layer view (macOS builds)", async () => {
  m.dispose();
  m = make({ native: false, macLayer: true });
  await settle();
  expect(m.current.decoderCodec).toBe("VideoToolbox (HW)");
  shell.fire("mac-video", { id: PLAY, fps: 30, mbps: 4.44, w: 1920, h: 1080 });
  expect([m.current.width, m.current.height, m.current.fps, m.current.mbps]).toEqual([1920, 1080, 30, 4.4]);
  m.reportMacBase(10, 20, 30);
  m.reportMacRect([0, 0, 100, 50], [0, 5, 100, 40]);
  m.dispose();
  expect(shell.calls.filter((c) => c.cmd.startsWith("mac_video")).map((c) => [c.cmd, c.args])).toEqual([
    ["mac_video_base", { r: 10, g: 20, b: 30 }],
    ["mac_video_rect", { id: PLAY, screen: [0, 0, 100, 50], video: [0, 5, 100, 40] }],
    ["mac_video_rect", { id: PLAY, screen: [0, 0, 0, 0], video: [0, 0, 0, 0] }],
  ]);
  // a native view never reads them
  const n = make();
  await settle();
  shell.fire("mac-video", { id: PLAY, fps: 30, mbps: 4, w: 1920, h: 1080 });
  expect(n.current.hasVideo).toBe(false);
  n.dispose();
});

describe("every second", () => {
  test("12 s without video: session.noVideo, unless another error is shown", () => {
    for (let i = 0; i < 11; i++) second();
    expect(m.current.videoErr).toBe("");
    second();
    expect(m.current.videoErr).toBe(translate("session.noVideo"));
    expect(m.current.fpsHistory).toHaveLength(12);
  });

  test.each([
    // [what, seconds as fps (-1: no report), stalled after each]
    ["three stalled seconds set it, a good one clears it", [30, 0, 0, 0, 30], [false, false, false, true, false]],
    ["two stalled seconds are not enough", [30, 0, 0, 30, 0, 0], [false, false, false, false, false, false]],
    ["no frame for more than 3 s counts as stalled", [30, -1, -1, -1, -1, -1, -1, -1], [false, false, false, false, false, false, true, true]],
  ])("%s", (_name, fpsSeq, want) => {
    const got = fpsSeq.map((fps) => {
      second(fps < 0 ? undefined : { fps, mbps: fps > 0 ? 5 : 2 });
      return m.current.stalled;
    });
    expect(got).toEqual(want);
  });

  test("a host resolution change while switching never marks a stall, and the count starts over", () => {
    second({ fps: 60, mbps: 8 });
    switching = true;
    for (let i = 0; i < 6; i++) second({ fps: 0, mbps: 0 });
    expect(m.current.stalled).toBe(false);
    switching = false;
    second({ fps: 0, mbps: 0 });
    second({ fps: 0, mbps: 0 });
    expect(m.current.stalled).toBe(false);
    second({ fps: 0, mbps: 0 });
    expect(m.current.stalled).toBe(true);
  });

  test("history keeps the last 48 values; the spark and net class follow", () => {
    for (let i = 0; i < 50; i++) second({ fps: i, mbps: 1 });
    expect(m.current.fpsHistory).toHaveLength(48);
    expect(m.current.fpsHistory[47]).toBe(49);
    expect(spark([])).toBe("");
    expect(spark([30])).toBe("");
    expect(spark([0, 30, 60])).toBe("0.0,32.0 60.0,16.0 120.0,0.0");
    expect(spark([0, 90])).toBe("0.0,32.0 120.0,0.0");
    expect(spark([10, 20, 40])).toBe("0.0,26.7 60.0,21.3 120.0,10.7");
    expect(netClass({ hasVideo: true, stalled: false, fps: 24 })).toBe("ok");
    expect(netClass({ hasVideo: true, stalled: false, fps: 12 })).toBe("mid");
    expect(netClass({ hasVideo: true, stalled: false, fps: 11 })).toBe("bad");
    expect(netClass({ hasVideo: true, stalled: true, fps: 60 })).toBe("bad");
    expect(netClass({ hasVideo: false, stalled: false, fps: 60 })).toBe("bad");
  });
});
