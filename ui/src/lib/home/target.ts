// What the connect box accepts, shared by every view that takes a device: an
// id (nine digits, shown in groups of three), an IPv4 address with an
// optional port, or a session link pasted from a browser.

import { translate } from "../texts";

export const ADDRESS_MAX_CHARS = 21;
export const ID_MAX_DIGITS = 9;
export const ID_MIN_DIGITS = 6;

export function isAddress(text: string): boolean {
  return text.includes(".") || text.includes(":");
}

// Groups of three from the left: "1234567" → "123 456 7".
export function groupId(digits: string): string {
  return (digits.match(/.{1,3}/g) ?? []).join(" ");
}

// The text as the box shows it while the user types.
export function formatTarget(text: string): string {
  if (isAddress(text)) return text.replace(/[^0-9.:]/g, "").slice(0, ADDRESS_MAX_CHARS);
  return groupId(text.replace(/\D/g, "").slice(0, ID_MAX_DIGITS));
}

// A device id from anywhere (with or without spaces) as the views show it.
export function formatId(id: string): string {
  const digits = String(id ?? "").replace(/\s/g, "");
  return /^\d+$/.test(digits) ? groupId(digits) : digits;
}

const IPV4_WITH_PORT = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?$/;

export function validTarget(text: string): boolean {
  const t = text.trim();
  if (isAddress(t)) return IPV4_WITH_PORT.test(t);
  return t.replace(/\s/g, "").replace(/\D/g, "").length >= ID_MIN_DIGITS && /^[\d\s]+$/.test(t);
}

export type SessionLink = { id: string; secret: string; origin: string };

const LINK_PATH = /^\/j\/([A-Za-z0-9_-]{22})\/?$/;
const LINK_SECRET = /^[A-Za-z0-9_-]{16,128}$/;

export function parseSessionLink(text: string): SessionLink | null {
  const t = text.trim();
  if (!/^https?:\/\//i.test(t)) return null;
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.search !== "") return null;
  const path = LINK_PATH.exec(url.pathname);
  const secret = url.hash.slice(1);
  if (!path || !LINK_SECRET.test(secret)) return null;
  return { id: path[1], secret, origin: url.origin };
}

// The words for a link the server will not let through, or "" for a usable one.
export function linkStateText(state: unknown): string {
  if (state === "used") return translate("link.errUsed");
  if (state === "expired") return translate("link.errExpired");
  if (state === "revoked") return translate("link.errRevoked");
  return "";
}
