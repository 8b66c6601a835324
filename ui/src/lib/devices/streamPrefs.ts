// The user's preferred stream size, rate and bitrate, kept in local storage.
// An older page kept them as the `host` member of "games.v1"; they move over once.

import { writable, type Readable } from "svelte/store";
import { STORAGE_NAMES } from "../stores/settings";
import { readStored, removeStored, writeStored } from "../stores/storage";

export const STREAM_STORAGE_NAME = STORAGE_NAMES.stream;
export const OLD_GAMES_STORAGE_NAME = STORAGE_NAMES.games;

export const RESOLUTIONS = ["1080p", "1440p", "4K"] as const;
export type Resolution = (typeof RESOLUTIONS)[number];
export type StreamPrefsValue = { resolution: Resolution; fps: number; bitrate: number };

export const DEFAULT_STREAM_PREFS: Readonly<StreamPrefsValue> = Object.freeze({ resolution: "1440p", fps: 60, bitrate: 40 });

const CHECKS: { [K in keyof StreamPrefsValue]: (v: unknown) => boolean } = {
  resolution: (v) => RESOLUTIONS.includes(v as Resolution),
  fps: (v) => Number.isInteger(v) && (v as number) >= 30 && (v as number) <= 240,
  bitrate: (v) => typeof v === "number" && Number.isFinite(v) && v >= 5 && v <= 100,
};

// Each field on its own: an invalid one takes its default, the others stay.
export function readStreamPrefs(raw: unknown): StreamPrefsValue {
  const out = { ...DEFAULT_STREAM_PREFS };
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return out;
  const r = raw as Record<string, unknown>;
  for (const k of Object.keys(CHECKS) as (keyof StreamPrefsValue)[]) {
    if (CHECKS[k](r[k])) (out as Record<string, unknown>)[k] = r[k];
  }
  return out;
}

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function loadStreamPrefs(): StreamPrefsValue {
  const text = readStored(STREAM_STORAGE_NAME);
  if (text !== null) return readStreamPrefs(parse(text));
  const old = readStored(OLD_GAMES_STORAGE_NAME);
  if (old === null) return { ...DEFAULT_STREAM_PREFS };
  const host = (parse(old) as { host?: unknown } | null)?.host;
  const prefs = readStreamPrefs(host);
  // The old key goes only once its value is safely under the new one.
  if (writeStored(STREAM_STORAGE_NAME, JSON.stringify(prefs)).ok) removeStored(OLD_GAMES_STORAGE_NAME);
  return prefs;
}

export class StreamPrefs implements Readable<StreamPrefsValue> {
  private readonly state = writable<StreamPrefsValue>(loadStreamPrefs());
  private value: StreamPrefsValue = DEFAULT_STREAM_PREFS;

  constructor() {
    this.state.subscribe((v) => (this.value = v));
  }

  subscribe = (run: (prefs: StreamPrefsValue) => void) => this.state.subscribe(run);

  current(): StreamPrefsValue {
    return { ...this.value };
  }

  // Sets the valid fields given; answers whether every given field was valid.
  set(change: Partial<StreamPrefsValue>): boolean {
    const next = { ...this.value };
    let ok = true;
    for (const [k, v] of Object.entries(change) as [keyof StreamPrefsValue, unknown][]) {
      if (!(k in CHECKS) || !CHECKS[k](v)) {
        ok = false;
        continue;
      }
      (next as Record<string, unknown>)[k] = v;
    }
    this.state.set(next);
    writeStored(STREAM_STORAGE_NAME, JSON.stringify(next));
    return ok;
  }
}
