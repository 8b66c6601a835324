// The page's own settings, kept in local storage under "kestrune.ui.v1",
// partly synchronised through the account, and the controller preferences
// pushed to native code.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../native";
import { CODEC_OPTIONS, ENCODER_OPTIONS } from "./options";
import { savedSetting } from "./saved";
import { forgetUnsaved, readStored, storageKey } from "./storage";

// Every local-storage name of the page; the storage helper adds "kestrune.".
export const STORAGE_NAMES = {
  settings: "ui.v1",
  peers: "peers.v1",
  stream: "stream.v1",
  games: "games.v1",
  accountSeen: "account.seen.v1",
  onboarding: "onboarding.v1",
  theme: "theme.v1",
  updateLastCheck: "update.lastCheck",
  updateSeen: "update.seen",
} as const;

export type Quality = "auto" | "hq" | "fast";
export type Emulation = "auto" | "xbox" | "ds4";
export type Rumble = "off" | "weak" | "medium" | "strong";

export interface UiSettings {
  quality: Quality;
  bitrate: number;
  codec: string;
  encoder: string;
  hdr: boolean;
  tray: boolean;
  debug: boolean;
  framePacing: boolean;
  statsHud: boolean;
  sessionBarHidden: boolean;
  forwardControllers: boolean;
  controllerOrder: string[];
  controllerEmulation: Record<string, Emulation>;
  controllerRumble: Record<string, Rumble>;
  controllerDisabled: Record<string, boolean>;
  touchpadAsMouse: boolean;
  autoUpdate: boolean;
  hostClipboard: boolean;
}

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  quality: "auto",
  bitrate: 0,
  codec: "auto",
  encoder: "auto",
  hdr: false,
  tray: true,
  debug: false,
  framePacing: true,
  statsHud: false,
  sessionBarHidden: false,
  forwardControllers: true,
  controllerOrder: [],
  controllerEmulation: {},
  controllerRumble: {},
  controllerDisabled: {},
  touchpadAsMouse: true,
  autoUpdate: false,
  hostClipboard: true,
});

// Kept on this device only: never sent to or taken from the account.
export const DEVICE_ONLY_KEYS = [
  "encoder",
  "tray",
  "controllerOrder",
  "controllerEmulation",
  "controllerRumble",
  "controllerDisabled",
] as const satisfies readonly (keyof UiSettings)[];

type DeviceOnly = (typeof DEVICE_ONLY_KEYS)[number];
export type SyncedSettings = Omit<UiSettings, DeviceOnly>;

const oneOf = (values: readonly string[]) => (v: unknown) => values.includes(v as string);
const mapOf = (check: (v: unknown) => boolean) => (v: unknown) => Object.values(v as object).every(check);
const isBool = (v: unknown) => typeof v === "boolean";

const CHECKS: Partial<Record<keyof UiSettings, (v: unknown) => boolean>> = {
  quality: oneOf(["auto", "hq", "fast"]),
  bitrate: (v) => Number.isFinite(v) && (v as number) >= 0 && (v as number) <= 100,
  codec: oneOf(CODEC_OPTIONS.map((o) => o.value)),
  encoder: oneOf(ENCODER_OPTIONS.map((o) => o.value)),
  controllerOrder: (v) => (v as unknown[]).every((x) => typeof x === "string"),
  controllerEmulation: mapOf(oneOf(["auto", "xbox", "ds4"])),
  controllerRumble: mapOf(oneOf(["off", "weak", "medium", "strong"])),
  controllerDisabled: mapOf(isBool),
};

function kind(v: unknown): string {
  return Array.isArray(v) ? "array" : typeof v;
}

// A value is taken only when present, of the default's type and passing its check.
export function validSetting<K extends keyof UiSettings>(key: K, value: unknown): value is UiSettings[K] {
  if (value === null || value === undefined) return false;
  if (!(key in DEFAULT_SETTINGS)) return false;
  if (kind(value) !== kind(DEFAULT_SETTINGS[key])) return false;
  return CHECKS[key]?.(value) ?? true;
}

function copyDefaults(): UiSettings {
  return structuredClone(DEFAULT_SETTINGS) as UiSettings;
}

// Valid members of `source` over `base`, for the given keys only.
function merge(base: UiSettings, source: unknown, keys: readonly (keyof UiSettings)[]): UiSettings {
  const next = { ...base };
  if (source === null || typeof source !== "object" || Array.isArray(source)) return next;
  const src = source as Record<string, unknown>;
  for (const key of keys) {
    if (!Object.hasOwn(src, key)) continue;
    const v = src[key];
    if (validSetting(key, v)) (next as Record<string, unknown>)[key] = structuredClone(v);
  }
  return next;
}

const ALL_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof UiSettings)[];
const SYNCED_KEYS = ALL_KEYS.filter((k) => !(DEVICE_ONLY_KEYS as readonly string[]).includes(k));

export function loadSettings(): UiSettings {
  const text = readStored(STORAGE_NAMES.settings);
  if (text === null) return copyDefaults();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return copyDefaults();
  }
  if (parsed && typeof parsed === "object" && (parsed as Record<string, unknown>).encoder === "quicksync") {
    (parsed as Record<string, unknown>).encoder = "qsv";
  }
  return merge(copyDefaults(), parsed, ALL_KEYS);
}

type Listener = (settings: UiSettings) => void;

const state = writable<UiSettings>(loadSettings());
const listeners = new Set<Listener>();

function notifyListeners() {
  const now = get(state);
  for (const l of [...listeners]) l(now);
}

function saveNow(notify: boolean): boolean {
  return savedSetting.save(STORAGE_NAMES.settings, get(state), true, notify ? notifyListeners : undefined);
}

export const uiSettings: Readable<UiSettings> & {
  current(): UiSettings;
  set<K extends keyof UiSettings>(key: K, value: UiSettings[K]): boolean;
  save(): boolean;
  onChange(listener: Listener): () => void;
  reload(): void;
} = {
  subscribe: state.subscribe,
  current: () => get(state),
  // A change made by the user: checked, kept, saved and told to the listeners.
  // An invalid value changes nothing and counts as a failed change.
  set(key, value) {
    if (!validSetting(key, value)) return false;
    state.update((s) => ({ ...s, [key]: structuredClone(value) }));
    return saveNow(true);
  },
  save: () => saveNow(true),
  onChange(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  reload() {
    state.set(loadSettings());
  },
};

export function syncedSettings(settings: UiSettings = get(state)): SyncedSettings {
  const out: Record<string, unknown> = {};
  for (const key of SYNCED_KEYS) out[key] = structuredClone(settings[key]);
  return out as unknown as SyncedSettings;
}

// Settings received from the account: checked, kept and saved, but not
// told to the listeners (that would send them straight back).
export function applyReceived(received: unknown): boolean {
  state.set(merge(get(state), received, SYNCED_KEYS));
  return saveNow(false);
}

if (typeof window !== "undefined") {
  window.addEventListener("storage", (e) => {
    if (e.key !== storageKey(STORAGE_NAMES.settings)) return;
    forgetUnsaved(STORAGE_NAMES.settings);
    uiSettings.reload();
    notifyListeners();
  });
}

// ---- controller preferences to native code ----

// One command's sends: a value equal to the one in flight or the last sent
// is dropped, and only the newest waiting value is kept.
export function pushQueue<T>(send: (value: T) => Promise<unknown>): (value: T) => void {
  let inFlight: string | null = null;
  let lastSent: string | null = null;
  let waiting: { key: string; value: T } | null = null;

  const start = (key: string, value: T) => {
    inFlight = key;
    let ok = true;
    Promise.resolve()
      .then(() => send(value))
      .catch(() => {
        ok = false;
      })
      .finally(() => {
        // A failed send is not a sent value: the same value may be tried again.
        lastSent = ok ? key : null;
        inFlight = null;
        const next = waiting;
        waiting = null;
        if (next && next.key !== lastSent) start(next.key, next.value);
      });
  };

  return (value: T) => {
    const key = JSON.stringify(value);
    if (inFlight !== null) {
      waiting = key === inFlight ? null : { key, value };
      return;
    }
    if (key === lastSent) return;
    start(key, value);
  };
}

const pushOrder = pushQueue((order: string[]) => nativeApi.setControllerOrder(order));
const pushEmulation = pushQueue((map: Record<string, Emulation>) => nativeApi.setControllerEmulation(map));
const pushRumble = pushQueue((map: Record<string, Rumble>) => nativeApi.setControllerRumble(map));
const pushDisabled = pushQueue((uuids: string[]) => nativeApi.setDisabledControllers(uuids));

export function pushControllerPrefs(settings: UiSettings = get(state)): void {
  pushOrder(settings.controllerOrder);
  pushEmulation(settings.controllerEmulation);
  pushRumble(settings.controllerRumble);
  pushDisabled(Object.keys(settings.controllerDisabled));
}
