// The menu's choices and the status line, from their inputs alone.

import { describe, expect, test } from "vitest";
import { translate } from "../../texts";
import { bitrateOptions, codecLabel, displayTitle, encoderLabel, resolutionOptions, statusLine, type HostDisplay } from "./menu";

const disp = (idx: number, width: number, height: number, extra: Partial<HostDisplay> = {}): HostDisplay => ({
  idx,
  name: `D${idx}`,
  width,
  height,
  primary: idx === 0,
  virtual_screen: false,
  ...extra,
});

const values = (opts: { value: unknown }[]) => opts.map((o) => o.value);

describe("resolution options", () => {
  test("a 1280×1024 display offers automatic and 720p at 900x720", () => {
    const opts = resolutionOptions([disp(0, 1280, 1024)], 0);
    expect(opts).toEqual([
      { value: "auto", label: translate("sessionMenu.auto") },
      { value: "900x720", label: "720p", title: "900×720" },
    ]);
  });

  test.each([
    ["2560×1440", [disp(0, 2560, 1440)], 0, ["auto", "1280x720", "1920x1080", "2560x1440"]],
    ["3840×2160 with 4K", [disp(0, 3840, 2160)], 0, ["auto", "1280x720", "1920x1080", "2560x1440", "3840x2160"]],
    ["the streamed one, not the primary", [disp(0, 3840, 2160), disp(1, 1366, 768)], 1, ["auto", "1280x720"]],
    ["an unknown index falls back to the primary", [disp(0, 1920, 1200), disp(1, 800, 600)], 7, ["auto", "1152x720", "1728x1080"]],
    ["a virtual screen counts as unknown", [disp(0, 800, 600, { virtual_screen: true })], 0, ["auto", "1280x720", "1920x1080", "2560x1440"]],
    ["a display without a size counts as unknown", [disp(0, 0, 0)], 0, ["auto", "1280x720", "1920x1080", "2560x1440"]],
    ["no displays at all", [], 0, ["auto", "1280x720", "1920x1080", "2560x1440"]],
    ["a portrait display", [disp(0, 1080, 1920)], 0, ["auto", "406x720", "608x1080", "810x1440"]],
    ["a display too small for 720", [disp(0, 640, 480)], 0, ["auto"]],
  ])("%s", (_n, displays, idx, want) => {
    expect(values(resolutionOptions(displays, idx))).toEqual(want);
  });

  test("the 4K label and titles with a times sign", () => {
    const opts = resolutionOptions([disp(0, 3840, 2160)], 0);
    expect(opts.map((o) => o.label).slice(1)).toEqual(["720p", "1080p", "1440p", "4K"]);
    expect(opts[4].title).toBe("3840×2160");
  });
});

describe("labels", () => {
  test.each([
    ["h264", "H.264"],
    ["h265", "H.265"],
    ["av1", "AV1"],
    ["vp9", "VP9"],
    ["mjpeg", "MJPEG"],
  ])("codec %s is %s", (c, want) => expect(codecLabel(c)).toBe(want));

  test.each([
    ["nvenc", "NVIDIA NVENC"],
    ["qsv", "Intel Quick Sync"],
    ["amf", "AMD AMF"],
    ["videotoolbox", "VideoToolbox"],
    ["vaapi", "VA-API"],
    ["vulkan", "Vulkan"],
    ["mediafoundation", "Media Foundation"],
    ["rkmpp", "Rockchip MPP"],
    ["software", translate("sessionMenu.encSoftware")],
    ["NanoKVM-hw", "NanoKVM-hw"],
  ])("encoder %s is %s", (e, want) => expect(encoderLabel(e)).toBe(want));

  test("bit rates by mode", () => {
    expect(values(bitrateOptions("remote"))).toEqual([0, 2, 5, 10, 20, 50]);
    expect(values(bitrateOptions("game"))).toEqual([0, 5, 10, 20, 50, 80]);
    expect(bitrateOptions("game")[5].label).toBe(translate("sessionMenu.mbit", { n: 80 }));
  });

  test.each([
    [disp(0, 1920, 1080), "D0 · 1920×1080 · " + translate("session.screenMain")],
    [disp(1, 1280, 720), "D1 · 1280×720"],
    [disp(2, 1920, 1080, { virtual_screen: true }), "D2 · 1920×1080 · " + translate("session.screenVirtual")],
  ])("display title %#", (d, want) => expect(displayTitle(d)).toBe(want));
});

describe("status line", () => {
  const base = { hasVideo: true, width: 1920, height: 1080, fps: 60, mbps: 12.345, hostCodec: "H.264", hostEncoder: "vaapi" };
  test.each([
    ["full", base, "1920×1080 · 60 fps · 12.3 Mbit/s · H.264 · vaapi"],
    ["no host figures yet", { ...base, hostCodec: "", hostEncoder: "" }, "1920×1080 · 60 fps · 12.3 Mbit/s"],
    ["zero rate", { ...base, mbps: 0, hostEncoder: "" }, "1920×1080 · 60 fps · 0.0 Mbit/s · H.264"],
    ["no video, both known", { ...base, hasVideo: false }, "H.264 · vaapi"],
    ["no video, codec only", { ...base, hasVideo: false, hostEncoder: "" }, ""],
    ["no video, nothing", { ...base, hasVideo: false, hostCodec: "", hostEncoder: "" }, ""],
  ])("%s", (_n, input, want) => expect(statusLine(input)).toBe(want));
});
