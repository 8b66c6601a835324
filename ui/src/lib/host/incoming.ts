// The sessions other computers hold on this one, with everything the user
// sees or does about them: who, since when, view-only, chat, file access,
// terminals, drawing and recording.

import { nativeApi } from "../native/commands";
import { events, subscriptionBag, type SubscriptionBag } from "../native/events";
import { usableAvatar } from "../devices/record";
import { looksLikeDevice } from "../root/activity";
import { messageOf, Observable } from "../root/observable";
import { services } from "../root/services";
import { recordingApi } from "../session/recording/recordingApi";

export const CHAT_LINES = 200;
export const CHAT_PEERS = 32;
export const UNREAD_MAX = 200;

export type ConnMode = "remote" | "game";
export type ConnRow = { sid: number; peer: string; since: number; viewOnly: boolean; mode: ConnMode };
export type ChatLine = { me: boolean; text: string };
export type FileAccess = { kind: string; path: string };
export type RecordingEntry = { client: boolean; host: boolean; file: string };

type Any = Record<string, unknown> | null | undefined;

const text = (v: unknown): string => (v === undefined || v === null ? "" : String(v));
const modeOf = (v: unknown): ConnMode => (v === "game" ? "game" : "remote");

export class IncomingConnections extends Observable {
  rows: ConnRow[] = [];
  names: Record<string, string> = {};
  avatars: Record<string, string> = {};
  clientIds: Record<string, string> = {};
  // insertion order is activity order: the first peer is the least recently active
  history = new Map<string, ChatLine[]>();
  unread: Record<string, number> = {};
  chatOpenFor: string | null = null;
  fileAccess: Record<number, FileAccess> = {};
  terminals: Record<number, number> = {};
  drawing: number[] = [];
  recording: Record<number, RecordingEntry> = {};
  controlBusy: Record<number, true> = {};
  controlError = "";

  #bag: SubscriptionBag | null = null;

  constructor(private readonly now: () => number = () => Date.now()) {
    super();
  }

  get unreadTotal(): number {
    return Object.values(this.unread).reduce((a, b) => a + b, 0);
  }

  start(): void {
    this.init();
  }

  init(): void {
    if (this.#bag) return;
    const bag = (this.#bag = subscriptionBag());
    void this.refresh();
    services.shareBoxes?.ensure?.();
    bag.add(
      events.session((e: Any) => this.#session(e)),
      events.annotSessions((list: unknown) => this.#drawing(list)),
      events.fsAccess((e: Any) => {
        const sid = Number(e?.sid);
        if (!Number.isFinite(sid)) return;
        this.fileAccess = { ...this.fileAccess, [sid]: { kind: text(e?.kind), path: text(e?.path) } };
        this.changed();
      }),
      recordingApi.onHostState((e) => {
        this.#recordingEntry(e as Any);
        this.changed();
      }),
      events.terminalAccess((e: Any) => this.#terminal(e)),
      events.peerAvatar((e: Any) => {
        const peer = text(e?.peer);
        if (looksLikeDevice(peer)) this.#avatar(peer, e?.dataUrl);
      }),
      events.peerName((e: Any) => {
        const peer = text(e?.peer);
        if (!looksLikeDevice(peer)) return;
        this.names = { ...this.names, [peer]: text(e?.name) };
        this.changed();
      }),
      events.peerId((e: Any) => {
        const peer = text(e?.peer);
        if (peer === "") return;
        this.clientIds = { ...this.clientIds, [peer]: text(e?.id) };
        this.changed();
      }),
      events.hostChat((e: Any) => this.#chat(text(e?.peer), text(e?.text))),
    );
    Promise.resolve()
      .then(() => nativeApi.annotSessions())
      .then(
        (list: unknown) => this.#drawing(list),
        () => {},
      );
    Promise.resolve()
      .then(() => nativeApi.chatLog())
      .then(
        (log: unknown) => this.#mergeLog(log),
        () => {},
      );
  }

  dispose(): void {
    this.#bag?.dispose();
    this.#bag = null;
  }

  // Failures leave what is known.
  async refresh(): Promise<void> {
    try {
      const recs = await recordingApi.hostRecordings();
      if (Array.isArray(recs)) for (const r of recs) this.#recordingEntry(r as Any);
    } catch {
      // kept as it was
    }
    let list: unknown;
    try {
      list = await nativeApi.listConnections();
    } catch {
      this.changed();
      return;
    }
    if (Array.isArray(list)) {
      const known = new Map(this.rows.map((r) => [r.sid, r.since]));
      const names = { ...this.names };
      const ids = { ...this.clientIds };
      this.rows = list
        .filter((c) => c && typeof c === "object" && Number.isFinite(Number(c.sid)))
        .map((c: Record<string, unknown>) => {
          const sid = Number(c.sid);
          const peer = text(c.peer);
          const given = Number(c.since_ms);
          const earlier = known.get(sid);
          const since = earlier !== undefined && (!Number.isFinite(given) || earlier <= given) ? earlier : Number.isFinite(given) ? given : this.now();
          if (typeof c.name === "string" && c.name !== "") names[peer] = c.name;
          if (typeof c.client_id === "string" && c.client_id !== "") ids[peer] = c.client_id;
          if (c.avatar !== undefined && c.avatar !== null) this.#avatar(peer, c.avatar, false);
          return { sid, peer, since, viewOnly: c.view_only === true, mode: modeOf(c.mode) };
        });
      this.names = names;
      this.clientIds = ids;
    }
    this.changed();
  }

  openChat(peer: string): void {
    this.chatOpenFor = peer;
    this.#setUnread(peer, 0);
    this.changed();
  }

  closeChat(): void {
    this.chatOpenFor = null;
    this.changed();
  }

  // Rejects with the command's failure; the line is kept only once sent.
  async sendChat(row: ConnRow, line: string): Promise<void> {
    await nativeApi.hostSendChat(row.sid, line);
    this.#addLine(row.peer, { me: true, text: line });
    this.changed();
  }

  async toggleViewOnly(row: ConnRow): Promise<void> {
    const sid = row.sid;
    if (this.controlBusy[sid]) return;
    const current = this.rows.find((r) => r.sid === sid)?.viewOnly ?? row.viewOnly;
    const on = !current;
    this.controlBusy = { ...this.controlBusy, [sid]: true };
    this.changed();
    try {
      await nativeApi.setViewOnly(sid, on);
      this.rows = this.rows.map((r) => (r.sid === sid ? { ...r, viewOnly: on } : r));
      this.controlError = "";
    } catch (e) {
      this.controlError = messageOf(e);
    } finally {
      const { [sid]: _done, ...rest } = this.controlBusy;
      this.controlBusy = rest;
      this.changed();
    }
  }

  clearDrawing(row: ConnRow): void {
    this.drawing = this.drawing.filter((s) => s !== row.sid);
    this.changed();
    Promise.resolve()
      .then(() => nativeApi.annotClearSession(row.sid))
      .catch(() => {});
  }

  disconnect(row: ConnRow): void {
    Promise.resolve()
      .then(() => nativeApi.disconnectPeer(row.sid))
      .catch(() => {});
  }

  #session(e: Any): void {
    const kind = text(e?.kind);
    const sid = Number(e?.sid);
    if (kind === "connected" && Number.isFinite(sid)) {
      if (!this.rows.some((r) => r.sid === sid)) {
        this.rows = [...this.rows, { sid, peer: text(e?.peer), since: this.now(), viewOnly: false, mode: "remote" }];
        this.changed();
      }
      void this.refresh();
    } else if (kind === "disconnected" && Number.isFinite(sid)) {
      this.rows = this.rows.filter((r) => r.sid !== sid);
      const { [sid]: _r, ...recording } = this.recording;
      const { [sid]: _t, ...terminals } = this.terminals;
      const { [sid]: _f, ...fileAccess } = this.fileAccess;
      this.recording = recording;
      this.terminals = terminals;
      this.fileAccess = fileAccess;
      this.changed();
    } else if (kind === "stream") {
      void this.refresh();
    }
  }

  #drawing(list: unknown): void {
    if (!Array.isArray(list)) return;
    this.drawing = list.map(Number).filter((n) => Number.isFinite(n));
    this.changed();
  }

  #recordingEntry(e: Any): void {
    const sid = Number(e?.sid);
    if (!Number.isFinite(sid)) return;
    if (e?.client === true || e?.host === true) {
      this.recording = { ...this.recording, [sid]: { client: e?.client === true, host: e?.host === true, file: text(e?.file) } };
    } else {
      const { [sid]: _gone, ...rest } = this.recording;
      this.recording = rest;
    }
  }

  #terminal(e: Any): void {
    const sid = Number(e?.sid);
    const kind = text(e?.kind);
    if (!Number.isFinite(sid) || (kind !== "open" && kind !== "close")) return;
    const n = (this.terminals[sid] ?? 0) + (kind === "open" ? 1 : -1);
    const { [sid]: _old, ...rest } = this.terminals;
    this.terminals = n > 0 ? { ...rest, [sid]: n } : rest;
    this.changed();
  }

  // A picture that is not a small inline image leaves the old one.
  #avatar(peer: string, url: unknown, notify = true): void {
    if (!usableAvatar(url)) return;
    this.avatars = { ...this.avatars, [peer]: url };
    if (notify) this.changed();
  }

  #setUnread(peer: string, n: number): void {
    const { [peer]: _old, ...rest } = this.unread;
    this.unread = n > 0 ? { ...rest, [peer]: Math.min(UNREAD_MAX, n) } : rest;
  }

  #chat(peer: string, line: string): void {
    if (peer === "") return;
    this.#addLine(peer, { me: false, text: line });
    if (this.chatOpenFor !== peer) this.#setUnread(peer, (this.unread[peer] ?? 0) + 1);
    this.changed();
  }

  // The peer becomes the most recently active one.
  #addLine(peer: string, line: ChatLine): void {
    const lines = [...(this.history.get(peer) ?? []), line].slice(-CHAT_LINES);
    const next = new Map(this.history);
    next.delete(peer);
    next.set(peer, lines);
    this.history = trimPeers(next);
  }

  #mergeLog(log: unknown): void {
    if (!Array.isArray(log)) return;
    const fromLog = new Map<string, ChatLine[]>();
    for (const entry of log) {
      if (!Array.isArray(entry) || entry.length < 2) continue;
      const peer = text(entry[0]);
      if (peer === "") continue;
      if (!fromLog.has(peer)) fromLog.set(peer, []);
      fromLog.get(peer)!.push({ me: entry[2] === true, text: text(entry[1]) });
    }
    const next = new Map<string, ChatLine[]>();
    for (const [peer, lines] of fromLog) next.set(peer, [...lines, ...(this.history.get(peer) ?? [])].slice(-CHAT_LINES));
    // peers heard live since are the most recently active
    for (const [peer, lines] of this.history) if (!next.has(peer)) next.set(peer, lines);
    this.history = trimPeers(next);
    this.changed();
  }
}

function trimPeers(map: Map<string, ChatLine[]>): Map<string, ChatLine[]> {
  while (map.size > CHAT_PEERS) map.delete(map.keys().next().value as string);
  return map;
}

// "2m" and the like: how long a session has run.
export function elapsedParams(ms: number): { key: string; params: Record<string, number> } {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return { key: "host.elapsedSec", params: { n: s } };
  const m = Math.floor(s / 60);
  if (m < 60) return { key: "host.elapsedMin", params: { n: m } };
  return { key: "host.elapsedHour", params: { h: Math.floor(m / 60), m: m % 60 } };
}

// "session i/n" for each row whose peer holds several sessions.
export function sessionNumbers(rows: readonly { sid: number; peer: string }[]): Map<number, { i: number; n: number }> {
  const byPeer = new Map<string, number[]>();
  for (const r of rows) byPeer.set(r.peer, [...(byPeer.get(r.peer) ?? []), r.sid]);
  const out = new Map<number, { i: number; n: number }>();
  for (const sids of byPeer.values()) if (sids.length > 1) sids.forEach((sid, i) => out.set(sid, { i: i + 1, n: sids.length }));
  return out;
}
