// The window size for a stream, the overlay's case order, the native banner.

import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { bannerText, isKvmHost, orientationTrigger, overlayCase, roundedRect, streamWindowSize, type OverlayInput } from "./viewRules";

describe("streamWindowSize", () => {
  // A landscape window 1280 × 800 whose screen element is 760 tall (40 px of chrome).
  const base = { innerWidth: 1280, innerHeight: 800, screenHeight: 760, availHeight: 1040, fullscreen: false, maximised: false };
  test.each([
    ["landscape 16:9 fits below the cap", { w: 1920, h: 1080 }, { width: 1280, height: 760 }],
    ["portrait 720×1280 is capped at 92 % of the available height", { w: 720, h: 1280 }, { width: 516, height: 957 }],
    ["unknown available height caps at 92 % of 1080", { w: 720, h: 1280, availHeight: 0 }, { width: 537, height: 994 }],
    ["no chrome when the element is taller than the window", { w: 1280, h: 720, screenHeight: 900 }, { width: 1280, height: 720 }],
    ["fullscreen never resizes", { w: 720, h: 1280, fullscreen: true }, null],
    ["maximised never resizes", { w: 720, h: 1280, maximised: true }, null],
    ["no size without a stream size", { w: 0, h: 1280 }, null],
  ])("%s", (_name, over, want) => {
    expect(streamWindowSize({ ...base, ...over })).toEqual(want);
  });

  test("the orientation trigger fires on the first size and on each turn only", () => {
    const turned = orientationTrigger();
    const seen = [
      [1920, 1080],
      [1280, 720],
      [720, 1280],
      [1080, 1920],
      [1000, 1000],
      [1000, 1000],
    ].map(([w, h]) => turned(w, h));
    expect(seen).toEqual([true, false, true, false, true, false]);
  });
});

describe("overlayCase", () => {
  const none: OverlayInput = { embedded: false, noScreen: false, stalled: false, hasVideo: true, videoErr: "", native: false, viewOnly: false };
  test.each([
    ["no screen wins over everything", { noScreen: true, stalled: true, hasVideo: false, videoErr: "x" }, "noScreen"],
    ["stalled", { stalled: true, videoErr: "x" }, "stalled"],
    ["no video with an error", { hasVideo: false, videoErr: "The video connection failed." }, "videoError"],
    ["no video yet", { hasVideo: false }, "waiting"],
    ["native video shows nothing", { native: true, viewOnly: true }, "native"],
    ["control possible", {}, "control"],
    ["view only", { viewOnly: true }, "viewOnly"],
    ["embedded skips the cards", { embedded: true, noScreen: true, stalled: true, hasVideo: false, native: true }, "control"],
    ["embedded and view only", { embedded: true, hasVideo: false, viewOnly: true }, "viewOnly"],
  ])("%s", (_name, over, want) => {
    expect(overlayCase({ ...none, ...over })).toBe(want);
  });
});

test.each([
  ["the video error first", { videoErr: "!bad", stalled: true, mbps: 3 }, "!bad"],
  ["stalled while data arrives: cannot decode", { videoErr: "", stalled: true, mbps: 2.5 }, translate("session.noDecode")],
  ["stalled without data: stopped", { videoErr: "", stalled: true, mbps: 0 }, translate("session.streamStopped")],
  ["all well: no banner", { videoErr: "", stalled: false, mbps: 8 }, ""],
])("banner: %s", (_name, m, want) => {
  expect(bannerText(m)).toBe(want);
});

test("rectangles are whole CSS pixels; KVM hosts by feature or encoder", () => {
  expect(roundedRect({ left: 10.4, top: 20.5, width: 640.49, height: 359.5 })).toEqual({ x: 10, y: 21, w: 640, h: 360 });
  expect(isKvmHost(["kvm"], [])).toBe(true);
  expect(isKvmHost([], ["NanoKVM-Pro h264"])).toBe(true);
  expect(isKvmHost([], ["x264", "nanokvm"])).toBe(false);
});
