// How an account command's failure reads to the user. The native side
// rejects with {status, detail, error, ...} or, for its own failures, plain
// text; the context says which answers the status codes mean.

import { translate } from "../texts";

export type AccountErrorContext = "login" | "signup" | "other";

function asText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  try {
    return String(err);
  } catch {
    return Object.prototype.toString.call(err);
  }
}

export function accountErrorText(err: unknown, context: AccountErrorContext = "other"): string {
  if (err === null || typeof err !== "object" || typeof (err as { detail?: unknown }).detail !== "string") return asText(err);
  const { status, detail } = err as { status?: unknown; detail: string };
  if (typeof status !== "number") return translate("account.err.network");
  if (status === 401 && context === "login") return translate("account.err.credentials");
  if (status === 409 && context === "signup") return translate("account.err.emailTaken");
  if (status === 429) return translate("account.err.tooMany");
  if (status === 422) return translate("account.err.invalid", { detail });
  return detail;
}

// The machine code of an account failure, when it has one.
export function accountErrorCode(err: unknown): string {
  if (err === null || typeof err !== "object") return "";
  const code = (err as { error?: unknown }).error;
  return typeof code === "string" ? code : "";
}

export function accountErrorStatus(err: unknown): number | null {
  if (err === null || typeof err !== "object") return null;
  const status = (err as { status?: unknown }).status;
  return typeof status === "number" ? status : null;
}
