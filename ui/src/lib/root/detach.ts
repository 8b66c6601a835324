// Moving a session tab into a window of its own and taking it back: the
// session view hands over its state, so the stream is never reconnected.

import { listenEvent, type SubscriptionBag } from "../native/events";
import type { SessionTabs } from "../tabs/sessionTabs";
import { messageOf, Observable } from "./observable";
import { services, type DetachService } from "./services";

export type MountedView = { transferState(): unknown };

type Reattached = { session?: { playId?: unknown; tabId?: unknown }; view?: unknown } | null;

export type SessionDetachDeps = {
  selfId: () => string;
  // Lets the page draw the tab as detached before native code moves the video.
  settle: () => Promise<void>;
  service?: () => DetachService | null;
};

export class SessionDetach extends Observable {
  detachError = "";
  readonly savedViews = new Map<number, unknown>();
  readonly mounted = new Map<number, MountedView>();
  #moving = new Set<number>();

  constructor(
    private readonly tabs: SessionTabs,
    private readonly deps: SessionDetachDeps,
  ) {
    super();
  }

  #service(): DetachService | null {
    return (this.deps.service ?? (() => services.detach))();
  }

  // Without the operation the tab strip offers no detach.
  get available(): boolean {
    return this.#service() !== null;
  }

  canDetach(tabId: number): boolean {
    const s = this.tabs.sessions.find((e) => e.tabId === tabId);
    return this.available && !!s && s.phase === "active" && !s.detached && !this.#moving.has(tabId);
  }

  async detach(tabId: number): Promise<void> {
    const service = this.#service();
    const s = this.tabs.sessions.find((e) => e.tabId === tabId);
    const mounted = this.mounted.get(tabId);
    if (!service || !s || !mounted || !this.canDetach(tabId)) return;
    this.#moving.add(tabId);
    let view: unknown;
    try {
      // A change still under way is refused with its worded wait; the tab stays.
      view = await mounted.transferState();
    } catch (e) {
      this.#moving.delete(tabId);
      this.detachError = messageOf(e);
      this.changed();
      return;
    }
    if (view === undefined || view === null || !this.tabs.sessions.some((e) => e.tabId === tabId)) {
      this.#moving.delete(tabId);
      return;
    }
    this.savedViews.set(tabId, view);
    const wasActive = this.tabs.activeTab === tabId;
    this.tabs.markDetached(tabId, true);
    this.detachError = "";
    this.changed();
    try {
      await this.deps.settle();
      const session = { ...(this.tabs.sessions.find((e) => e.tabId === tabId) ?? s) } as Record<string, unknown>;
      await service.detach({ session, view, selfId: this.deps.selfId() });
      if (wasActive && this.tabs.activeTab === tabId) this.tabs.setActive("home");
    } catch (e) {
      this.tabs.markDetached(tabId, false);
      this.detachError = messageOf(e);
      this.changed();
    } finally {
      this.#moving.delete(tabId);
    }
  }

  // Event "session-reattached" {session, view}.
  reattached(payload: Reattached): void {
    const playId = Number(payload?.session?.playId);
    const s = this.tabs.sessions.find((e) => e.playId === playId && e.playId >= 0);
    if (!s) return;
    if (this.tabs.splitMode !== "off") this.tabs.exitSplit();
    this.savedViews.set(s.tabId, payload?.view);
    this.tabs.markDetached(s.tabId, false);
    this.tabs.setActive(s.tabId);
    this.changed();
  }

  // A session window closed by the user ends its session; inside the
  // application native code says so with "play-ended".
  closed(playId: number): void {
    this.tabs.playEnded(playId);
  }

  listen(bag: SubscriptionBag): void {
    const service = this.#service();
    if (service?.listen) {
      const off = service.listen(
        (p) => this.reattached(p as Reattached),
        (id) => this.closed(id),
      );
      bag.add(Promise.resolve(off));
      return;
    }
    bag.add(listenEvent("session-reattached", (p: Reattached) => this.reattached(p)));
  }
}
