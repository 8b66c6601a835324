// The guest home's rules that do not need a page: the password rule, the
// masked form and the wording of the agent card's failures.

import { translate } from "../texts";

export const COPIED_MS = 1400;
export const GUEST_PW_MIN = 8;
const MASK_MAX = 12;

// The refusal of a password before anything is sent, or "" when it may go.
// An empty one (after trimming) removes the password and is always allowed.
export function guestPasswordProblem(password: string): string {
  const p = password.trim();
  return p !== "" && p.length < GUEST_PW_MIN ? translate("guest.defaultPwShort") : "";
}

export function maskPassword(password: string): string {
  return "•".repeat(Math.min([...password].length, MASK_MAX));
}

// The agent switches fail with an account error; without a status code the
// server was not reached.
export function agentErrorText(err: unknown): string {
  if (err !== null && typeof err === "object") {
    const { status, detail } = err as { status?: unknown; detail?: unknown };
    if (typeof status !== "number") return translate("account.err.network");
    if (typeof detail === "string" && detail !== "") return detail;
    return String(status);
  }
  return typeof err === "string" ? err : String(err);
}

export type LinkedAccount = { id: string; name: string; email: string };

// The accounts linked to this guest machine, from the status's guest record.
export function linkedAccounts(guestAgent: unknown): LinkedAccount[] {
  const list = (guestAgent as { accounts?: unknown } | null)?.accounts;
  if (!Array.isArray(list)) return [];
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return list
    .filter((a): a is Record<string, unknown> => a !== null && typeof a === "object")
    .map((a) => ({ id: text(a.id), name: text(a.name), email: text(a.email) }))
    .filter((a) => a.id !== "");
}
