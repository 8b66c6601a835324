// Which desktop platform the page serves, and the features bound to one.

export type Platform = "macos" | "windows" | "linux";

const PLATFORMS: readonly string[] = ["macos", "windows", "linux"];

export function currentPlatform(
  search: string = typeof location === "undefined" ? "" : location.search,
  userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent,
): Platform {
  const asked = new URLSearchParams(search).get("platform");
  if (asked !== null && PLATFORMS.includes(asked)) return asked as Platform;
  if (/macintosh|mac os x|darwin/i.test(userAgent)) return "macos";
  if (/windows|win32|win64/i.test(userAgent)) return "windows";
  return "linux";
}

const FEATURES: Record<string, readonly Platform[]> = {
  nativePlayer: ["windows", "linux"],
  framePacing: ["linux"],
  hdr: ["windows", "linux"],
  virtualDisplay: ["macos", "linux"],
  audioInput: ["windows", "linux"],
  uiHwaccel: ["linux"],
  requestAdmin: ["windows"],
};

export function supportsFeature(feature: string, platform: string): boolean {
  return Object.prototype.hasOwnProperty.call(FEATURES, feature) && FEATURES[feature].includes(platform as Platform);
}

// The shell's drag-and-drop points are in physical pixels on Windows only.
export function toCssPoint<P extends { x: number; y: number }>(point: P, platform: string, ratio: number): P {
  if (platform === "windows" && ratio > 0) return { ...point, x: point.x / ratio, y: point.y / ratio };
  return point;
}
