// The main window's standing rules: the host stream settings that follow the
// user's preferences, the keys that steer fullscreen, the context menu, and
// the document flags the styles read.

import type { SessionTabs } from "../tabs/sessionTabs";

export const STREAM_SETTINGS_QUIET_MS = 150;
export const HOST_STREAM_KEY = "host-stream";

export type StreamPrefs = { resolution: string; fps: number; bitrate: number };
export type HostStreamCfg = { width: number; height: number; fps: number; bitrate_kbps: number; encoder: string; hdr: boolean };

export function hostStreamCfg(prefs: StreamPrefs, encoder: string, hdr: boolean): HostStreamCfg {
  const [width, height] = prefs.resolution === "4K" ? [3840, 2160] : prefs.resolution === "1080p" ? [1920, 1080] : [2560, 1440];
  return { width, height, fps: prefs.fps, bitrate_kbps: Math.round(prefs.bitrate * 1000), encoder, hdr };
}

// Pushes the newest settings once changes have been quiet for 150 ms.
export class StreamSettingsPush {
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly push: (cfg: HostStreamCfg) => void) {}

  changed(cfg: HostStreamCfg): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.push(cfg);
    }, STREAM_SETTINGS_QUIET_MS);
  }

  dispose(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}

export function isEditable(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  const el = target as HTMLElement;
  if (el.closest("input, textarea, select")) return true;
  return el.isContentEditable === true || el.closest("[contenteditable]:not([contenteditable='false'])") !== null;
}

// The page's own menu is the only one, except where text is edited.
export function onContextMenu(e: MouseEvent): void {
  if (!isEditable(e.target)) e.preventDefault();
}

// F11 or Ctrl+Shift+F12 toggles fullscreen; Escape leaves it.
export function onFullscreenKey(e: KeyboardEvent, tabs: Pick<SessionTabs, "fullscreen" | "toggleFullscreen">): void {
  if (isEditable(e.target)) return;
  const toggle = e.key === "F11" || (e.key === "F12" && e.ctrlKey && e.shiftKey);
  if (toggle) {
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) tabs.toggleFullscreen();
    return;
  }
  if (e.key === "Escape" && tabs.fullscreen && !e.repeat && !e.defaultPrevented) tabs.toggleFullscreen();
}

// data-occluded: a native viewer covers the page; data-gaming: a game session shows.
export function documentFlags(tabs: Pick<SessionTabs, "splitMode" | "activeSession">): { occluded: boolean; gaming: boolean } {
  const s = tabs.splitMode === "off" ? tabs.activeSession : null;
  return {
    occluded: s !== null && s.native && s.phase === "active" && s.ready,
    gaming: s !== null && s.mode === "game",
  };
}

export function applyDocumentFlags(doc: Document, flags: { occluded: boolean; gaming: boolean }): void {
  doc.documentElement.toggleAttribute("data-occluded", flags.occluded);
  doc.documentElement.toggleAttribute("data-gaming", flags.gaming);
}

// Native code routes input to no session while the window shows home: on
// every focus of the window, and whenever the home tab turns active in a
// focused document.
export function followHomeFocus(
  tabs: Pick<SessionTabs, "activeTab" | "subscribe">,
  send: () => void,
  win: Pick<Window, "addEventListener" | "removeEventListener"> = window,
  doc: Pick<Document, "hasFocus"> = document,
): () => void {
  let wasHome = tabs.activeTab === "home";
  const stop = tabs.subscribe((t) => {
    const home = t.activeTab === "home";
    if (home && !wasHome && doc.hasFocus()) send();
    wasHome = home;
  });
  win.addEventListener("focus", send);
  return () => {
    stop();
    win.removeEventListener("focus", send);
  };
}

type Watchable<T> = { subscribe(run: (value: T) => void): () => void };

// Every change of the stream preferences or of the encoder and HDR settings
// pushes the host stream settings once things are quiet; `save` is the
// settings' save under HOST_STREAM_KEY, which reports its progress and failure.
export function followHostStream(
  prefs: Watchable<StreamPrefs>,
  engine: Watchable<{ encoder: string; hdr: boolean }>,
  save: (key: string, run: () => Promise<unknown>) => unknown,
  send: (cfg: HostStreamCfg) => Promise<unknown>,
): () => void {
  let p: StreamPrefs | null = null;
  let e: { encoder: string; hdr: boolean } | null = null;
  const push = new StreamSettingsPush((cfg) => {
    save(HOST_STREAM_KEY, () => send(cfg));
  });
  const update = () => {
    if (p && e) push.changed(hostStreamCfg(p, e.encoder, e.hdr));
  };
  // A store tells of every write; only a change of what the host gets counts
  // (a save of some other page setting sends nothing).
  const a = prefs.subscribe((v) => {
    if (p && p.resolution === v.resolution && p.fps === v.fps && p.bitrate === v.bitrate) return;
    p = { resolution: v.resolution, fps: v.fps, bitrate: v.bitrate };
    update();
  });
  const b = engine.subscribe((v) => {
    if (e && e.encoder === v.encoder && e.hdr === v.hdr) return;
    e = { encoder: v.encoder, hdr: v.hdr };
    update();
  });
  return () => {
    a();
    b();
    push.dispose();
  };
}
