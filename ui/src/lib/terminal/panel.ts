// The terminals of one terminal window: up to four tabs over one session,
// their events matched by terminal id, and for a terminal-only session the
// connection state that decides whether terminals can open at all.

import { uiLog } from "../native/log";
import { subscriptionBag, listenEvent, type SubscriptionBag } from "../native/events";
import {
  closeReasonText,
  listenSession,
  listenTerminal,
  terminalApi,
  terminalSession,
  type ConnState,
  type TermEvent,
} from "./api";
import type { TerminalViewHandlers } from "./TerminalView";

export const MAX_TERMINALS = 4;

// A command's failure as the user reads it: commands fail with their text.
export function failText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// What the panel needs of a terminal view.
export type PanelView = {
  mount(el: HTMLElement): Promise<{ cols: number; rows: number }>;
  write(bytes: Uint8Array): void;
  note(text: string): void;
  fit(): void;
  focus(): void;
  copySelection(): void;
  pasteNow(): Promise<void>;
  dispose(): void;
  readonly size: { cols: number; rows: number };
};

export type EntryState = "opening" | "open" | "closed";

export type Entry = {
  key: number;
  term: number | null;
  state: EntryState;
  reason: string;
  view: PanelView;
  // Why opening failed, shown instead of a close reason.
  error: string;
  removed: boolean;
  sending: Promise<void>;
  backlog: Uint8Array[];
  inputFailed: boolean;
};

export type PanelSnapshot = {
  entries: { key: number; state: EntryState; text: string }[];
  current: number | null;
  conn: ConnState | null;
  viewOnly: boolean;
  connected: boolean;
  canOpen: boolean;
  active: number;
  passwordError: string;
  lastError: string;
};

export type PanelHost = {
  playId: number;
  standalone: boolean;
  makeView(handlers: Omit<TerminalViewHandlers, "mac" | "copy" | "paste">): PanelView;
  // The element the entry's surface goes in, once it is in the page.
  elementFor(key: number): Promise<HTMLElement>;
  focusPassword(): void;
  clearPassword(): void;
  changed(snapshot: PanelSnapshot): void;
};

export class TerminalPanelModel {
  entries: Entry[] = [];
  current: number | null = null;
  conn: ConnState | null = null;
  viewOnly = false;
  passwordError = "";
  lastError = "";
  private nextKey = 1;
  private opening = 0;
  private queue: TermEvent[] = [];
  private bag: SubscriptionBag | null = null;
  private stopped = false;
  private heardSession = false;

  constructor(private readonly host: PanelHost) {}

  get connected(): boolean {
    return !this.host.standalone || this.conn?.state === "connected";
  }

  get active(): number {
    return this.entries.filter((e) => e.state !== "closed").length;
  }

  get canOpen(): boolean {
    return this.active < MAX_TERMINALS && !this.viewOnly && this.connected;
  }

  snapshot(): PanelSnapshot {
    return {
      entries: this.entries.map((e) => ({ key: e.key, state: e.state, text: e.state === "closed" ? this.closedText(e) : "" })),
      current: this.current,
      conn: this.conn,
      viewOnly: this.viewOnly,
      connected: this.connected,
      canOpen: this.canOpen,
      active: this.active,
      passwordError: this.passwordError,
      lastError: this.lastError,
    };
  }

  private closedText(e: Entry): string {
    return e.error || (e.reason ? closeReasonText(e.reason) : this.lastError);
  }

  private changed(): void {
    if (!this.stopped) this.host.changed(this.snapshot());
  }

  async start(): Promise<void> {
    const id = this.host.playId;
    const bag = subscriptionBag();
    this.bag = bag;
    const subs = [
      ...listenTerminal(id, (e) => this.onEvent(e)),
      listenEvent("play-policy", (p) => this.onPolicy(p)),
    ];
    if (this.host.standalone) subs.push(listenSession(id, (c) => this.applyConn(c, true)));
    bag.add(...subs);
    await Promise.all(subs.map((s) => s.catch(() => undefined)));
    if (this.stopped) return;
    if (!this.host.standalone) {
      void this.newTerminal();
      return;
    }
    try {
      const conn = await terminalSession.state(id);
      // An event that came meanwhile is newer than this answer.
      if (conn && !this.heardSession) this.applyConn(conn, false);
    } catch (err) {
      this.lastError = failText(err);
      this.changed();
    }
  }

  private onPolicy(p: unknown): void {
    let id: unknown;
    let viewOnly: unknown;
    if (Array.isArray(p)) [id, viewOnly] = p;
    else if (p && typeof p === "object") ({ id, viewOnly } = p as { id?: unknown; viewOnly?: unknown });
    if (id !== this.host.playId || typeof viewOnly !== "boolean") return;
    this.viewOnly = viewOnly;
    this.changed();
  }

  applyConn(conn: ConnState, fromEvent: boolean): void {
    if (this.stopped) return;
    if (fromEvent) this.heardSession = true;
    this.conn = conn;
    this.viewOnly = conn.viewOnly;
    if (conn.state === "connected") {
      this.passwordError = "";
      this.host.clearPassword();
      this.changed();
      if (this.active === 0) void this.newTerminal();
      return;
    }
    for (const e of this.entries) if (e.state !== "closed") this.markClosed(e, "lost");
    this.changed();
    if (conn.state === "password") this.host.focusPassword();
  }

  private markClosed(e: Entry, reason: string): void {
    e.state = "closed";
    e.reason = reason;
    e.view.note(closeReasonText(reason));
  }

  async newTerminal(): Promise<void> {
    if (!this.canOpen || this.stopped) return;
    const key = this.nextKey++;
    let entry!: Entry;
    const view = this.host.makeView({
      onInput: (bytes) => this.input(entry, bytes),
      onResize: (cols, rows) => {
        if (entry.term !== null && entry.state !== "closed") void terminalApi.resize(this.host.playId, entry.term, cols, rows).catch(() => {});
      },
      onConsumed: (n) => {
        if (entry.term !== null && entry.state !== "closed") void terminalApi.consumed(this.host.playId, entry.term, n).catch(() => {});
      },
    });
    entry = { key, term: null, state: "opening", reason: "", view, error: "", removed: false, sending: Promise.resolve(), backlog: [], inputFailed: false };
    this.entries.push(entry);
    this.current = key;
    this.opening++;
    this.changed();
    try {
      const el = await this.host.elementFor(key);
      const size = await view.mount(el);
      if (entry.removed || this.stopped) return;
      const term = await terminalApi.open(this.host.playId, size.cols, size.rows);
      if (entry.removed || this.stopped || entry.state === "closed") {
        // Nobody shows this terminal any more.
        void terminalApi.close(this.host.playId, term).catch(() => {});
        return;
      }
      entry.term = term;
      const now = view.size;
      if (now.cols !== size.cols || now.rows !== size.rows) void terminalApi.resize(this.host.playId, term, now.cols, now.rows).catch(() => {});
      const mine = this.queue.filter((e) => e.term === term);
      this.queue = this.queue.filter((e) => e.term !== term);
      for (const e of mine) this.apply(entry, e);
      for (const bytes of entry.backlog.splice(0)) this.input(entry, bytes);
      if (this.current === key) view.focus();
    } catch (err) {
      if (!entry.removed && entry.state !== "closed") {
        entry.state = "closed";
        entry.error = failText(err);
        view.note(entry.error);
      }
    } finally {
      this.opening--;
      // Events no opening terminal can claim would wait for ever.
      if (this.opening === 0) this.queue = [];
      this.changed();
    }
  }

  private input(entry: Entry, bytes: Uint8Array): void {
    if (entry.state === "closed" || entry.removed) return;
    if (entry.term === null) {
      entry.backlog.push(bytes);
      return;
    }
    const term = entry.term;
    entry.sending = entry.sending
      .then(() => terminalApi.input(this.host.playId, term, bytes))
      .catch((err) => {
        if (entry.inputFailed || entry.state === "closed") return;
        entry.inputFailed = true;
        entry.view.note(failText(err));
        void uiLog("warn", `terminal ${term}: input failed: ${failText(err)}`);
      });
  }

  private onEvent(e: TermEvent): void {
    if (this.stopped) return;
    const entry = this.entries.find((x) => x.term === e.term && !x.removed);
    if (!entry) {
      if (this.opening > 0) this.queue.push(e);
      return;
    }
    this.apply(entry, e);
    this.changed();
  }

  private apply(entry: Entry, e: TermEvent): void {
    if (entry.state === "closed") return;
    if (e.kind === "opened") entry.state = "open";
    else if (e.kind === "data") {
      entry.state = "open";
      entry.view.write(e.bytes);
    } else this.markClosed(entry, e.reason);
  }

  closeTab(key: number): void {
    const i = this.entries.findIndex((e) => e.key === key);
    if (i < 0) return;
    const [e] = this.entries.splice(i, 1);
    e.removed = true;
    if (e.state !== "closed" && e.term !== null) void terminalApi.close(this.host.playId, e.term).catch(() => {});
    e.view.dispose();
    const last = this.entries[this.entries.length - 1];
    this.current = last ? last.key : null;
    this.changed();
    if (last) this.select(last.key);
  }

  select(key: number): void {
    const e = this.entries.find((x) => x.key === key);
    if (!e) return;
    this.current = key;
    this.changed();
    // The surface was hidden: it fits once it shows.
    queueMicrotask(() => {
      e.view.fit();
      e.view.focus();
    });
  }

  currentView(): PanelView | null {
    return this.entries.find((e) => e.key === this.current)?.view ?? null;
  }

  async submitPassword(password: string): Promise<void> {
    this.passwordError = "";
    this.changed();
    try {
      await terminalSession.retry(this.host.playId, password);
    } catch (err) {
      this.passwordError = failText(err);
      this.changed();
    }
  }

  async retry(): Promise<void> {
    this.lastError = "";
    try {
      await terminalSession.retry(this.host.playId, null);
    } catch (err) {
      this.lastError = failText(err);
    }
    this.changed();
  }

  async disconnect(): Promise<void> {
    try {
      await terminalSession.stop(this.host.playId);
    } catch (err) {
      this.lastError = failText(err);
      this.changed();
    }
  }

  async openScreen(): Promise<void> {
    this.lastError = "";
    try {
      await terminalSession.openScreen(this.host.playId);
    } catch (err) {
      this.lastError = failText(err);
    }
    this.changed();
  }

  // Every terminal still open is closed; the page is going away.
  closeAll(): void {
    for (const e of this.entries) {
      if (e.state !== "closed" && e.term !== null) void terminalApi.close(this.host.playId, e.term).catch(() => {});
    }
  }

  stop(): void {
    this.stopped = true;
    this.bag?.dispose();
    for (const e of this.entries) {
      e.removed = true;
      e.view.dispose();
    }
  }
}
