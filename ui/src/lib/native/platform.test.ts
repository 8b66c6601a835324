import { describe, expect, it } from "vitest";
import { currentPlatform, supportsFeature, toCssPoint } from "./platform";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
const WIN = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

describe("currentPlatform", () => {
  it.each([
    ["", LINUX, "linux"],
    ["", MAC, "macos"],
    ["", WIN, "windows"],
    ["", "something DARWIN something", "macos"],
    ["", "agent on win32", "windows"],
    ["", "", "linux"],
    ["?platform=windows", LINUX, "windows"],
    ["?platform=macos", WIN, "macos"],
    ["?platform=linux", MAC, "linux"],
    ["?platform=Windows", LINUX, "linux"],
    ["?platform=ios", MAC, "macos"],
    ["?token=abc&platform=windows", LINUX, "windows"],
  ])("%s %s → %s", (search, ua, want) => {
    expect(currentPlatform(search, ua)).toBe(want);
  });
});

describe("supportsFeature", () => {
  const table: Record<string, string[]> = {
    nativePlayer: ["windows", "linux"],
    framePacing: ["linux"],
    hdr: ["windows", "linux"],
    virtualDisplay: ["macos", "linux"],
    audioInput: ["windows", "linux"],
    uiHwaccel: ["linux"],
    requestAdmin: ["windows"],
  };
  const cases = Object.entries(table).flatMap(([feature, yes]) =>
    ["macos", "windows", "linux"].map((p) => [feature, p, yes.includes(p)] as [string, string, boolean]),
  );
  it.each(cases)("%s on %s: %s", (feature, platform, want) => {
    expect(supportsFeature(feature, platform)).toBe(want);
  });
  it.each([["toString", "linux"], ["nothing", "linux"], ["hdr", "android"]])("%s on %s is not supported", (f, p) => {
    expect(supportsFeature(f, p)).toBe(false);
  });
});

describe("toCssPoint", () => {
  it.each([
    [{ x: 300, y: 150 }, "windows", 1.5, { x: 200, y: 100 }],
    [{ x: 300, y: 150 }, "windows", 0, { x: 300, y: 150 }],
    [{ x: 300, y: 150 }, "windows", -2, { x: 300, y: 150 }],
    [{ x: 300, y: 150 }, "linux", 2, { x: 300, y: 150 }],
    [{ x: 300, y: 150 }, "macos", 2, { x: 300, y: 150 }],
  ])("%j on %s at %s", (point, platform, ratio, want) => {
    expect(toCssPoint(point, platform, ratio)).toEqual(want);
  });
});
