// The state behind a detached session window's page: the hand-over payload
// it fetched, its window's look (buttons, focus, fullscreen), and the way
// back into the main window, which waits for the session view to hand over
// its state so the stream is never reconnected.

import { DEFAULT_BUTTON_LAYOUT, parseButtonLayout, type ButtonLayout } from "../chrome/buttonLayout";
import { messageOf, Observable } from "../root/observable";
import type { DetachOps, DetachPayload } from "./detach";

// The mounted session view; its hand-over fails with a worded error while a change is still under way.
export type HandOver = { transferState(): Promise<unknown> | unknown };

export type DetachedSessionDeps = {
  id: number;
  ops: Pick<DetachOps, "fetch" | "reattach">;
  platform: "macos" | "windows" | "linux";
  inShell: boolean;
  buttonLayout: () => Promise<unknown>;
  setActiveSession: (playId: number) => Promise<unknown>;
  setFullscreen: (on: boolean) => Promise<unknown>;
  closeWindow: () => Promise<unknown>;
  // Lets the page draw "moving" before the video leaves this window.
  settle: () => Promise<void>;
};

export class DetachedSession extends Observable {
  payload: DetachPayload | null = null;
  error = "";
  moving = false;
  busy = false;
  focused = true;
  fullscreen = false;
  maximized = false;
  layout: ButtonLayout = parseButtonLayout(DEFAULT_BUTTON_LAYOUT);
  view: HandOver | null = null;

  constructor(private readonly deps: DetachedSessionDeps) {
    super();
  }

  async start(): Promise<void> {
    if (this.deps.platform !== "macos") {
      try {
        this.layout = parseButtonLayout(await this.deps.buttonLayout());
      } catch {
        this.layout = parseButtonLayout(DEFAULT_BUTTON_LAYOUT);
      }
    }
    try {
      this.payload = await this.deps.ops.fetch(this.deps.id);
    } catch (e) {
      this.error = messageOf(e);
    }
    this.changed();
  }

  // The window's own buttons; where none are drawn the page offers its close button.
  get drawsButtons(): boolean {
    return this.deps.inShell && this.deps.platform !== "macos" && !this.fullscreen;
  }

  get title(): string {
    const s = (this.payload?.session ?? {}) as { label?: unknown; target?: { name?: unknown } };
    if (typeof s.label === "string" && s.label.trim()) return s.label;
    if (typeof s.target?.name === "string" && s.target.name.trim()) return s.target.name;
    return "Kestrune";
  }

  get canReturn(): boolean {
    return !!this.payload && !this.moving && !this.busy;
  }

  // "play-ended": the host or the page ended this session.
  ended(playId: unknown): void {
    if (Number(playId) === this.deps.id) void this.close();
  }

  focusChanged(focused: boolean): void {
    this.focused = focused;
    if (focused) void this.deps.setActiveSession(this.deps.id).catch(() => {});
    this.changed();
  }

  resized(fullscreen: boolean, maximized: boolean): void {
    this.fullscreen = fullscreen;
    this.maximized = maximized;
    this.changed();
  }

  async returnToMain(): Promise<void> {
    if (!this.canReturn || !this.payload) return;
    this.busy = true;
    this.error = "";
    this.changed();
    let view: unknown;
    try {
      if (!this.view) throw new Error("The session is not shown yet.");
      view = await this.view.transferState();
    } catch (e) {
      this.busy = false;
      this.error = messageOf(e);
      this.changed();
      return;
    }
    const payload = { ...this.payload, view };
    this.payload = payload;
    this.moving = true;
    this.changed();
    try {
      await this.deps.settle();
      await this.deps.ops.reattach(payload);
    } catch (e) {
      // The session stays here, its view still handed over: it is shown again from that state.
      this.moving = false;
      this.error = messageOf(e);
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  async setFullscreen(on: boolean): Promise<void> {
    try {
      await this.deps.setFullscreen(on);
    } catch (e) {
      this.error = messageOf(e);
      this.changed();
    }
  }

  async close(): Promise<void> {
    try {
      await this.deps.closeWindow();
    } catch (e) {
      this.error = messageOf(e);
      this.changed();
    }
  }
}
