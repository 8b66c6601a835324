// How the devices page words its facts: ids, times, sizes, platforms, the
// inventory summary and the recent alerts.

import { translate } from "../texts";
import { normalizeId } from "./ids";

export type Disk = { mount?: string; total_bytes?: number; free_bytes?: number; removable?: boolean };
export type Inventory = {
  os?: string;
  os_version?: string;
  kernel?: string;
  arch?: string;
  hostname?: string;
  cpu?: string;
  cores?: number;
  threads?: number;
  memory_bytes?: number;
  booted_at?: number;
  disks?: Disk[];
};

export type AlertDetail = { name?: string; offline_since?: string | number; mount?: string; free_bytes?: number; total_bytes?: number };
export type Alert = { id: number | string; kind: string; device_id?: string; created_at: string | number; detail?: AlertDetail | null };
export type ShownAlert = { id: number | string; kind: string; title: string; body: string; when: string };

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;
const ALERT_DAYS = 7;
const ALERTS_SHOWN = 5;
const LOW_DISK_CAP = 10_000_000_000;

// A target is a device id when, spaces removed, it is exactly nine digits.
export function isDeviceId(target: string): boolean {
  return /^\d{9}$/.test(String(target ?? "").replace(/\s/g, ""));
}

// Nine digits in three groups; an address keeps its form.
export function showId(target: string): string {
  const bare = String(target ?? "").replace(/\s/g, "");
  if (/^\d{9}$/.test(bare)) return `${bare.slice(0, 3)} ${bare.slice(3, 6)} ${bare.slice(6)}`;
  return String(target ?? "").trim();
}

// The id field while the user types: a run of up to nine digits is grouped,
// anything else is trimmed.
export function typedTarget(text: string): string {
  const bare = text.replace(/\s/g, "");
  if (/^\d{1,9}$/.test(bare)) return (bare.match(/.{1,3}/g) ?? []).join(" ");
  return text.trim();
}

// The id the book stores for a typed target.
export function targetOf(text: string): string {
  return isDeviceId(text) ? text.replace(/\s/g, "") : text.trim();
}

export function lastConnectedText(at: number | null | undefined, now: number = Date.now()): string {
  if (at === null || at === undefined || !Number.isFinite(at) || at <= 0) return translate("devices.never");
  const s = Math.max(0, (now - at) / 1000);
  if (s < MINUTE) return translate("devices.justNow");
  if (s < HOUR) return translate("devices.minAgo", { n: Math.floor(s / MINUTE) });
  if (s < DAY) return translate("devices.hourAgo", { n: Math.floor(s / HOUR) });
  return translate("devices.dayAgo", { n: Math.floor(s / DAY) });
}

export function initialsOf(name: string): string {
  return String(name ?? "")
    .trim()
    .split(/\s+/)
    .filter((w) => w !== "")
    .slice(0, 2)
    .map((w) => [...w][0]!.toUpperCase())
    .join("");
}

export function isKvm(platform: string | undefined): boolean {
  return platform === "nanokvm" || platform === "kvm";
}

export function platformName(platform: string | undefined): string {
  switch (platform) {
    case "windows":
      return "Windows";
    case "macos":
      return "macOS";
    case "linux":
      return "Linux";
    case "android":
      return "Android";
    case "nanokvm":
      return translate("kvm.platform");
    case "ios":
      return translate("devices.mobileIos");
    default:
      return platform ?? "";
  }
}

const plural = (n: number, one: string) => (n === 1 ? `1 ${one}` : `${n} ${one}s`);

// Whole days, else hours, else minutes; never under one minute.
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s >= DAY) return plural(Math.floor(s / DAY), "day");
  if (s >= HOUR) return plural(Math.floor(s / HOUR), "hour");
  return plural(Math.max(1, Math.floor(s / MINUTE)), "minute");
}

const oneDecimalUnderTen = (v: number) => (v < 10 ? String(Math.round(v * 10) / 10) : String(Math.round(v)));

// Decimal units: whole MB under 10^9 bytes, then GB, then TB.
export function sizeText(bytes: number): string {
  const b = Math.max(0, Number(bytes) || 0);
  if (b < 1e9) return `${Math.round(b / 1e6)} MB`;
  if (b < 1e12) return `${oneDecimalUnderTen(b / 1e9)} GB`;
  return `${oneDecimalUnderTen(b / 1e12)} TB`;
}

// Memory in binary gigabytes.
export function memoryText(bytes: number): string {
  return `${oneDecimalUnderTen(bytes / 1024 ** 3)} GB`;
}

export function hasInventory(inv: Inventory | null | undefined): inv is Inventory {
  if (!inv || typeof inv !== "object") return false;
  const keys = Object.keys(inv).filter((k) => k !== "disks");
  return keys.length > 0 || (Array.isArray(inv.disks) && inv.disks.length > 0);
}

// CPU · memory · the first disk's free space.
export function inventorySummary(inv: Inventory | null | undefined): string {
  if (!inv || typeof inv !== "object") return "";
  const parts: string[] = [];
  if (inv.cpu) parts.push(inv.cpu);
  if (typeof inv.memory_bytes === "number" && inv.memory_bytes > 0) parts.push(memoryText(inv.memory_bytes));
  const disk = Array.isArray(inv.disks) ? inv.disks[0] : undefined;
  if (disk && typeof disk.free_bytes === "number") parts.push(`${sizeText(disk.free_bytes)} free`);
  return parts.join(" · ");
}

export function osText(inv: Inventory): string {
  const name = [inv.os, inv.os_version].filter((p) => typeof p === "string" && p.trim() !== "").join(" ");
  const kernel = (inv.kernel ?? "").trim();
  if (!name) return kernel;
  if (!kernel || name.includes(kernel)) return name;
  return `${name} (kernel ${kernel})`;
}

export function cpuText(inv: Inventory): string {
  const name = (inv.cpu ?? "").trim();
  const cores = typeof inv.cores === "number" && inv.cores > 0 ? inv.cores : null;
  const threads = typeof inv.threads === "number" && inv.threads > 0 ? inv.threads : null;
  let extra = "";
  if (cores !== null && threads !== null && cores !== threads) extra = `${cores} cores, ${threads} threads`;
  else if (cores !== null) extra = cores === 1 ? "1 core" : `${cores} cores`;
  if (!extra) return name;
  return name ? `${name} (${extra})` : extra;
}

export function uptimeText(inv: Inventory, online: boolean, nowMs: number = Date.now()): string {
  if (!online || typeof inv.booted_at !== "number" || inv.booted_at <= 0) return "";
  return durationText(nowMs / 1000 - inv.booted_at);
}

export function diskLow(d: Disk): boolean {
  const total = Number(d.total_bytes) || 0;
  const free = Number(d.free_bytes);
  if (!Number.isFinite(free)) return false;
  return free < Math.min(total / 10, LOW_DISK_CAP);
}

export function diskUsedPercent(d: Disk): number {
  const total = Number(d.total_bytes) || 0;
  if (total <= 0) return 0;
  const used = Math.max(0, total - (Number(d.free_bytes) || 0));
  return Math.min(100, Math.round((used / total) * 100));
}

function timeOf(at: string | number | undefined): number {
  if (typeof at === "number") return at < 1e12 ? at * 1000 : at;
  if (typeof at === "string" && at !== "") {
    const t = Date.parse(at);
    if (Number.isFinite(t)) return t;
    const n = Number(at);
    if (Number.isFinite(n)) return n < 1e12 ? n * 1000 : n;
  }
  return NaN;
}

export function agoText(atMs: number, nowMs: number): string {
  const s = (nowMs - atMs) / 1000;
  if (s < 60) return "now";
  return `${durationText(s)} ago`;
}

// The title and body of one alert, or null for kinds without a wording.
export function alertWording(a: Alert, nowMs: number = Date.now()): { title: string; body: string } | null {
  const d = a.detail && typeof a.detail === "object" ? a.detail : {};
  const name = typeof d.name === "string" && d.name.trim() !== "" ? d.name : "A device";
  switch (a.kind) {
    case "offline":
      return { title: `${name} is offline`, body: "It does not answer. Check its power and its network." };
    case "online": {
      const since = timeOf(d.offline_since);
      const upAt = timeOf(a.created_at);
      const end = Number.isFinite(upAt) ? upAt : nowMs;
      const body = Number.isFinite(since) ? `It was offline for ${durationText((end - since) / 1000)}.` : "";
      return { title: `${name} is back online`, body };
    }
    case "disk_low":
      return {
        title: `${name}: the disk is almost full`,
        body: `${d.mount ?? ""} has ${sizeText(Number(d.free_bytes) || 0)} free of ${sizeText(Number(d.total_bytes) || 0)}.`,
      };
    default:
      return null;
  }
}

const idOrder = (x: number | string) => (typeof x === "number" ? x : Number(x));

// The last seven days' worded alerts, newest id first, at most five.
export function shownAlerts(list: unknown, nowMs: number = Date.now()): ShownAlert[] {
  if (!Array.isArray(list)) return [];
  const out: ShownAlert[] = [];
  for (const a of list as Alert[]) {
    if (!a || typeof a !== "object") continue;
    const at = timeOf(a.created_at);
    if (!Number.isFinite(at) || nowMs - at > ALERT_DAYS * DAY * 1000) continue;
    const w = alertWording(a, nowMs);
    if (!w) continue;
    out.push({ id: a.id, kind: a.kind, ...w, when: agoText(at, nowMs) });
  }
  out.sort((x, y) => idOrder(y.id) - idOrder(x.id));
  return out.slice(0, ALERTS_SHOWN);
}

export type LanDevice = { id?: string; addr?: string };

// A saved target counts as online when presence has it, or a LAN device has
// the same id, the same address, or the same address without its port.
export function savedOnline(target: string, presence: ReadonlySet<string>, lan: readonly LanDevice[]): boolean {
  const t = normalizeId(target);
  if (presence.has(t)) return true;
  for (const d of lan) {
    if (d.id && normalizeId(d.id) === t) return true;
    if (d.addr) {
      if (d.addr === t) return true;
      const noPort = d.addr.replace(/:\d+$/, "");
      if (noPort === t) return true;
    }
  }
  return false;
}
