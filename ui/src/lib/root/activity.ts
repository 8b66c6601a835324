// What hosts-side events tell the user: the activity feed's lines, the list
// of incoming sessions, the names and ids peers gave, the connect-back
// request and the controller toast.

import { translate } from "../texts";
import { Observable } from "./observable";
import { services } from "./services";

export const ACTIVITY_LINES = 8;
export const PAD_TOAST_MS = 4500;

export type HostSession = { sid: number; peer: string; since: number };
export type ReversePrompt = { id: string; peer: string };
export type PadToast = { name: string; battery: number | null };

export type ActivityDeps = {
  now: () => number;
  guest: () => boolean;
  hasOutgoing: () => boolean;
};

type Any = Record<string, unknown> | null | undefined;

const text = (v: unknown, fallback = ""): string => (v === undefined || v === null ? fallback : String(v));

// Peers whose book entry the page can key: a device id or an address.
export function looksLikeDevice(peer: string): boolean {
  return /^\d{9}$/.test(peer.replace(/\s+/g, "")) || peer.includes(".") || peer.includes(":");
}

export function padToastText(toast: PadToast): string {
  const battery = toast.battery === null ? "" : ` · ${toast.battery}%`;
  return `${toast.name}${battery}`;
}

// The connect-back question, for a peer that may have no name.
export function reverseLead(r: ReversePrompt): string {
  return translate("reverse.lead", { peer: r.peer || translate("home.remoteDevice"), id: r.id });
}

export class ActivityFeed extends Observable {
  lines: string[] = [];
  hostSessions: HostSession[] = [];
  hostClientIds: Record<string, string> = {};
  hostNames: Record<string, string> = {};
  reverse: ReversePrompt | null = null;
  padToast: PadToast | null = null;

  #lastFs: string | null = null;
  #padTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: ActivityDeps) {
    super();
  }

  #line(key: string, params?: Record<string, unknown>): void {
    this.lines = [translate(key, params), ...this.lines].slice(0, ACTIVITY_LINES);
    this.changed();
  }

  // Event "session" {kind, sid, peer, detail}.
  session(e: Any): void {
    const kind = text(e?.kind);
    const peer = text(e?.peer);
    const sid = Number(e?.sid);
    const detail = text(e?.detail);
    switch (kind) {
      case "request":
        return this.#line("activity.wants", { peer });
      case "connected":
        if (!this.hostSessions.some((s) => s.sid === sid))
          this.hostSessions = [...this.hostSessions, { sid, peer, since: this.deps.now() }];
        return this.#line("activity.connected", { peer });
      case "disconnected":
        this.hostSessions = this.hostSessions.filter((s) => s.sid !== sid);
        return this.#line("activity.left", { peer });
      case "rejected":
        return this.#line("activity.rejected", { peer });
      case "stream":
        return this.#line("activity.stream", { peer, detail });
      case "pw-locked":
        return this.#line("activity.pwLocked");
      case "restart":
        return detail !== ""
          ? this.#line("activity.restartFailed", { peer, detail })
          : this.#line("activity.restart", { peer });
    }
  }

  terminalAccess(e: Any): void {
    const kind = text(e?.kind);
    const key = kind === "open" ? "activity.terminalOpen" : kind === "close" ? "activity.terminalClose" : "activity.terminalRefused";
    this.#line(key, { peer: text(e?.peer), reason: text(e?.reason, "closed") });
  }

  fsAccess(e: Any): void {
    const kind = text(e?.kind);
    const path = text(e?.path, "~");
    const seen = JSON.stringify([e?.sid ?? null, kind, path]);
    if (seen === this.#lastFs) return;
    this.#lastFs = seen;
    this.#line(kind === "denied" ? "activity.filesDenied" : "activity.files", { peer: text(e?.peer), path });
  }

  peerRecording(e: Any): void {
    this.#line(e?.on ? "activity.recording" : "activity.recordingStop", { peer: text(e?.peer) });
  }

  peerAvatar(e: Any): void {
    const peer = text(e?.peer);
    if (looksLikeDevice(peer)) services.deviceBook?.noteSeen(peer, { avatar: text(e?.dataUrl) });
  }

  peerName(e: Any): void {
    const peer = text(e?.peer);
    const name = text(e?.name);
    if (looksLikeDevice(peer)) services.deviceBook?.noteSeen(peer, { name });
    this.hostNames = { ...this.hostNames, [peer]: name };
    this.changed();
  }

  peerId(e: Any): void {
    this.hostClientIds = { ...this.hostClientIds, [text(e?.peer)]: text(e?.id) };
    this.changed();
  }

  reverseRequest(e: Any): void {
    const id = text(e?.id);
    if (this.deps.guest() || id === "") return;
    this.reverse = { id, peer: text(e?.peer) };
    this.changed();
  }

  closeReverse(): void {
    this.reverse = null;
    this.changed();
  }

  controllerConnected(e: Any): void {
    if (this.deps.hasOutgoing()) return;
    const battery = e?.battery === undefined || e?.battery === null || e.battery === "" ? null : Number(e.battery);
    this.padToast = { name: text(e?.name), battery: battery !== null && Number.isFinite(battery) ? battery : null };
    if (this.#padTimer !== null) clearTimeout(this.#padTimer);
    this.#padTimer = setTimeout(() => {
      this.#padTimer = null;
      this.padToast = null;
      this.changed();
    }, PAD_TOAST_MS);
    this.changed();
  }

  dispose(): void {
    if (this.#padTimer !== null) clearTimeout(this.#padTimer);
    this.#padTimer = null;
  }
}
