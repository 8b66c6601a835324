// Scripts on the account server, reached through `account_scripts_call`, and
// the rules and wording of the scripts views.

import { nativeApi } from "./commands";

export const SCRIPT_BODY_MAX_CHARS = 16_000;
export const SCRIPT_TIMEOUTS_S = [30, 60, 300, 600] as const;
const TITLE_MAX_CHARS = 60;

export type ScriptState = "running" | "done" | "failed" | "offline" | "refused";
export type ScriptDevice = { id: string; name: string; platform: string; online: boolean; allow_shell: boolean };
export type ScriptResult = { device_id: string; device_name?: string; platform?: string; state: string; [k: string]: unknown };
export type ScriptRun = { id: string; results: ScriptResult[]; [k: string]: unknown };
export type ScriptsCall = (method: string, path: string, body?: unknown) => Promise<any>;

const seg = encodeURIComponent;

export function scriptsApi(call: ScriptsCall = (m, p, b) => nativeApi.scriptsCall(m, p, b ?? null)) {
  return {
    list: async () => (await call("GET", "/v1/scripts"))?.scripts,
    create: async (name: string, body: string) => (await call("POST", "/v1/scripts", { name, body }))?.script,
    update: async (id: string, changes: { name?: string; body?: string }) =>
      (await call("PATCH", `/v1/scripts/${seg(id)}`, changes))?.script,
    remove: async (id: string): Promise<void> => {
      await call("DELETE", `/v1/scripts/${seg(id)}`);
    },
    runs: async () => (await call("GET", "/v1/scripts/runs"))?.runs,
    run: async (id: string) => (await call("GET", `/v1/scripts/runs/${seg(id)}`))?.run,
    start: async (name: string, body: string, devices: string[], timeout: number) =>
      (await call("POST", "/v1/scripts/runs", { name, body, devices, timeout_seconds: timeout }))?.run,
  };
}

// Why the device cannot run a script, or null when it can.
export function scriptTarget(device: { platform?: string; allow_shell?: boolean; online?: boolean }): "kvm" | "commandsOff" | "offline" | null {
  if (device.platform === "nanokvm" || device.platform === "kvm") return "kvm";
  if (!device.allow_shell) return "commandsOff";
  if (!device.online) return "offline";
  return null;
}

// No KVMs; the ready ones first, then by name.
export function scriptTargets<D extends ScriptDevice>(devices: D[]): D[] {
  return devices
    .filter((d) => scriptTarget(d) !== "kvm")
    .sort((a, b) => Number(scriptTarget(a) !== null) - Number(scriptTarget(b) !== null) || (a.name ?? "").localeCompare(b.name ?? ""));
}

export const shellName = (platform: string) => (platform === "windows" ? "PowerShell" : "bash");

export const mixedShells = (devices: { platform: string }[]) => new Set(devices.map((d) => shellName(d.platform))).size > 1;

export const runActive = (run: { results?: { state: string }[] }) => (run.results ?? []).some((r) => r.state === "running");

export function countResults(results: { state: string }[]): Record<ScriptState, number> {
  const counts: Record<ScriptState, number> = { running: 0, done: 0, failed: 0, offline: 0, refused: 0 };
  for (const r of results) if (Object.prototype.hasOwnProperty.call(counts, r.state)) counts[r.state as ScriptState]++;
  return counts;
}

const SUMMARY_ORDER: ScriptState[] = ["done", "failed", "running", "offline", "refused"];

// The non-zero counts, in the order the views show them.
export function resultSummary(counts: Partial<Record<ScriptState, number>>): { state: ScriptState; n: number }[] {
  return SUMMARY_ORDER.filter((s) => (counts[s] ?? 0) > 0).map((s) => ({ state: s, n: counts[s] as number }));
}

export function scriptTitle(script: { name?: string | null; body?: string | null }): string {
  let title = (script.name ?? "").trim();
  if (title === "") title = (script.body ?? "").split(/\r?\n/).map((l) => l.trim()).find((l) => l !== "") ?? "";
  const chars = [...title];
  return chars.length > TITLE_MAX_CHARS ? `${chars.slice(0, TITLE_MAX_CHARS - 1).join("")}…` : title;
}
