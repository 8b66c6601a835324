// The remote terminal commands and events as the terminal window uses them:
// bytes travel as Base64 both ways, and the terminal-only session calls.

import { invokeCommand } from "../native/commands";
import { listenEvent, type Unlisten } from "../native/events";
import { uiLog } from "../native/log";
import { translate } from "../texts";

// The host's input queue drops what overflows its 1 MiB, so a long paste goes
// in pieces that each fit well inside it.
export const INPUT_PIECE_BYTES = 64 * 1024;

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  // Chunks keep the argument list of fromCharCode short.
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// The bytes, or null when the text is not padded standard Base64.
export function fromBase64(text: unknown): Uint8Array | null {
  if (typeof text !== "string" || !BASE64.test(text)) return null;
  let raw: string;
  try {
    raw = atob(text);
  } catch {
    return null;
  }
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

const utf8 = new TextEncoder();
export const utf8Bytes = (text: string): Uint8Array => utf8.encode(text);

export const terminalApi = {
  open: (id: number, cols: number, rows: number): Promise<number> =>
    invokeCommand<unknown>("terminal_open", { id, cols, rows }).then((term) => {
      if (typeof term !== "number" || !Number.isInteger(term)) throw new Error(`no terminal id in the answer (${String(term)})`);
      return term;
    }),
  // Every piece waits for the one before, so the host gets them in order.
  async input(id: number, term: number, bytes: Uint8Array): Promise<void> {
    for (let at = 0; at < bytes.length; at += INPUT_PIECE_BYTES) {
      const piece = bytes.subarray(at, at + INPUT_PIECE_BYTES);
      await invokeCommand("terminal_input", { id, term, data: toBase64(piece) });
    }
  },
  resize: (id: number, term: number, cols: number, rows: number): Promise<unknown> =>
    invokeCommand("terminal_resize", { id, term, cols, rows }),
  consumed: (id: number, term: number, n: number): Promise<unknown> => invokeCommand("terminal_consumed", { id, term, n }),
  close: (id: number, term: number): Promise<unknown> => invokeCommand("terminal_close", { id, term }),
};

export type ConnState = {
  state: "connecting" | "password" | "connected" | "closed";
  error: string;
  transport: string;
  viewOnly: boolean;
  noScreen: boolean;
};

const STATES = ["connecting", "password", "connected", "closed"];

// A connection state as native code sends it, or null when it is not one.
export function connState(v: unknown): ConnState | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.state !== "string" || !STATES.includes(o.state)) return null;
  return {
    state: o.state as ConnState["state"],
    error: typeof o.error === "string" ? o.error : "",
    transport: typeof o.transport === "string" ? o.transport : "",
    viewOnly: o.viewOnly === true,
    noScreen: o.noScreen === true,
  };
}

export const terminalSession = {
  // Answers the new session's id.
  start: (target: string, name: string, password: string | null = null): Promise<number> =>
    invokeCommand<unknown>("terminal_session_start", { target, name, password }).then((id) => {
      if (typeof id !== "number") throw new Error(`no session id in the answer (${String(id)})`);
      return id;
    }),
  retry: (id: number, password: string | null): Promise<unknown> => invokeCommand("terminal_session_retry", { id, password }),
  stop: (id: number): Promise<unknown> => invokeCommand("terminal_session_stop", { id }),
  state: (id: number): Promise<ConnState | null> => invokeCommand<unknown>("terminal_session_state", { id }).then(connState),
  openScreen: (id: number): Promise<unknown> => invokeCommand("terminal_session_open_screen", { id }),
};

export type TermEvent =
  | { kind: "opened"; term: number }
  | { kind: "data"; term: number; bytes: Uint8Array }
  | { kind: "closed"; term: number; reason: string };

const termOf = (p: Record<string, unknown>): number | null => (typeof p.term === "number" ? p.term : null);

// The terminal events of one session, in the order they come. A data chunk
// that does not decode is dropped whole, with one line in the log.
export function listenTerminal(id: number, handler: (e: TermEvent) => void): Promise<Unlisten>[] {
  const mine = (p: unknown): Record<string, unknown> | null =>
    p !== null && typeof p === "object" && (p as { id?: unknown }).id === id ? (p as Record<string, unknown>) : null;
  return [
    listenEvent("terminal-opened", (p) => {
      const o = mine(p);
      const term = o && termOf(o);
      if (term !== null && term !== undefined) handler({ kind: "opened", term });
    }),
    listenEvent("terminal-data", (p) => {
      const o = mine(p);
      const term = o && termOf(o);
      if (term === null || term === undefined) return;
      const bytes = fromBase64(o!.data);
      if (!bytes) {
        void uiLog("warn", `terminal ${term}: an output chunk that is not Base64 was dropped`);
        return;
      }
      handler({ kind: "data", term, bytes });
    }),
    listenEvent("terminal-closed", (p) => {
      const o = mine(p);
      const term = o && termOf(o);
      if (term !== null && term !== undefined) handler({ kind: "closed", term, reason: typeof o!.reason === "string" ? o!.reason : "" });
    }),
  ];
}

export function listenSession(id: number, handler: (conn: ConnState) => void): Promise<Unlisten> {
  return listenEvent("terminal-session", (p) => {
    if (p === null || typeof p !== "object" || (p as { id?: unknown }).id !== id) return;
    const conn = connState((p as { conn?: unknown }).conn);
    if (conn) handler(conn);
  });
}

const NAMED_REASONS = ["closed", "view-only", "off", "limit", "game", "lost", "no-answer", "session", "not-allowed"];

// The words for why a terminal closed.
export function closeReasonText(reason: string): string {
  if (reason.startsWith("exit:")) return translate("terminal.exited", { code: reason.slice(5) });
  if (reason.startsWith("spawn:")) return translate("terminal.spawnFailed", { error: reason.slice(6) });
  if (NAMED_REASONS.includes(reason)) return translate(`terminal.reason.${reason}`);
  return translate("terminal.reason.other", { reason });
}
