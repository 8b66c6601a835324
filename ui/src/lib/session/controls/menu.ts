// What the session menu and the status line show, from their inputs alone.

import { translate } from "../../texts";

export type HostDisplay = {
  idx: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
  virtual_screen: boolean;
};

export type Option<T> = { value: T; label: string; title?: string };

const CODECS: Record<string, string> = { h264: "H.264", h265: "H.265", av1: "AV1" };

const ENCODERS: Record<string, string> = {
  nvenc: "NVIDIA NVENC",
  qsv: "Intel Quick Sync",
  amf: "AMD AMF",
  videotoolbox: "VideoToolbox",
  vaapi: "VA-API",
  vulkan: "Vulkan",
  mediafoundation: "Media Foundation",
  rkmpp: "Rockchip MPP",
};

export function codecLabel(codec: string): string {
  return CODECS[codec] ?? codec.toUpperCase();
}

export function encoderLabel(encoder: string): string {
  if (encoder === "software") return translate("sessionMenu.encSoftware");
  return ENCODERS[encoder] ?? encoder;
}

// The display being streamed, or null when its shape is not known.
export function streamedDisplay(displays: readonly HostDisplay[], index: number): HostDisplay | null {
  const d = displays.find((x) => x.idx === index) ?? displays.find((x) => x.primary);
  if (!d || d.virtual_screen || !(d.width > 0) || !(d.height > 0)) return null;
  return d;
}

const HEIGHTS = [720, 1080, 1440, 2160];

export function resolutionOptions(displays: readonly HostDisplay[], index: number): Option<string>[] {
  const d = streamedDisplay(displays, index);
  const aspect = d ? d.width / d.height : 16 / 9;
  const maxH = d ? d.height : 1440;
  const out: Option<string>[] = [{ value: "auto", label: translate("sessionMenu.auto") }];
  for (const h of HEIGHTS) {
    if (h > maxH) continue;
    const w = Math.max(2, Math.round((h * aspect) / 2) * 2);
    out.push({ value: `${w}x${h}`, label: h === 2160 ? "4K" : `${h}p`, title: `${w}×${h}` });
  }
  return out;
}

export function bitrateOptions(mode: string): Option<number>[] {
  const steps = mode === "game" ? [5, 10, 20, 50, 80] : [2, 5, 10, 20, 50];
  return [
    { value: 0, label: translate("sessionMenu.auto") },
    ...steps.map((n) => ({ value: n, label: translate("sessionMenu.mbit", { n }) })),
  ];
}

export const FPS_OPTIONS: readonly string[] = ["auto", "30", "60", "120"];

export type StatusInput = {
  hasVideo: boolean;
  width: number;
  height: number;
  fps: number;
  mbps: number;
  hostCodec: string;
  hostEncoder: string;
};

export function statusLine(s: StatusInput): string {
  if (!s.hasVideo) return s.hostCodec && s.hostEncoder ? `${s.hostCodec} · ${s.hostEncoder}` : "";
  const parts = [`${s.width}×${s.height}`, `${s.fps} fps`, `${s.mbps.toFixed(1)} Mbit/s`];
  if (s.hostCodec) parts.push(s.hostCodec);
  if (s.hostEncoder) parts.push(s.hostEncoder);
  return parts.join(" · ");
}

// The title of a display button of the bar.
export function displayTitle(d: HostDisplay): string {
  const base = `${d.name} · ${d.width}×${d.height}`;
  if (d.virtual_screen) return `${base} · ${translate("session.screenVirtual")}`;
  if (d.primary) return `${base} · ${translate("session.screenMain")}`;
  return base;
}
