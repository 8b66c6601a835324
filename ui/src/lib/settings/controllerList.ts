// The controllers tab's list: asks native code for the game controllers,
// sorts them by the stored order, keeps that order complete and changes the
// per-controller preferences, saving and pushing them.

import { writable, type Readable } from "svelte/store";
import type { Emulation, Rumble, UiSettings } from "../stores/settings";

export const CONTROLLERS_POLL_MS = 2000;

export interface Pad {
  uuid: string;
  index: number;
  name: string;
  label: string;
  connected: boolean;
  battery?: number;
}

export interface ControllerListState {
  pads: Pad[];
  // The native refusal when this build has no controller support; "" otherwise.
  unavailable: string;
}

type OrderKeys = "controllerOrder" | "controllerEmulation" | "controllerRumble" | "controllerDisabled";

export interface ControllerListDeps {
  list: () => Promise<unknown>;
  settings: () => UiSettings;
  set: <K extends OrderKeys>(key: K, value: UiSettings[K]) => boolean;
  push: () => void;
  intervalMs?: number;
}

export const NOT_AVAILABLE_TEXT = "not available in this build";

function asPads(answer: unknown): Pad[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((p) => p !== null && typeof p === "object" && typeof (p as Pad).uuid === "string" && (p as Pad).uuid !== "")
    .map((p) => {
      const r = p as Record<string, unknown>;
      const pad: Pad = {
        uuid: r.uuid as string,
        index: typeof r.index === "number" ? r.index : 0,
        name: typeof r.name === "string" ? r.name : "",
        label: typeof r.label === "string" ? r.label : "",
        connected: r.connected === true,
      };
      if (typeof r.battery === "number" && Number.isFinite(r.battery)) pad.battery = r.battery;
      return pad;
    });
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return "";
}

// By the first place of each uuid in the order; those not in it after all ordered ones, as listed.
export function sortPads(pads: readonly Pad[], order: readonly string[]): Pad[] {
  const rank = (p: Pad) => {
    const i = order.indexOf(p.uuid);
    return i < 0 ? order.length : i;
  };
  return pads
    .map((p, i) => ({ p, i }))
    .sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i)
    .map((x) => x.p);
}

// The order with the given uuids appended where missing; the same array when none was.
export function appendMissing(order: readonly string[], uuids: readonly string[]): readonly string[] {
  const missing = uuids.filter((u, i) => !order.includes(u) && uuids.indexOf(u) === i);
  return missing.length === 0 ? order : [...order, ...missing];
}

export class ControllerList implements Readable<ControllerListState> {
  private readonly state = writable<ControllerListState>({ pads: [], unavailable: "" });
  private raw: Pad[] = [];
  private rawKey = "[]";
  private busy = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private running = false;
  private stopped = false;

  constructor(private readonly deps: ControllerListDeps) {}

  subscribe = (run: (s: ControllerListState) => void) => this.state.subscribe(run);

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.refresh();
    this.timer = setInterval(() => void this.refresh(), this.deps.intervalMs ?? CONTROLLERS_POLL_MS);
  }

  stop(): void {
    this.running = false;
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  // One call at a time: a tick while one runs is skipped.
  async refresh(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      let pads: Pad[] = [];
      let unavailable = "";
      try {
        pads = asPads(await this.deps.list());
      } catch (err) {
        const text = errorText(err);
        if (text === NOT_AVAILABLE_TEXT) unavailable = text;
      }
      // An answer that comes after the tab closed is dropped.
      if (this.stopped) return;
      this.take(pads, unavailable);
    } finally {
      this.busy = false;
    }
  }

  private take(pads: Pad[], unavailable: string): void {
    const key = JSON.stringify(pads);
    const changed = key !== this.rawKey;
    this.raw = pads;
    this.rawKey = key;
    if (changed) {
      const order = this.deps.settings().controllerOrder;
      const next = appendMissing(order, pads.filter((p) => p.connected).map((p) => p.uuid));
      if (next !== order) this.save("controllerOrder", [...next]);
    }
    this.publish(unavailable);
  }

  private publish(unavailable?: string): void {
    this.state.update((s) => ({
      pads: sortPads(this.raw, this.deps.settings().controllerOrder),
      unavailable: unavailable ?? s.unavailable,
    }));
  }

  private save<K extends OrderKeys>(key: K, value: UiSettings[K]): void {
    if (this.deps.set(key, value)) this.deps.push();
    this.publish();
  }

  move(uuid: string, direction: -1 | 1): void {
    const order = this.deps.settings().controllerOrder;
    const full = appendMissing(order, this.raw.map((p) => p.uuid));
    const listed = sortPads(this.raw, full);
    const at = listed.findIndex((p) => p.uuid === uuid);
    const neighbour = at < 0 ? undefined : listed[at + direction];
    if (!neighbour) {
      if (full !== order) this.save("controllerOrder", [...full]);
      return;
    }
    const next = [...full];
    const i = next.indexOf(uuid);
    const j = next.indexOf(neighbour.uuid);
    [next[i], next[j]] = [next[j], next[i]];
    this.save("controllerOrder", next);
  }

  setEnabled(uuid: string, enabled: boolean): void {
    const disabled = { ...this.deps.settings().controllerDisabled };
    if (enabled) delete disabled[uuid];
    else disabled[uuid] = true;
    this.save("controllerDisabled", disabled);
  }

  setEmulation(uuid: string, emulation: Emulation): void {
    this.save("controllerEmulation", { ...this.deps.settings().controllerEmulation, [uuid]: emulation });
  }

  setRumble(uuid: string, rumble: Rumble): void {
    this.save("controllerRumble", { ...this.deps.settings().controllerRumble, [uuid]: rumble });
  }
}

export function emulationOf(settings: UiSettings, uuid: string): Emulation {
  return settings.controllerEmulation[uuid] ?? "auto";
}

export function rumbleOf(settings: UiSettings, uuid: string): Rumble {
  return settings.controllerRumble[uuid] ?? "medium";
}

export function enabledOf(settings: UiSettings, uuid: string): boolean {
  return settings.controllerDisabled[uuid] !== true;
}

// The rumble test needs a connected pad whose rumble is not off.
export function canTestRumble(pad: Pad, settings: UiSettings): boolean {
  return pad.connected && rumbleOf(settings, pad.uuid) !== "off";
}
