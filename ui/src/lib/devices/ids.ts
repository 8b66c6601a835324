// Device identifiers as the book keys them: nine digits without spaces, or
// the trimmed address; and the spaced form people read.

export function normalizeId(id: unknown): string {
  const text = typeof id === "string" ? id : id === null || id === undefined ? "" : String(id);
  const compact = text.replace(/\s/g, "");
  return /^\d{9}$/.test(compact) ? compact : text.trim();
}

// "123456789" → "123 456 789"; anything else as it is.
export function displayId(id: string): string {
  const n = normalizeId(id);
  return /^\d{9}$/.test(n) ? `${n.slice(0, 3)} ${n.slice(3, 6)} ${n.slice(6)}` : n;
}

// A name worth keeping: something other than nothing or the id itself.
export function isRealName(name: string | undefined | null, id: string): boolean {
  const t = (name ?? "").trim();
  return t !== "" && t !== displayId(id) && t !== normalizeId(id);
}
