// The display tab's rules: the frame rate choices, the encoder and codec
// choices against what this machine offers, the virtual display switch and
// the sound source list.

import { codecDecodable, encoderUsable, type LocalCaps } from "../stores/caps";
import { CODEC_OPTIONS, ENCODER_OPTIONS, encoderOptionsFor } from "../stores/options";
import { translate } from "../texts";

export const FPS_CHOICES: readonly number[] = [30, 60, 90, 120, 144, 165, 240];
export const FPS_MIN = 30;
export const FPS_MAX = 240;
export const CUSTOM_FPS = "custom";
export const BITRATE_MIN = 5;
export const BITRATE_MAX = 100;
export const BITRATE_STEP = 5;
export const AUDIO_SOURCES_POLL_MS = 10000;

// The select's value for a stored frame rate: a listed one, else custom.
export function fpsSelectValue(fps: number): string {
  return FPS_CHOICES.includes(fps) ? String(fps) : CUSTOM_FPS;
}

// A typed custom rate: the value to store (null for none) and what the input shows afterwards.
export function customFps(typed: string, stored: number): { store: number | null; show: number } {
  const text = typed.trim();
  const n = /^\d+$/.test(text) ? Number(text) : NaN;
  if (Number.isInteger(n) && n >= FPS_MIN && n <= FPS_MAX) return { store: n, show: n };
  return { store: null, show: stored };
}

export interface Choice {
  value: string;
  label: string;
  disabled: boolean;
}

// The platform's encoders; those the probe did not find are disabled but kept, so a
// stored one still shows as the current choice.
export function encoderChoices(platform: string, caps: LocalCaps | null): Choice[] {
  return encoderOptionsFor(platform).map((o) => {
    const label = o.value === "auto" ? translate("enc.auto") : o.value === "software" ? translate("enc.software") : o.label;
    const usable = encoderUsable(o.value, caps);
    return { value: o.value, label: usable ? label : `${label} — ${translate("settings.notAvailable")}`, disabled: !usable };
  });
}

// A stored encoder outside this platform's list (a value synchronised from another machine) still shows.
export function encoderChoicesWith(platform: string, caps: LocalCaps | null, stored: string): Choice[] {
  const list = encoderChoices(platform, caps);
  if (list.some((c) => c.value === stored)) return list;
  const known = ENCODER_OPTIONS.find((o) => o.value === stored);
  if (!known) return list;
  return [...list, { value: stored, label: `${known.label} — ${translate("settings.notAvailable")}`, disabled: true }];
}

// The note under the encoder select: what the probe found, or that it is still probing.
export function probedNote(caps: LocalCaps | null): string {
  if (!caps) return translate("settings.probingEncoders");
  const labels: string[] = [];
  for (const e of caps.encoders) {
    const label = ENCODER_OPTIONS.find((o) => o.value === e.id)?.label ?? e.id;
    if (!labels.includes(label)) labels.push(label);
  }
  const list = labels.length > 0 ? labels.join(", ") : translate("enc.software");
  return translate("settings.probedEncoders", { list });
}

export function codecChoices(caps: LocalCaps | null): Choice[] {
  return CODEC_OPTIONS.map((o) => ({
    value: o.value,
    label: o.value === "auto" ? translate("codec.auto") : o.label,
    disabled: !codecDecodable(o.value, caps),
  }));
}

// Absent counts as auto.
export function virtualDisplayOn(config: Record<string, unknown> | null): boolean {
  return (config?.virtual_display ?? "auto") !== "off";
}

export function virtualDisplayStored(on: boolean): "off" | "auto" {
  return on ? "auto" : "off";
}

export interface SourceChoice {
  value: string;
  label: string;
  missing?: boolean;
}

// Default first, then the sources, then a stored source that is not among them.
export function audioSourceChoices(sources: readonly string[], stored: string): SourceChoice[] {
  const out: SourceChoice[] = [{ value: "", label: translate("settings.audioInputDefault") }];
  for (const s of sources) out.push({ value: s, label: s });
  if (stored && !sources.includes(stored)) {
    out.push({ value: stored, label: `${stored} — ${translate("settings.audioInputMissing")}`, missing: true });
  }
  return out;
}

// The answered list, or the one on screen when the answer is equal (so nothing re-renders).
export function nextSources(shown: readonly string[], answer: unknown): readonly string[] {
  if (!Array.isArray(answer)) return shown;
  const next = answer.filter((s): s is string => typeof s === "string");
  if (next.length === shown.length && next.every((s, i) => s === shown[i])) return shown;
  return next;
}
