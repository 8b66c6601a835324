// What this machine's native side can encode and decode, and its platform.

import { writable, get, type Readable } from "svelte/store";
import { currentPlatform, supportsFeature, type Platform } from "../native/platform";
import { listenEvent, nativeApi } from "../native";

export type { Platform };

const PLATFORMS: readonly string[] = ["macos", "windows", "linux"];

export interface EncoderCap {
  id: string;
  backend?: string;
  codecs?: string[];
  [more: string]: unknown;
}

export interface DecoderCap {
  codec: string;
  ok: boolean;
  [more: string]: unknown;
}

export interface LocalCaps {
  platform: string;
  encoders: EncoderCap[];
  decoders: DecoderCap[];
  [more: string]: unknown;
}

const report = writable<LocalCaps | null>(null);
export const localCaps: Readable<LocalCaps | null> = { subscribe: report.subscribe };

function isCaps(v: unknown): v is LocalCaps {
  if (v === null || typeof v !== "object") return false;
  const c = v as Record<string, unknown>;
  return typeof c.platform === "string" && Array.isArray(c.encoders) && Array.isArray(c.decoders);
}

let started = false;
let starts = 0;

// Once per page: the event wins over the command's answer whenever it comes first.
export function startCaps(): void {
  if (started) return;
  started = true;
  const generation = ++starts;
  let heard = false;
  listenEvent("local-caps", (payload) => {
    if (!isCaps(payload) || generation !== starts) return;
    heard = true;
    report.set(payload);
  }).catch(() => undefined);
  Promise.resolve(nativeApi.localCaps()).then(
    (answer) => {
      if (!heard && generation === starts && isCaps(answer)) report.set(answer);
    },
    () => undefined,
  );
}

export function platform(caps: LocalCaps | null = get(report)): Platform {
  if (caps && PLATFORMS.includes(caps.platform)) return caps.platform as Platform;
  return currentPlatform();
}

export function supports(feature: string, caps: LocalCaps | null = get(report)): boolean {
  return supportsFeature(feature, platform(caps));
}

export function encoderUsable(id: string, caps: LocalCaps | null = get(report)): boolean {
  if (id === "auto" || id === "software") return true;
  if (!caps) return true;
  return caps.encoders.some((e) => e.id === id);
}

export function codecDecodable(codec: string, caps: LocalCaps | null = get(report)): boolean {
  if (codec === "auto") return true;
  if (!caps) return true;
  return caps.decoders.some((d) => d.codec === codec && d.ok === true);
}

// For the tests: a fresh page.
// Answers to a start before the reset are dropped.
export function resetCaps(): void {
  started = false;
  starts++;
  report.set(null);
}
