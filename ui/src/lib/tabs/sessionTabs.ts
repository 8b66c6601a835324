// The main window's outgoing sessions: one tab per connect, from connecting
// to active once the viewer shows its first frame; split panes in which
// several sessions share the window; fullscreen.

import { invokeCommand, nativeApi } from "../native/commands";
import { setWindowFullscreen } from "../native/clipboard";
import { events, subscriptionBag, type SubscriptionBag } from "../native/events";
import { isShell } from "../native/shell";
import { messageOf, Observable } from "../root/observable";
import { services, type ConnectMode } from "../root/services";
import { ConnectDeadline } from "./connectDeadline";
import { connectErrorText } from "./connectError";

export const VIEWER_PORT = 9000;
export const CONNECT_DEADLINE_MS = 45000;
export const AFTER_PASSWORD_MS = 30000;
export const READY_FALLBACK_MS = 10000;

export type SplitMode = "off" | "h2" | "v2" | "grid4";
export type Layout = Exclude<SplitMode, "off">;
export type Target = { id: string; name: string };
export type HostDisplay = { idx: number; virtual_screen?: boolean; [key: string]: unknown };

export type SessionEntry = {
  tabId: number;
  playId: number;
  phase: "connecting" | "active";
  ready: boolean;
  since: number;
  target: Target;
  label?: string;
  mode: ConnectMode;
  conn: "direct" | "relay";
  wsPort: number;
  audioWsPort: number;
  native: boolean;
  embedded: boolean;
  macLayer: boolean;
  hostCodecs: string[];
  hostEncoders: string[];
  hostDisplays: HostDisplay[];
  hostFeatures: string[];
  displayIdx: number | null;
  windowHwnd: number | null;
  detached: boolean;
};

export type PlayStartInfo = {
  id: number;
  transport?: string;
  ws_port?: number;
  audio_ws_port?: number;
  native?: boolean;
  embedded?: boolean;
  mac_layer?: boolean;
  host_codecs?: string[];
  host_encoders?: string[];
  host_displays?: HostDisplay[];
  host_features?: string[];
};

export type StartArgs = {
  target: string;
  port: number;
  codec: string;
  encoder: string;
  gamepad: boolean;
  gameMode: boolean;
  quality: string | null;
  touchpadAsMouse: boolean;
  displayIdx: number | null;
  windowHwnd: number | null;
  password: string | null;
  linkId: string | null;
};

// The page settings a connect reads.
export type ConnectSettings = {
  codec: string;
  encoder: string;
  forwardControllers: boolean;
  quality: string | null;
  touchpadAsMouse: boolean;
};

export type TabsApi = {
  startRemotePlay(args: StartArgs): Promise<PlayStartInfo>;
  stopStream(id: number): Promise<unknown>;
  closeSessionWindow(id: number): Promise<unknown>;
  setPaneCount(count: number): Promise<unknown>;
  setPlayResolution(id: number, width: number, height: number): Promise<unknown>;
  setActiveSession(playId: number): Promise<unknown>;
  setWindowFullscreen(on: boolean): Promise<unknown>;
};

export const nativeTabsApi: TabsApi = {
  startRemotePlay: (a) =>
    nativeApi.startRemotePlay(a.target, a.port, a.codec, a.encoder, a.gamepad, a.gameMode, a.quality, a.touchpadAsMouse, a.displayIdx, a.windowHwnd, a.password, a.linkId),
  stopStream: (id) => nativeApi.stopStream(id),
  closeSessionWindow: (id) => invokeCommand("close_session_window", { id }),
  setPaneCount: (count) => nativeApi.setPaneCount(count),
  setPlayResolution: (id, w, h) => nativeApi.setPlayResolution(id, w, h),
  setActiveSession: (playId) => nativeApi.setActiveSession(playId),
  setWindowFullscreen: (on) => setWindowFullscreen(on),
};

export type SessionTabsDeps = {
  api: TabsApi;
  settings: () => ConnectSettings;
  onAuthDone: (target: string) => void;
  inShell?: boolean;
  now?: () => number;
};

export type ConnectOptions = {
  displayIdx?: number | null;
  windowHwnd?: number | null;
  password?: string | null;
  linkId?: string | null;
  holdConnecting?: Promise<unknown>;
};

const peerKey = (id: string) => String(id).replace(/\s+/g, "");
const quiet = (p: Promise<unknown> | unknown) => {
  if (p instanceof Promise) p.catch(() => {});
};

export function paneSlots(layout: Layout): number {
  return layout === "grid4" ? 4 : 2;
}

// Where pane i sits in the stage's grid (1-based lines).
export function gridPlace(layout: Layout, i: number): { column: number; row: number } {
  if (layout === "h2") return { column: i + 1, row: 1 };
  if (layout === "v2") return { column: 1, row: i + 1 };
  return { column: (i % 2) + 1, row: Math.floor(i / 2) + 1 };
}

// The size each pane's stream is asked for; 0 by 0 is the viewer's own.
export function paneResolution(activePanes: number): [number, number] {
  if (activePanes <= 1) return [0, 0];
  if (activePanes === 2) return [1280, 720];
  return [960, 540];
}

export class SessionTabs extends Observable {
  sessions: SessionEntry[] = [];
  activeTab: "home" | number = "home";
  fullscreen = false;
  connectErr = "";
  splitMode: SplitMode = "off";
  panes: (number | null)[] = [];
  focusedPane = 0;

  #nextTab = 0;
  #waiting = new Set<string>();
  #attempts = new Map<number, { peer: string; deadline: ConnectDeadline }>();
  #early = new Map<number, "ready" | "ended">();
  #fallbacks = new Map<number, ReturnType<typeof setTimeout>>();
  #panesEpoch = 0;
  #disposed = false;
  #bag: SubscriptionBag | null = null;
  readonly #inShell: boolean;
  readonly #now: () => number;

  constructor(private readonly deps: SessionTabsDeps) {
    super();
    this.#inShell = deps.inShell ?? isShell;
    this.#now = deps.now ?? (() => Date.now());
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  // Listens to the viewer's reports and the window leaving fullscreen.
  attach(): void {
    if (this.#bag || this.#disposed) return;
    this.#bag = subscriptionBag();
    this.#bag.add(
      events.playReady((id: unknown) => this.playReady(Number(id))),
      events.playEnded((id: unknown) => this.playEnded(Number(id))),
      events.windowLeftFullscreen(() => this.windowLeftFullscreen()),
    );
  }

  #find(tabId: number): SessionEntry | undefined {
    return this.sessions.find((s) => s.tabId === tabId);
  }

  #update(tabId: number, patch: Partial<SessionEntry>): void {
    this.sessions = this.sessions.map((s) => (s.tabId === tabId ? { ...s, ...patch } : s));
  }

  get activeSession(): SessionEntry | null {
    return typeof this.activeTab === "number" ? (this.#find(this.activeTab) ?? null) : null;
  }

  async startConnect(target: Target, mode: ConnectMode = "remote", opts: ConnectOptions = {}): Promise<number | undefined> {
    if (this.#disposed) return undefined;
    this.connectErr = "";
    const peer = peerKey(target.id);
    const displayIdx = opts.displayIdx ?? null;
    const windowHwnd = opts.windowHwnd ?? null;
    if (peer !== "" && displayIdx === null && windowHwnd === null) {
      const open = this.sessions.find((s) => peerKey(s.target.id) === peer && s.mode === mode);
      if (open) {
        if (open.detached) services.detach?.focus(open.playId);
        else this.activeTab = open.tabId;
        this.changed();
        return open.tabId;
      }
    }
    const tabId = this.#nextTab++;
    this.sessions = [
      ...this.sessions,
      {
        tabId, playId: -1, phase: "connecting", ready: false, since: 0, target: { id: target.id, name: target.name }, mode,
        conn: "direct", wsPort: 0, audioWsPort: 0, native: false, embedded: false, macLayer: false,
        hostCodecs: [], hostEncoders: [], hostDisplays: [], hostFeatures: [], displayIdx, windowHwnd, detached: false,
      },
    ];
    this.activeTab = tabId;
    this.changed();

    if (opts.holdConnecting) await opts.holdConnecting.catch(() => undefined);
    if (this.#disposed || !this.#find(tabId)) return undefined;

    const deadline = new ConnectDeadline(() => this.#waiting.has(peer), CONNECT_DEADLINE_MS);
    this.#attempts.set(tabId, { peer, deadline });
    const s = this.deps.settings();
    try {
      const attempt = Promise.resolve().then(() =>
        this.deps.api.startRemotePlay({
          target: target.id, port: VIEWER_PORT, codec: s.codec, encoder: s.encoder, gamepad: s.forwardControllers,
          gameMode: mode === "game", quality: s.quality, touchpadAsMouse: s.touchpadAsMouse, displayIdx, windowHwnd,
          password: opts.password ?? null, linkId: opts.linkId ?? null,
        }),
      );
      const info = await deadline.wait(attempt, (late) => this.#stop(Number(late?.id)));
      const answered = Number(info?.id);
      const early = this.#early.get(answered);
      if (this.#disposed || !this.#find(tabId) || early === "ended") {
        this.#stop(answered);
        if (early === "ended" && !this.#disposed && this.#find(tabId)) this.#endTab(tabId);
        return undefined;
      }
      const native = info.native === true;
      this.#update(tabId, {
        playId: this.#inShell ? answered : tabId,
        phase: native && this.#inShell ? "connecting" : "active",
        since: native && this.#inShell ? 0 : this.#now(),
        conn: info.transport === "relay" ? "relay" : "direct",
        wsPort: info.ws_port ?? 0,
        audioWsPort: info.audio_ws_port ?? 0,
        native,
        embedded: info.embedded === true,
        macLayer: info.mac_layer === true,
        hostCodecs: info.host_codecs ?? [],
        hostEncoders: info.host_encoders ?? [],
        hostDisplays: info.host_displays ?? [],
        hostFeatures: info.host_features ?? [],
      });
      this.changed();
      this.#fallbacks.set(
        tabId,
        setTimeout(() => {
          this.#fallbacks.delete(tabId);
          this.markReady(tabId);
        }, READY_FALLBACK_MS),
      );
      if (early === "ready") this.markReady(tabId);
      const game = mode === "game";
      services.deviceBook?.recordConnection(target.id, target.name, game ? "console" : "pc", game ? "game" : "remote");
      return tabId;
    } catch (e) {
      if (!this.#disposed && this.#find(tabId)) {
        this.connectErr = connectErrorText(messageOf(e));
        this.removeTab(tabId);
      }
      return undefined;
    } finally {
      this.#attempts.delete(tabId);
      if (this.#attempts.size === 0) this.#early.clear();
      if (![...this.#attempts.values()].some((a) => a.peer === peer)) {
        this.#waiting.delete(peer);
        this.deps.onAuthDone(target.id);
      }
    }
  }

  #stop(playId: number): void {
    if (!Number.isFinite(playId) || playId < 0) return;
    quiet(this.deps.api.stopStream(playId));
  }

  playReady(playId: number): void {
    this.#report(playId, "ready");
  }

  playEnded(playId: number): void {
    this.#report(playId, "ended");
  }

  #report(playId: number, kind: "ready" | "ended"): void {
    if (this.#disposed || !Number.isFinite(playId)) return;
    const known = playId >= 0 ? this.sessions.find((s) => s.playId === playId) : undefined;
    if (known) {
      if (kind === "ready") this.markReady(known.tabId);
      else this.#endTab(known.tabId);
      return;
    }
    if (playId >= 0 && this.#attempts.size > 0 && this.#early.get(playId) !== "ended") this.#early.set(playId, kind);
  }

  markReady(tabId: number): void {
    const timer = this.#fallbacks.get(tabId);
    if (timer !== undefined) clearTimeout(timer);
    this.#fallbacks.delete(tabId);
    const s = this.#find(tabId);
    if (!s || this.#disposed) return;
    if (!(s.phase === "active" && s.ready)) {
      this.#update(tabId, { phase: "active", ready: true, since: s.since || this.#now() });
      this.changed();
    }
    if (this.splitMode === "off") return;
    const pane = this.panes.indexOf(tabId);
    if (pane < 0) return;
    const [w, h] = paneResolution(this.activePaneCount);
    quiet(this.deps.api.setPlayResolution(s.playId, w, h));
    if (pane === this.focusedPane) quiet(this.deps.api.setActiveSession(s.playId));
  }

  notifyAuthStart(peer: string): void {
    this.#waiting.add(peerKey(peer));
  }

  notifyAuthSubmit(peer: string): void {
    const key = peerKey(peer);
    this.#waiting.delete(key);
    for (const a of this.#attempts.values()) if (a.peer === key && a.deadline.expired) a.deadline.resume(AFTER_PASSWORD_MS);
  }

  #lastAttached(): "home" | number {
    const attached = this.sessions.filter((s) => !s.detached);
    return attached.length > 0 ? attached[attached.length - 1].tabId : "home";
  }

  removeTab(tabId: number): void {
    this.#attempts.get(tabId)?.deadline.cancel();
    const timer = this.#fallbacks.get(tabId);
    if (timer !== undefined) clearTimeout(timer);
    this.#fallbacks.delete(tabId);
    if (!this.#find(tabId)) return;
    this.sessions = this.sessions.filter((s) => s.tabId !== tabId);
    if (this.activeTab === tabId) this.activeTab = this.#lastAttached();
    const pane = this.panes.indexOf(tabId);
    if (pane >= 0) {
      this.panes = this.panes.map((p) => (p === tabId ? null : p));
      this.#sendPaneCount();
      this.#sendResolutions();
    }
    this.changed();
  }

  // The viewer is gone: the tab closes, and a window that only showed it
  // leaves fullscreen.
  #endTab(tabId: number): void {
    this.removeTab(tabId);
    if (this.sessions.length === 0 && this.fullscreen) this.#setFullscreen(false);
  }

  endSession(tabId: number): void {
    const s = this.#find(tabId);
    if (!s) return;
    if (s.playId >= 0) {
      const id = s.playId;
      if (s.detached) {
        this.deps.api.closeSessionWindow(id).catch(() => this.#stop(id));
      } else {
        this.#stop(id);
      }
    }
    this.#endTab(tabId);
  }

  renameTab(tabId: number, name: string): void {
    const s = this.#find(tabId);
    if (!s) return;
    const label = String(name).trim();
    this.sessions = this.sessions.map((e) => {
      if (e.tabId !== tabId) return e;
      const { label: _old, ...rest } = e;
      return label === "" ? rest : { ...rest, label };
    });
    this.changed();
  }

  // The main content's flash of a failed connect was dismissed.
  clearConnectErr(): void {
    if (this.connectErr === "") return;
    this.connectErr = "";
    this.changed();
  }

  setActive(tab: "home" | number): void {
    if (tab !== "home" && !this.#find(tab)) return;
    this.activeTab = tab;
    this.changed();
  }

  // Shown in a window of its own, or back in this one.
  markDetached(tabId: number, detached: boolean): void {
    if (!this.#find(tabId)) return;
    this.#update(tabId, { detached });
    if (detached && this.panes.includes(tabId)) this.panes = this.panes.map((p) => (p === tabId ? null : p));
    this.#sendPaneCount();
    this.changed();
  }

  get activePaneCount(): number {
    if (this.splitMode === "off") return 1;
    return Math.max(1, this.panes.filter((p) => p !== null).length);
  }

  get detachedCount(): number {
    return this.sessions.filter((s) => s.detached).length;
  }

  #sendPaneCount(): void {
    quiet(this.deps.api.setPaneCount(this.activePaneCount + this.detachedCount));
  }

  #sendResolutions(): void {
    const [w, h] = paneResolution(this.activePaneCount);
    for (const tab of this.panes) {
      if (tab === null) continue;
      const s = this.#find(tab);
      if (s && s.playId >= 0) quiet(this.deps.api.setPlayResolution(s.playId, w, h));
    }
  }

  #focusSession(pane: number): void {
    const tab = this.panes[pane];
    const s = tab === null || tab === undefined ? undefined : this.#find(tab);
    if (s && s.playId >= 0) quiet(this.deps.api.setActiveSession(s.playId));
  }

  enterSplit(layout: Layout): void {
    const panes: (number | null)[] = new Array(paneSlots(layout)).fill(null);
    const active = this.activeSession;
    if (active && !active.detached) panes[0] = active.tabId;
    this.#panesEpoch++;
    this.panes = panes;
    this.splitMode = layout;
    this.focusedPane = 0;
    this.changed();
    this.#sendPaneCount();
    this.#sendResolutions();
    this.#focusSession(0);
  }

  setLayout(layout: Layout): void {
    if (this.splitMode === "off") {
      this.enterSplit(layout);
      return;
    }
    const n = paneSlots(layout);
    const panes = this.panes.slice(0, n);
    while (panes.length < n) panes.push(null);
    this.#panesEpoch++;
    this.panes = panes;
    this.splitMode = layout;
    if (this.focusedPane >= n) this.focusedPane = 0;
    this.changed();
    this.#sendPaneCount();
    this.#sendResolutions();
    this.#focusSession(this.focusedPane);
  }

  exitSplit(): void {
    if (this.splitMode === "off") return;
    const focused = this.panes[this.focusedPane] ?? null;
    const first = this.panes.find((p) => p !== null) ?? null;
    this.activeTab = focused ?? first ?? this.#lastAttached();
    this.#panesEpoch++;
    this.panes = [];
    this.splitMode = "off";
    this.focusedPane = 0;
    this.changed();
    this.#sendPaneCount();
    for (const s of this.sessions) if (!s.detached && s.playId >= 0) quiet(this.deps.api.setPlayResolution(s.playId, 0, 0));
    const active = this.activeSession;
    if (active && active.playId >= 0) quiet(this.deps.api.setActiveSession(active.playId));
  }

  focusPane(i: number): void {
    if (!Number.isInteger(i) || i < 0 || i >= this.panes.length) return;
    this.focusedPane = i;
    this.changed();
    this.#focusSession(i);
  }

  async connectIntoPane(pane: number, target: Target, displayIdx: number | null = null, windowHwnd: number | null = null): Promise<void> {
    if (!Number.isInteger(pane) || pane < 0 || pane >= this.panes.length) return;
    const epoch = this.#panesEpoch;
    const display = displayIdx ?? (windowHwnd === null ? (this.freeDisplayFor(target) ?? null) : null);
    const tab = await this.startConnect(target, "remote", { displayIdx: display, windowHwnd });
    if (tab === undefined || epoch !== this.#panesEpoch || this.#disposed || !this.#find(tab)) return;
    this.panes = this.panes.map((p, i) => (i === pane ? tab : p === tab ? null : p));
    this.focusedPane = pane;
    this.changed();
    this.#sendPaneCount();
    this.#sendResolutions();
    this.#focusSession(pane);
  }

  #sessionsTo(target: Target | string): SessionEntry[] {
    const key = peerKey(typeof target === "string" ? target : target.id);
    return this.sessions.filter((s) => peerKey(s.target.id) === key);
  }

  hostDisplaysFor(target: Target | string): HostDisplay[] {
    return this.#sessionsTo(target).find((s) => s.hostDisplays.length > 0)?.hostDisplays ?? [];
  }

  livePlayIdForHost(target: Target | string): number | null {
    return this.#sessionsTo(target).find((s) => s.playId >= 0)?.playId ?? null;
  }

  // A tab that asked for no display shows the host's first one.
  usedDisplaysFor(target: Target | string, except?: number): number[] {
    return this.#sessionsTo(target)
      .filter((s) => s.tabId !== except && s.windowHwnd === null)
      .map((s) => s.displayIdx ?? 0);
  }

  freeDisplayFor(target: Target | string): number | undefined {
    if (this.#sessionsTo(target).length === 0) return undefined;
    const used = new Set(this.usedDisplaysFor(target));
    const reported = this.hostDisplaysFor(target).filter((d) => !d.virtual_screen).map((d) => d.idx);
    const candidates = reported.length > 0 ? reported : [0, 1, 2, 3];
    return candidates.find((idx) => !used.has(idx));
  }

  toggleFullscreen(): void {
    this.#setFullscreen(!this.fullscreen);
  }

  #setFullscreen(on: boolean): void {
    this.fullscreen = on;
    this.changed();
    quiet(this.deps.api.setWindowFullscreen(on));
  }

  windowLeftFullscreen(): void {
    if (!this.fullscreen) return;
    this.fullscreen = false;
    this.changed();
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#bag?.dispose();
    this.#bag = null;
    this.#early.clear();
    for (const a of this.#attempts.values()) a.deadline.cancel();
    for (const t of this.#fallbacks.values()) clearTimeout(t);
    this.#fallbacks.clear();
  }
}
