// Session links as the card lists them.

import { translate } from "../../texts";

export type SessionLink = { id: string; url: string | null; expires_at: number; ask: boolean };

export const LIFETIMES = [
  { seconds: 3_600, key: "link.exp1h" },
  { seconds: 86_400, key: "link.exp24h" },
  { seconds: 604_800, key: "link.exp7d" },
] as const;
export const DEFAULT_LIFETIME = 86_400;
export const REFRESH_MS = 30_000;

export function timeLeft(expiresAt: number, now: number): { key: string; n: number } {
  const minutes = Math.max(0, Math.ceil((expiresAt - now) / 60_000));
  if (minutes < 60) return { key: "link.leftMin", n: minutes };
  const hours = Math.round(minutes / 60);
  if (hours < 48) return { key: "link.leftH", n: hours };
  return { key: "link.leftD", n: Math.round(hours / 24) };
}

export function timeLeftText(expiresAt: number, now: number): string {
  const t = timeLeft(expiresAt, now);
  return translate(t.key, { n: t.n });
}

// A link as the native side sends it, or null for anything else.
export function asLink(v: unknown): SessionLink | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "string" || o.id === "") return null;
  return {
    id: o.id,
    url: typeof o.url === "string" && o.url !== "" ? o.url : null,
    expires_at: typeof o.expires_at === "number" ? o.expires_at : 0,
    ask: o.ask !== false,
  };
}

export function asLinks(v: unknown): SessionLink[] {
  return Array.isArray(v) ? v.map(asLink).filter((l): l is SessionLink => l !== null) : [];
}

// A new link goes first; an older entry with its id goes away.
export function withNewLink(list: readonly SessionLink[], link: SessionLink): SessionLink[] {
  return [link, ...list.filter((l) => l.id !== link.id)];
}
