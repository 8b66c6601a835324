// Links opened from outside: kestrune://connect/<9 digits> and
// kestrune://j/<link id> with the secret in the fragment or a query.

export type DeepLink = { kind: "connect"; id: string } | { kind: "join"; id: string; secret: string };

export const DEEP_LINK_MAX_CHARS = 256;
// The long form first: "kestrune:" is a prefix of it.
const PREFIXES = ["kestrune://", "kestrune:"];
const DEVICE_ID = /^[0-9]{9}$/;
const LINK_ID = /^[A-Za-z0-9_-]{22}$/;
const SECRET = /^[A-Za-z0-9_-]{16,128}$/;
// Native code writes "k=", older links "s=".
const SECRET_QUERY = /^[sk]=/;

const connectLink = (id: unknown): DeepLink | null =>
  typeof id === "string" && DEVICE_ID.test(id) ? { kind: "connect", id } : null;

const joinLink = (id: unknown, secret: unknown): DeepLink | null =>
  typeof id === "string" && LINK_ID.test(id) && typeof secret === "string" && SECRET.test(secret)
    ? { kind: "join", id, secret }
    : null;

export function parseDeepLink(text: unknown): DeepLink | null {
  if (typeof text !== "string" || text.length > DEEP_LINK_MAX_CHARS) return null;
  const link = text.trim();
  const prefix = PREFIXES.find((p) => link.slice(0, p.length).toLowerCase() === p);
  if (!prefix) return null;
  let rest = link.slice(prefix.length);
  let fragment: string | null = null;
  let query: string | null = null;
  const hash = rest.indexOf("#");
  if (hash >= 0) {
    fragment = rest.slice(hash + 1);
    rest = rest.slice(0, hash);
  }
  const mark = rest.indexOf("?");
  if (mark >= 0) {
    query = rest.slice(mark + 1);
    rest = rest.slice(0, mark);
  }
  if (rest.endsWith("/")) rest = rest.slice(0, -1);
  const slash = rest.indexOf("/");
  if (slash < 0) return null;
  const action = rest.slice(0, slash);
  const id = rest.slice(slash + 1);
  if (action === "connect") return query === null && fragment === null ? connectLink(id) : null;
  if (action !== "j") return null;
  if (fragment !== null && query === null) return joinLink(id, fragment);
  if (query !== null && fragment === null && SECRET_QUERY.test(query)) return joinLink(id, query.slice(2));
  return null;
}

// The answer of `deep_link_take`, cleaned to the link's own fields, when it
// passes the same tests as a parsed link.
export function checkDeepLink(value: unknown): DeepLink | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (v.kind === "connect") return connectLink(v.id);
  if (v.kind === "join") return joinLink(v.id, v.secret);
  return null;
}
