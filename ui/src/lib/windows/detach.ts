// Moving a session between the main window and a window of its own. Inside
// the application the native side opens, fills and closes the session window
// and keeps the hand-over payload; in the browser preview a pop-up and page
// messages between the two windows stand in for it.

import { invokeCommand } from "../native/commands";
import { listenEvent } from "../native/events";
import { isShell } from "../native/shell";
import { invoke } from "../shell/ipc";
import type { DetachPayload } from "../root/services";

export type { DetachPayload };

export const POPUP_BLOCKED = "Allow pop-up windows to detach this session.";
export const ORIGINAL_UNAVAILABLE = "The original session window is unavailable.";
export const MAIN_CLOSED = "The main window is closed.";
export const POPUP_WIDTH = 1100;
export const POPUP_HEIGHT = 720;
export const CLOSED_CHECK_MS = 500;

export type DetachOps = {
  detach(payload: DetachPayload): Promise<void>;
  fetch(id: number): Promise<DetachPayload>;
  reattach(payload: DetachPayload): Promise<void>;
  // The main window's side: a session coming back, a session window gone.
  listen(onReattached: (payload: DetachPayload) => void, onClosed: (id: number) => void): () => void;
  focus(id: number): void;
  close(id: number): Promise<void>;
};

export const sessionWindowLabel = (id: number) => `session-${id}`;

function playIdOf(payload: DetachPayload): number {
  const id = Number((payload?.session as { playId?: unknown } | undefined)?.playId);
  if (!Number.isSafeInteger(id) || id < 0) throw new Error("The session has no play id.");
  return id;
}

// --- inside the application ---

export function shellDetachOps(): DetachOps {
  return {
    async detach(payload) {
      await invokeCommand("detach_session", { id: playIdOf(payload), payload });
    },
    fetch: (id) => invokeCommand<DetachPayload>("detached_session", { id }),
    async reattach(payload) {
      await invokeCommand("reattach_session", { id: playIdOf(payload), payload });
    },
    listen(onReattached) {
      // A session window closed by the user ends its session through "play-ended",
      // which the session tabs follow themselves.
      const off = listenEvent<DetachPayload>("session-reattached", (p) => onReattached(p));
      return () => void off.then((u) => u());
    },
    focus(id) {
      const label = sessionWindowLabel(id);
      void invoke("plugin:window|show", { label })
        .then(() => invoke("plugin:window|set_focus", { label }))
        .catch(() => {});
    },
    async close(id) {
      await invokeCommand("close_session_window", { id });
    },
  };
}

// --- the browser preview ---

type Message =
  | { kind: "kestrune-detach-fetch"; id: number }
  | { kind: "kestrune-detach-payload"; id: number; payload?: DetachPayload; error?: string }
  | { kind: "kestrune-detach-reattach"; id: number; payload: DetachPayload };

export type PopupLike = { closed: boolean; close(): void; focus(): void; postMessage(m: unknown, origin: string): void };

// What the preview needs of its window, so that tests can stand in for it.
export type PreviewWindow = {
  open(url: string, name: string, features: string): PopupLike | null;
  opener: PopupLike | null;
  origin: string;
  addEventListener(type: "message", fn: (e: { data: unknown; source: unknown; origin: string }) => void): void;
  removeEventListener(type: "message", fn: (e: { data: unknown; source: unknown; origin: string }) => void): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
};

function isMessage(v: unknown): v is Message {
  return !!v && typeof v === "object" && typeof (v as { kind?: unknown }).kind === "string" && typeof (v as { id?: unknown }).id === "number";
}

export function previewDetachOps(win: PreviewWindow, fetchLimitMs = 5000): DetachOps {
  const popups = new Map<number, { popup: PopupLike; payload: DetachPayload }>();
  const reattachedFns = new Set<(p: DetachPayload) => void>();
  const closedFns = new Set<(id: number) => void>();
  let timer: unknown = null;

  const forget = (id: number) => {
    popups.delete(id);
    if (popups.size === 0 && timer !== null) {
      win.clearInterval(timer);
      timer = null;
    }
  };
  const checkClosed = () => {
    for (const [id, e] of [...popups]) {
      if (!e.popup.closed) continue;
      forget(id);
      for (const fn of closedFns) fn(id);
    }
  };
  // The main page answers its pop-ups: the payload for a new one, a return.
  win.addEventListener("message", (e) => {
    if (e.origin !== win.origin || !isMessage(e.data)) return;
    const m = e.data;
    const entry = popups.get(m.id);
    if (m.kind === "kestrune-detach-fetch") {
      const source = e.source as PopupLike | null;
      const answer: Message = entry
        ? { kind: "kestrune-detach-payload", id: m.id, payload: entry.payload }
        : { kind: "kestrune-detach-payload", id: m.id, error: ORIGINAL_UNAVAILABLE };
      source?.postMessage(answer, win.origin);
    } else if (m.kind === "kestrune-detach-reattach" && entry && e.source === entry.popup) {
      forget(m.id);
      for (const fn of reattachedFns) fn(m.payload);
      entry.popup.close();
    }
  });

  const toOpener = (m: Message, closedText: string) => {
    const opener = win.opener;
    if (!opener || opener.closed) throw new Error(closedText);
    opener.postMessage(m, win.origin);
  };

  return {
    async detach(payload) {
      const id = playIdOf(payload);
      const popup = win.open(`?session=${id}`, `kestrune-session-${id}`, `popup,width=${POPUP_WIDTH},height=${POPUP_HEIGHT}`);
      if (!popup) throw new Error(POPUP_BLOCKED);
      popups.set(id, { popup, payload });
      if (timer === null) timer = win.setInterval(checkClosed, CLOSED_CHECK_MS);
    },
    fetch(id) {
      return new Promise<DetachPayload>((resolve, reject) => {
        let limit: ReturnType<typeof setTimeout> | null = null;
        const done = () => {
          win.removeEventListener("message", onAnswer);
          if (limit !== null) clearTimeout(limit);
        };
        const onAnswer = (e: { data: unknown; origin: string }) => {
          if (e.origin !== win.origin || !isMessage(e.data) || e.data.kind !== "kestrune-detach-payload" || e.data.id !== id) return;
          done();
          if (e.data.error || e.data.payload === undefined) reject(new Error(e.data.error ?? ORIGINAL_UNAVAILABLE));
          else resolve(e.data.payload);
        };
        win.addEventListener("message", onAnswer);
        try {
          toOpener({ kind: "kestrune-detach-fetch", id }, ORIGINAL_UNAVAILABLE);
        } catch (e) {
          done();
          reject(e);
          return;
        }
        // A main page that went away while asked never answers.
        limit = setTimeout(() => {
          done();
          reject(new Error(ORIGINAL_UNAVAILABLE));
        }, fetchLimitMs);
      });
    },
    async reattach(payload) {
      toOpener({ kind: "kestrune-detach-reattach", id: playIdOf(payload), payload }, MAIN_CLOSED);
    },
    listen(onReattached, onClosed) {
      reattachedFns.add(onReattached);
      closedFns.add(onClosed);
      return () => {
        reattachedFns.delete(onReattached);
        closedFns.delete(onClosed);
      };
    },
    focus(id) {
      popups.get(id)?.popup.focus();
    },
    async close(id) {
      const e = popups.get(id);
      if (!e) return;
      e.popup.close();
      forget(id);
      for (const fn of closedFns) fn(id);
    },
  };
}

let ops: DetachOps | null = null;

// The operations of this page, made once.
export function detachOps(): DetachOps {
  if (!ops) {
    ops = isShell
      ? shellDetachOps()
      : previewDetachOps({
          open: (u, n, f) => window.open(u, n, f) as PopupLike | null,
          get opener() {
            return window.opener as PopupLike | null;
          },
          origin: location.origin,
          addEventListener: (t, fn) => window.addEventListener(t, fn as unknown as EventListener),
          removeEventListener: (t, fn) => window.removeEventListener(t, fn as unknown as EventListener),
          setInterval: (fn, ms) => window.setInterval(fn, ms),
          clearInterval: (h) => window.clearInterval(h as number),
        });
  }
  return ops;
}
