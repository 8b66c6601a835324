// The account tab's rules: the avatar letter, the password change checks,
// the inline rename and how a device row reads.

import { translate } from "../texts";
import { formatId } from "../home/target";

export const NEW_PASSWORD_MIN = 10;

export function avatarLetter(user: { name?: string | null; email?: string | null } | null | undefined): string {
  const from = (user?.name ?? "").trim() || (user?.email ?? "").trim();
  return from ? Array.from(from)[0].toUpperCase() : "?";
}

// The first failing check's words, or "" when the change may be sent.
export function passwordProblem(current: string, next: string, confirm: string): string {
  if (current === "") return translate("profile.pwCurrentMissing");
  if (Array.from(next).length < NEW_PASSWORD_MIN) return translate("profile.pwShort", { n: NEW_PASSWORD_MIN });
  if (confirm !== next) return translate("profile.pwMismatch");
  if (next === current) return translate("profile.pwSame");
  return "";
}

// The name a rename commit sends, or null when it sends nothing (empty or unchanged).
export function renameToSend(current: string, typed: string): string | null {
  const name = typed.trim();
  if (name === "" || name === current.trim()) return null;
  return name;
}

// An inline rename: Enter or leaving the input commits, Escape cancels. Leaving after
// Enter or Escape commits nothing more.
export class InlineRename {
  editing: string | null = null;
  private original = "";

  constructor(private readonly send: (id: string, name: string) => void) {}

  start(id: string, name: string): string {
    this.editing = id;
    this.original = name;
    return name;
  }

  // What the input shows afterwards.
  key(key: string, typed: string): string | null {
    if (key === "Enter") {
      this.commit(typed);
      return typed;
    }
    if (key === "Escape") {
      this.editing = null;
      return this.original;
    }
    return null;
  }

  blur(typed: string): void {
    this.commit(typed);
  }

  private commit(typed: string): void {
    const id = this.editing;
    if (id === null) return;
    this.editing = null;
    const name = renameToSend(this.original, typed);
    if (name !== null) this.send(id, name);
  }
}

const PLATFORM_NAMES: Record<string, string> = { windows: "Windows", macos: "macOS", linux: "Linux" };

export function platformName(platform: unknown): string {
  const p = typeof platform === "string" ? platform : "";
  return PLATFORM_NAMES[p.toLowerCase()] ?? p;
}

export interface AccountDevice {
  id: string;
  name?: string;
  platform?: string;
  relay_id?: string | null;
  online?: boolean;
  current?: boolean;
  allow_agent?: boolean;
  [more: string]: unknown;
}

// The line under a device's name: platform, device id, agent.
export function deviceLine(d: AccountDevice): string {
  const parts: string[] = [];
  const platform = platformName(d.platform);
  if (platform) parts.push(platform);
  if (typeof d.relay_id === "string" && d.relay_id) parts.push(formatId(d.relay_id));
  if (d.allow_agent === true) parts.push(translate("account.agentOn"));
  return parts.join(" · ");
}

export function asDevices(answer: unknown): AccountDevice[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((d): d is AccountDevice => d !== null && typeof d === "object" && typeof (d as { id?: unknown }).id === "string");
}

// This device's line in the card: its name (or "—") and its grouped id when known.
export function thisDeviceText(device: { name?: unknown; relay_id?: unknown } | null | undefined): string {
  const name = typeof device?.name === "string" && device.name ? device.name : "—";
  const id = typeof device?.relay_id === "string" && device.relay_id ? formatId(device.relay_id) : "";
  return id ? `${name} · ${id}` : name;
}

export type LinkState = "online" | "connecting" | "offline";

export function linkState(link: unknown): LinkState {
  return link === "online" || link === "connecting" ? link : "offline";
}

export function linkBadgeClass(link: LinkState): "online" | "pending" | "off" {
  return link === "online" ? "online" : link === "connecting" ? "pending" : "off";
}
