// One device of the book, its reading from untrusted text, and the limits
// that keep the lists short.

import { normalizeId } from "./ids";

export type PeerCategory = "pc" | "console";

export type PeerRecord = {
  id: string;
  name: string;
  cat: PeerCategory;
  fav: boolean;
  saved: boolean;
  lastConnected: number | null;
  gameConnected: number | null;
  added?: number;
  lastCleared?: number;
  gameCleared?: number;
  removed?: number;
  image?: string;
  avatar?: string;
};

export const RECENT_LIMIT = 20;
export const PLAIN_LIMIT = 19;
export const TOMBSTONE_MAX_AGE_MS = 7_776_000_000;
export const TOMBSTONE_LIMIT = 200;
export const AVATAR_MAX_CHARS = 262_144;

// One fixed member order, so equal records always give equal text.
export const MEMBER_ORDER = [
  "id",
  "name",
  "cat",
  "fav",
  "saved",
  "lastConnected",
  "gameConnected",
  "added",
  "lastCleared",
  "gameCleared",
  "removed",
  "image",
  "avatar",
] as const satisfies readonly (keyof PeerRecord)[];

const AVATAR_URL = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/=]*$/;

// A device's own picture is taken only as a small inline image.
export function usableAvatar(value: unknown): value is string {
  return typeof value === "string" && value.length <= AVATAR_MAX_CHARS && AVATAR_URL.test(value);
}

const time = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// A record from stored or received data with the missing fields defaulted;
// null when it has no id.
export function readRecord(raw: unknown): PeerRecord | null {
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const id = normalizeId(typeof r.id === "string" || typeof r.id === "number" ? r.id : "");
  if (id === "") return null;
  const rec: PeerRecord = {
    id,
    name: typeof r.name === "string" ? r.name : "",
    cat: r.cat === "console" ? "console" : "pc",
    fav: r.fav === true,
    saved: r.saved === true,
    lastConnected: time(r.lastConnected),
    gameConnected: time(r.gameConnected),
  };
  for (const k of ["added", "lastCleared", "gameCleared", "removed"] as const) {
    const t = time(r[k]);
    if (t !== null) rec[k] = t;
  }
  if (typeof r.image === "string" && r.image !== "") rec.image = r.image;
  if (usableAvatar(r.avatar)) rec.avatar = r.avatar;
  return rec;
}

export function tombstone(id: string, removed: number): PeerRecord {
  return { id, name: "", cat: "pc", fav: false, saved: false, lastConnected: null, gameConnected: null, removed };
}

export const isTombstone = (r: PeerRecord) => r.removed !== undefined;
export const hasHistory = (r: PeerRecord) => r.lastConnected !== null || r.gameConnected !== null;
export const isPlain = (r: PeerRecord) => !r.saved && !hasHistory(r) && !isTombstone(r);

// The newest thing that happened to a living record, -Infinity when nothing.
export function activityOf(r: PeerRecord): number {
  return Math.max(r.added ?? -Infinity, r.lastConnected ?? -Infinity, r.gameConnected ?? -Infinity);
}

const maxOpt = (a: number | undefined, b: number | undefined) =>
  a === undefined ? b : b === undefined ? a : Math.max(a, b);
const maxTime = (a: number | null, b: number | null) => (a === null ? b : b === null ? a : Math.max(a, b));
export { maxOpt, maxTime };

// Keeps the newest RECENT_LIMIT entries of one recent list; an entry pushed
// out loses its time and goes when nothing else keeps it.
export function trimRecent(records: PeerRecord[], field: "lastConnected" | "gameConnected"): PeerRecord[] {
  const withTime = records.filter((r) => r[field] !== null).sort((a, b) => (b[field] as number) - (a[field] as number));
  const out = new Set(withTime.slice(RECENT_LIMIT));
  if (out.size === 0) return records;
  const kept: PeerRecord[] = [];
  for (const r of records) {
    if (!out.has(r)) {
      kept.push(r);
      continue;
    }
    const next = { ...r, [field]: null };
    if (next.saved || hasHistory(next)) kept.push(next);
  }
  return kept;
}

// Tombstones older than the age limit go, then all beyond the newest TOMBSTONE_LIMIT.
export function pruneTombstones(records: PeerRecord[], now: number): PeerRecord[] {
  const young = records.filter((r) => !isTombstone(r) || now - (r.removed as number) <= TOMBSTONE_MAX_AGE_MS);
  const stones = young.filter(isTombstone).sort((a, b) => (b.removed as number) - (a.removed as number));
  const dropped = new Set(stones.slice(TOMBSTONE_LIMIT));
  return dropped.size === 0 ? young : young.filter((r) => !dropped.has(r));
}

// The stored list: records merged by id (saved and fav OR-ed, the larger
// game time, the newer remote time with its name); unreadable text is empty.
export function parseStoredList(text: string | null): PeerRecord[] {
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const byId = new Map<string, PeerRecord>();
  for (const raw of parsed) {
    const rec = readRecord(raw);
    if (!rec) continue;
    if (typeof (raw as Record<string, unknown>).saved !== "boolean") rec.saved = rec.lastConnected === null;
    const had = byId.get(rec.id);
    if (!had) {
      byId.set(rec.id, rec);
      continue;
    }
    const newer = (rec.lastConnected ?? -Infinity) > (had.lastConnected ?? -Infinity) ? rec : had;
    byId.set(rec.id, {
      ...had,
      saved: had.saved || rec.saved,
      fav: had.fav || rec.fav,
      gameConnected: maxTime(had.gameConnected, rec.gameConnected),
      lastConnected: newer.lastConnected,
      name: newer.name,
    });
  }
  return [...byId.values()];
}
