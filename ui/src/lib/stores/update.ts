// Update checks, downloads and installs, and their schedule.

import { derived, get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../native";
import { checkForUpdate, restartProcess, timedOut, type UpdateHandle } from "../shell/updater";
import { uiSettings, STORAGE_NAMES } from "./settings";
import { readStored, writeStored } from "./storage";

export const CHECK_TIMEOUT_MS = 15_000;
export const INTERVAL_MS = 21_600_000;
export const FIRST_DELAY_MS = 3_000;
export const TICK_MS = 900_000;

export const CHECK_SKIPPED = "[updater] check skipped:";
export const DOWNLOAD_FAILED = "[updater] download failed:";
export const INSTALL_FAILED = "[updater] install failed:";
export const SKIPPED = "[updater] skipped:";
export const NO_SELF_UPDATE =
  "[updater] skipped: self-update unavailable (running without $APPIMAGE — launch the AppImage with FUSE to enable updates)";
export const SESSION_DURING_CHECK = "[updater] skipped: a session started during the update check";
export const DEFER_INSTALL = "[updater] update downloaded but a session is live — deferring installation";

export type Phase = "idle" | "downloading" | "ready" | "installing" | "restarting" | "error";
export type CheckResult = "none" | "upToDate" | "available" | "error";
export type BusyProbe = () => boolean;

export interface UpdateState {
  available: boolean;
  from: string;
  to: string;
  notes: string;
  installable: boolean;
  phase: Phase;
  received: number;
  total: number;
  error: string;
  open: boolean;
  checking: boolean;
  lastCheck: number;
  lastResult: CheckResult;
  seen: string;
}

function storedNumber(name: string): number {
  const n = Number(readStored(name));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function initial(): UpdateState {
  return {
    available: false,
    from: "",
    to: "",
    notes: "",
    installable: true,
    phase: "idle",
    received: 0,
    total: 0,
    error: "",
    open: false,
    checking: false,
    lastCheck: storedNumber(STORAGE_NAMES.updateLastCheck),
    lastResult: "none",
    seen: readStored(STORAGE_NAMES.updateSeen) ?? "",
  };
}

const state = writable<UpdateState>(initial());
let held: UpdateHandle | null = null;
let busyProbe: BusyProbe = () => false;

const patch = (p: Partial<UpdateState>) => state.update((s) => ({ ...s, ...p }));
const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export const updateState: Readable<UpdateState> = { subscribe: state.subscribe };

export function progressPct(s: UpdateState): number {
  if (!s.total) return 0;
  return Math.min(100, Math.round((s.received / s.total) * 100));
}
export const progress = derived(state, progressPct);

export function isUnseen(s: UpdateState): boolean {
  return s.available && s.to !== "" && s.to !== s.seen;
}
export const unseen = derived(state, isUnseen);

// A failed question means yes: only a plain "no" turns the updater off.
async function selfUpdatePossible(): Promise<boolean> {
  try {
    return (await nativeApi.selfUpdatePossible()) !== false;
  } catch {
    return true;
  }
}

function dropHandle() {
  held?.release();
  held = null;
}

export async function check(isBusy: BusyProbe = busyProbe): Promise<CheckResult | null> {
  const s = get(state);
  if (s.checking || (s.phase !== "idle" && s.phase !== "error")) return null;
  patch({ checking: true });
  let result: CheckResult = "error";
  let fetchNow = false;
  try {
    const found = await checkForUpdate(CHECK_TIMEOUT_MS);
    if (!found) {
      result = "upToDate";
      dropHandle();
      patch({ available: false });
    } else {
      result = "available";
      if (held && held.version === found.version) {
        found.release();
      } else {
        dropHandle();
        held = found;
        const installable = await selfUpdatePossible();
        patch({ from: found.currentVersion, to: found.version, notes: found.notes, installable, available: true });
      }
      fetchNow = uiSettings.current().autoUpdate && get(state).installable && !isBusy();
    }
  } catch (err) {
    console.warn(CHECK_SKIPPED, err);
  } finally {
    const done: Partial<UpdateState> = { checking: false, lastResult: result };
    if (result !== "error") {
      done.lastCheck = Date.now();
      writeStored(STORAGE_NAMES.updateLastCheck, String(done.lastCheck));
    }
    patch(done);
  }
  if (fetchNow) await download(isBusy, { restart: true });
  return result;
}

export async function download(isBusy: BusyProbe = busyProbe, opts: { restart?: boolean } = {}): Promise<boolean> {
  const s = get(state);
  if (!held || !s.installable || (s.phase !== "idle" && s.phase !== "error")) return false;
  const h = held;
  patch({ phase: "downloading", received: 0, total: 0, error: "" });
  try {
    await h.download((e) => {
      if (e.event === "Started") patch({ total: e.data?.contentLength ?? 0 });
      else if (e.event === "Progress") state.update((x) => ({ ...x, received: x.received + (e.data?.chunkLength ?? 0) }));
      else if (e.event === "Finished") state.update((x) => ({ ...x, received: x.total }));
    });
    patch({ phase: "ready" });
  } catch (err) {
    patch({ phase: "error", error: message(err) });
    console.warn(DOWNLOAD_FAILED, err);
    return false;
  }
  if (opts.restart && !isBusy()) await install();
  return true;
}

export async function install(): Promise<boolean> {
  if (!held || get(state).phase !== "ready") return false;
  patch({ phase: "installing" });
  try {
    await held.install();
    patch({ phase: "restarting" });
    await restartProcess();
    return true;
  } catch (err) {
    patch({ phase: "error", error: message(err) });
    console.warn(INSTALL_FAILED, err);
    return false;
  }
}

export interface ScheduleOptions {
  intervalMs?: number;
  isBusy?: BusyProbe;
  firstDelayMs?: number;
  tickMs?: number;
}

export function schedule(opts: ScheduleOptions = {}): () => void {
  const intervalMs = opts.intervalMs ?? INTERVAL_MS;
  const firstDelayMs = opts.firstDelayMs ?? FIRST_DELAY_MS;
  const tickMs = opts.tickMs ?? TICK_MS;
  if (opts.isBusy) busyProbe = opts.isBusy;
  const isBusy = busyProbe;
  let lastChecked: number | null = null;
  let repeat: ReturnType<typeof setInterval> | undefined;

  const tick = () => {
    if (get(state).phase === "ready") {
      if (uiSettings.current().autoUpdate && !isBusy()) void install();
      return;
    }
    const now = Date.now();
    if (lastChecked !== null && now - lastChecked < intervalMs) return;
    lastChecked = now;
    void check(isBusy);
  };

  const first = setTimeout(() => {
    tick();
    repeat = setInterval(tick, Math.min(tickMs, intervalMs));
  }, firstDelayMs);

  return () => {
    clearTimeout(first);
    if (repeat !== undefined) clearInterval(repeat);
  };
}

export interface SilentOptions {
  timeoutMs?: number;
  overallTimeoutMs?: number;
  isBusy?: BusyProbe;
}

// Before an automatic connection: update and restart when that can be done
// quietly, else get out of the way. Never rejects.
export async function silentUpdate(opts: SilentOptions = {}): Promise<void> {
  const isBusy = opts.isBusy ?? (() => false);
  let abandoned = false;

  const run = async () => {
    if (!(await selfUpdatePossible())) {
      console.warn(NO_SELF_UPDATE);
      return;
    }
    if (abandoned) return;
    const found = await checkForUpdate(opts.timeoutMs ?? CHECK_TIMEOUT_MS);
    if (!found) return;
    try {
      if (abandoned) return;
      if (isBusy()) {
        console.warn(SESSION_DURING_CHECK);
        return;
      }
      await found.download(() => undefined);
      if (abandoned) return;
      if (isBusy()) {
        console.warn(DEFER_INSTALL);
        return;
      }
      await found.install();
      if (abandoned) return;
      await restartProcess();
    } finally {
      found.release();
    }
  };

  let timer: ReturnType<typeof setTimeout> | undefined;
  const overall = opts.overallTimeoutMs;
  const giveUp =
    overall === undefined
      ? null
      : new Promise<never>((_, reject) => {
          timer = setTimeout(() => {
            abandoned = true;
            reject(timedOut(overall));
          }, overall);
        });
  try {
    await (giveUp ? Promise.race([run(), giveUp]) : run());
  } catch (err) {
    console.warn(SKIPPED, err);
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

// Whether a session is live, as the schedule was told to ask.
export function sessionBusy(): boolean {
  return busyProbe();
}

export function manualCheck(): Promise<CheckResult | null> {
  return check(busyProbe);
}

export function show(): void {
  const to = get(state).to;
  patch({ open: true, seen: to });
  if (to) writeStored(STORAGE_NAMES.updateSeen, to);
}

export function hide(): void {
  patch({ open: false });
}

// For the tests: a fresh page.
export function resetUpdates(): void {
  dropHandle();
  busyProbe = () => false;
  state.set(initial());
}
