// The codec and encoder choices the settings and stream controls offer.

import type { Platform } from "./caps";

export interface Option {
  value: string;
  label: string;
}

export const CODEC_OPTIONS: readonly Option[] = [
  { value: "auto", label: "Auto" },
  { value: "h264", label: "H.264" },
  { value: "h265", label: "H.265" },
  { value: "av1", label: "AV1" },
];

export const ENCODER_OPTIONS: readonly Option[] = [
  { value: "auto", label: "Auto (best hardware)" },
  { value: "nvenc", label: "NVIDIA NVENC" },
  { value: "qsv", label: "Intel QuickSync" },
  { value: "amf", label: "AMD AMF" },
  { value: "videotoolbox", label: "Apple VideoToolbox" },
  { value: "vaapi", label: "VA-API (Linux)" },
  { value: "rkmpp", label: "Rockchip MPP" },
  { value: "software", label: "Software (CPU)" },
];

export const ENCODERS_BY_PLATFORM: Readonly<Record<Platform, readonly string[]>> = {
  windows: ["auto", "nvenc", "amf", "qsv", "software"],
  macos: ["auto", "videotoolbox", "software"],
  linux: ["auto", "nvenc", "vaapi", "qsv", "rkmpp", "software"],
};

// Unknown platforms get the Linux list.
export function encoderOptionsFor(platform: string): Option[] {
  const ids = ENCODERS_BY_PLATFORM[platform as Platform] ?? ENCODERS_BY_PLATFORM.linux;
  return ids.map((id) => ENCODER_OPTIONS.find((o) => o.value === id)!);
}
