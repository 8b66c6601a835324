// What the tunnels page decides without asking anyone: row states, badges,
// the allowance meter, sizes, and the checks a target and a public name pass
// before anything is sent.

import { accountErrorCode, accountErrorText } from "../account/accountErrorText";
import { translate } from "../texts";

export type Tunnel = {
  id: string;
  name: string;
  url: string;
  label: string;
  host_header: string | null;
  enabled: boolean;
  device_id: string | null;
  device_name: string;
  this_device: boolean;
  detached: boolean;
  online: boolean;
  created_at: string | null;
  last_used_at: string | null;
  month_bytes: number;
  target?: string | null;
};

export type TunnelList = {
  available: boolean;
  domain: string;
  usage: { month_bytes?: number; cap_bytes?: number; blocked?: boolean } | null;
  max_per_device: number;
  service: { available: boolean; on: boolean; online: boolean };
  socket: "online" | "connecting" | "off";
  tunnels: Tunnel[];
};

export type Forward = {
  key: string;
  device_id: string;
  device_name: string;
  service: string;
  label: string;
  port: number;
  url: string;
  state: "direct" | "relay" | "connecting" | "idle" | "error";
  error: string | null;
  connections: number;
};

export type RowState = "off" | "signedOut" | "noTarget" | "online" | "connecting" | "offline";
export type Badge = "ok" | "wait" | "off" | "bad";

export function rowState(t: Pick<Tunnel, "enabled" | "detached" | "this_device" | "online" | "target">, socket: string): RowState {
  if (!t.enabled) return "off";
  if (t.detached) return "signedOut";
  if (t.this_device) {
    if (!t.target) return "noTarget";
    return socket === "online" ? "online" : "connecting";
  }
  return t.online ? "online" : "offline";
}

export function rowBadge(state: RowState): Badge {
  if (state === "online") return "ok";
  if (state === "connecting" || state === "noTarget") return "wait";
  return "off";
}

export function forwardBadge(state: string): Badge {
  if (state === "direct") return "ok";
  if (state === "relay" || state === "connecting") return "wait";
  if (state === "error") return "bad";
  return "off";
}

export const HIGH_SHARE = 0.8;

export function usageShare(used: number, cap: number): number {
  if (!(cap > 0)) return 1;
  const share = used / cap;
  if (!Number.isFinite(share) || share <= 0) return 0;
  return Math.min(1, share);
}

export function usageLevel(share: number): "normal" | "high" | "full" {
  if (share >= 1) return "full";
  return share >= HIGH_SHARE ? "high" : "normal";
}

const UNITS = ["KB", "MB", "GB", "TB"];

// Decimal steps: what a person compares with their plan's allowance.
export function formatBytes(n: number): string {
  const bytes = Number.isFinite(n) && n > 0 ? n : 0;
  if (bytes < 1000) return `${Math.round(bytes)} B`;
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  return value > 100 ? `${Math.round(value)} ${UNITS[unit]}` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

const MAX_HOST = 253;
const HOST_CHARS = /^[A-Za-z0-9._-]+$/;
const PORT_DIGITS = /^[0-9]{1,5}$/;

function portOf(text: string): number | null {
  if (!PORT_DIGITS.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

// The target as it is sent ("scheme://host:port"), or null when refused.
export function normalizeTarget(input: string): string | null {
  let rest = input.trim();
  let scheme = "http";
  const sep = rest.indexOf("://");
  if (sep >= 0) {
    scheme = rest.slice(0, sep).toLowerCase();
    if (scheme !== "http" && scheme !== "https") return null;
    rest = rest.slice(sep + 3);
  }
  const cut = rest.search(/[/?#]/);
  if (cut >= 0) rest = rest.slice(0, cut);
  if (rest === "" || rest.includes("@")) return null;
  let port = scheme === "https" ? 443 : 80;
  let host: string;
  if (rest.startsWith("[")) {
    const close = rest.indexOf("]");
    if (close < 0) return null;
    const inner = rest.slice(1, close);
    if (inner === "" || !/^[0-9A-Fa-f:.]+$/.test(inner) || !inner.includes(":")) return null;
    const after = rest.slice(close + 1);
    if (after !== "") {
      if (!after.startsWith(":")) return null;
      const p = portOf(after.slice(1));
      if (p === null) return null;
      port = p;
    }
    host = `[${inner.toLowerCase()}]`;
  } else if (/^[0-9]+$/.test(rest)) {
    const p = portOf(rest);
    if (p === null) return null;
    return `http://localhost:${p}`;
  } else {
    const colon = rest.indexOf(":");
    host = colon >= 0 ? rest.slice(0, colon) : rest;
    if (colon >= 0) {
      const p = portOf(rest.slice(colon + 1));
      if (p === null) return null;
      port = p;
    }
    if (host === "" || host.length > MAX_HOST || !HOST_CHARS.test(host)) return null;
    host = host.toLowerCase();
  }
  return `${scheme}://${host}:${port}`;
}

// The target as the form shows it: plain HTTP needs no prefix.
export function shownTarget(target: string | null | undefined): string {
  if (!target) return "";
  return target.startsWith("http://") ? target.slice("http://".length) : target;
}

export const RESERVED_NAMES: ReadonlySet<string> = new Set([
  "www", "api", "app", "apps", "admin", "account", "accounts", "auth", "login", "signin", "signup", "oauth", "mcp",
  "relay", "download", "downloads", "update", "updates", "mail", "email", "smtp", "imap", "pop", "ftp", "ns", "ns1",
  "ns2", "dns", "status", "support", "help", "docs", "blog", "cdn", "static", "assets", "tunnel", "tunnels",
  "kestrune", "official", "security", "billing", "pay", "payment", "root", "localhost", "kes",
]);

const NAME_FORM = /^[a-z0-9](?:[a-z0-9-]{1,38})[a-z0-9]$/;

export function nameProblem(name: string): "format" | "reserved" | null {
  if (!NAME_FORM.test(name) || name.includes("--")) return "format";
  return RESERVED_NAMES.has(name) ? "reserved" : null;
}

// The name a save sends: null keeps the current one (or, new, takes a random one).
export function nameToSend(typed: string, current: string | null): string | null {
  const name = typed.trim().toLowerCase();
  if (name === "" || name === (current ?? "")) return null;
  return name;
}

export function tunnelErrorText(err: unknown): string {
  return accountErrorCode(err) === "bad_target" ? translate("tunnels.badTarget") : accountErrorText(err);
}
