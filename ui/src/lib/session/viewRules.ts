// The session view's decisions that depend on nothing but their inputs: the
// window size for a stream, the overlay's case, the native viewer's banner
// and the rectangle handed to the native viewer.

import { translate } from "../texts";

export type WindowSizeInput = {
  innerWidth: number;
  innerHeight: number;
  screenHeight: number; // the screen element's height
  availHeight: number; // the screen's available height; 0 when unknown
  w: number;
  h: number;
  fullscreen: boolean;
  maximised: boolean;
};

export const WINDOW_CAP_SHARE = 0.92;
export const WINDOW_CAP_FALLBACK = 1080;

// The window's logical size that shows the stream at the window's width
// without bars, capped to most of the screen; null when the window must stay.
export function streamWindowSize(i: WindowSizeInput): { width: number; height: number } | null {
  if (i.fullscreen || i.maximised || !(i.w > 0) || !(i.h > 0)) return null;
  const chrome = Math.max(0, i.innerHeight - i.screenHeight);
  let width = i.innerWidth;
  let height = Math.round(chrome + (width * i.h) / i.w);
  const cap = Math.round(WINDOW_CAP_SHARE * (i.availHeight > 0 ? i.availHeight : WINDOW_CAP_FALLBACK));
  if (height > cap) {
    height = cap;
    width = Math.round(((height - chrome) * i.w) / i.h);
  }
  return { width, height };
}

// Remembers the stream's orientation: true on the first size and whenever
// it turns (landscape is w >= h).
export function orientationTrigger(): (w: number, h: number) => boolean {
  let last: boolean | null = null;
  return (w, h) => {
    const landscape = w >= h;
    const changed = last !== landscape;
    last = landscape;
    return changed;
  };
}

export type OverlayInput = {
  embedded: boolean;
  noScreen: boolean;
  stalled: boolean;
  hasVideo: boolean;
  videoErr: string;
  native: boolean;
  viewOnly: boolean;
};

// The host's word, as it is shown.
export const VIEW_ONLY_TEXT = "The host allows viewing only.";

export type OverlayCase = "noScreen" | "stalled" | "videoError" | "waiting" | "native" | "control" | "viewOnly";

// The first case that applies.
export function overlayCase(i: OverlayInput): OverlayCase {
  if (i.noScreen && !i.embedded) return "noScreen";
  if (i.stalled && !i.embedded) return "stalled";
  if (!i.hasVideo && i.videoErr !== "" && !i.embedded) return "videoError";
  if (!i.hasVideo && !i.embedded) return "waiting";
  if (i.native && !i.embedded) return "native";
  if (!i.viewOnly) return "control";
  return "viewOnly";
}

// The text the native viewer shows over its picture; empty shows none.
export function bannerText(m: { videoErr: string; stalled: boolean; mbps: number }): string {
  if (m.videoErr !== "") return m.videoErr;
  if (m.stalled) return translate(m.mbps > 0 ? "session.noDecode" : "session.streamStopped");
  return "";
}

export type ViewRect = { x: number; y: number; w: number; h: number };
export const ZERO_RECT: ViewRect = { x: 0, y: 0, w: 0, h: 0 };

// Whole CSS pixels: the native window cannot sit between two.
export function roundedRect(r: { left: number; top: number; width: number; height: number }): ViewRect {
  return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
}

// The keys that end control, as the overlay names them.
export function releaseKeys(platform: string, immersive: boolean): string {
  if (platform === "macos") return immersive ? "⌘ + ⇧ + I" : "⌘ + ⌥ + Z";
  return "Ctrl + Shift + F12";
}

// A KVM host says so, or its encoder does.
export function isKvmHost(features: readonly string[], encoders: readonly string[]): boolean {
  return features.includes("kvm") || encoders.some((e) => typeof e === "string" && e.startsWith("NanoKVM"));
}
