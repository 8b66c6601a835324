// The general tab's rules, kept apart from its markup.

import { relativeTime } from "../components/format";
import type { UpdateState } from "../stores/update";
import { translate } from "../texts";
import type { Config } from "./configSave";

// The names native code gives a device nobody named; the second is the one a
// Turkish system gets, so both stay spelled out.
export const DEFAULT_DEVICE_NAMES: readonly string[] = ["Kestrune Device", "Kestrune Cihazı"];

export const UPDATES_WHEN_REFRESH_MS = 30_000;

export function displayNameValue(deviceName: unknown, userName: string): string {
  const name = typeof deviceName === "string" ? deviceName : "";
  if (name === "" || name === userName || DEFAULT_DEVICE_NAMES.includes(name)) return "";
  return name;
}

// On until native code says what this machine should default to.
export function hwaccelOn(config: Config | null, defaultAnswer: boolean | null): boolean {
  const stored = config?.ui_hardware_accel;
  if (typeof stored === "boolean") return stored;
  return defaultAnswer ?? true;
}

export function updatesWhen(lastCheck: number, now: number): string {
  return lastCheck > 0 ? relativeTime(lastCheck, now) : translate("settings.updatesNever");
}

export function updateStatus(u: UpdateState): { text: string; found: boolean } {
  if (u.checking) return { text: translate("settings.checking"), found: false };
  if (u.available) {
    const key = u.phase === "downloading" ? "settings.updateDownloading" : u.phase === "ready" ? "settings.updateReady" : "settings.updateFound";
    return { text: translate(key, { version: u.to }), found: true };
  }
  if (u.lastResult === "error") return { text: translate("settings.checkFailed"), found: false };
  if (u.lastResult === "upToDate") return { text: translate("settings.upToDate"), found: false };
  return { text: "", found: false };
}

export function updateButton(u: UpdateState): { label: string; action: "dialog" | "check"; disabled: boolean } {
  if (u.available) return { label: translate(u.phase === "ready" ? "update.restart" : "settings.viewUpdate"), action: "dialog", disabled: false };
  if (u.checking) return { label: translate("settings.checking"), action: "check", disabled: true };
  return { label: translate("settings.checkNow"), action: "check", disabled: false };
}

// Only the newest answer of each kind is applied.
export function newestOfKind(): <T>(kind: string, ask: () => Promise<T>, apply: (v: T) => void) => void {
  const seq = new Map<string, number>();
  return (kind, ask, apply) => {
    const mine = (seq.get(kind) ?? 0) + 1;
    seq.set(kind, mine);
    ask().then(
      (v) => {
        if (seq.get(kind) === mine) apply(v);
      },
      () => {},
    );
  };
}
