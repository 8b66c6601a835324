// The main window's controllers, built and wired together once: the password
// prompts pause and resume the tabs' deadlines, the tabs close a target's
// prompt when its attempt ends, and going online follows the account.

import { derived, get } from "svelte/store";
import { nativeApi } from "../native/commands";
import { subscriptionBag, type SubscriptionBag } from "../native/events";
import { uiLog } from "../native/log";
import { isShell } from "../native/shell";
import { accountAllows, accountStatus, accountView } from "../stores/account";
import { configRevision } from "../stores/configRevision";
import { savedSetting } from "../stores/saved";
import { uiSettings } from "../stores/settings";
import { nativeTabsApi, SessionTabs, type ConnectSettings, type TabsApi } from "../tabs/sessionTabs";
import { ActivityFeed } from "./activity";
import { AutoOnline } from "./autoOnline";
import { SessionDetach } from "./detach";
import { HostPresence, nativePresenceDeps, type HostPresenceDeps } from "./hostPresence";
import { nativePromptDeps, PasswordPrompts } from "./passwordPrompts";
import { applyDocumentFlags, documentFlags, followHomeFocus, followHostStream, onContextMenu, onFullscreenKey } from "./rules";
import { services } from "./services";
import { Splash } from "./splash";

export type MainWindow = {
  presence: HostPresence;
  prompts: PasswordPrompts;
  tabs: SessionTabs;
  activity: ActivityFeed;
  splash: Splash;
  detach: SessionDetach;
  autoOnline: AutoOnline;
  bag: SubscriptionBag;
  onStop: (stop: () => void) => void;
  dispose: () => void;
};

export type MainWindowOptions = {
  settings: () => ConnectSettings;
  inShell?: boolean;
  tabsApi?: TabsApi;
  presenceDeps?: Partial<HostPresenceDeps>;
  // Lets the page draw a tab as detached before native code moves its video.
  settle?: () => Promise<void>;
};

// Two frames, or 100 ms when frames do not come (a hidden window).
export function settleFrames(): Promise<void> {
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, 100);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

export function createMainWindow(opts: MainWindowOptions): MainWindow {
  const inShell = opts.inShell ?? isShell;
  const allowed = () => accountAllows(get(accountStatus));
  const prompts: { current: PasswordPrompts | null } = { current: null };
  const tabs = new SessionTabs({
    api: opts.tabsApi ?? nativeTabsApi,
    settings: opts.settings,
    inShell,
    onAuthDone: (target) => prompts.current?.closeFor(target),
  });
  prompts.current = new PasswordPrompts(nativePromptDeps(tabs));
  const presence = new HostPresence({ ...nativePresenceDeps(allowed), ...opts.presenceDeps });
  const activity = new ActivityFeed({
    now: () => Date.now(),
    guest: () => get(accountView) === "guest",
    hasOutgoing: () => tabs.sessions.length > 0,
  });
  const splash = new Splash();
  const bag = subscriptionBag();
  const detach = new SessionDetach(tabs, { selfId: () => presence.id, settle: opts.settle ?? settleFrames });
  detach.listen(bag);
  const autoOnline = new AutoOnline(presence, allowed());
  const stops: (() => void)[] = [];

  stops.push(accountStatus.subscribe((s) => autoOnline.allowedChanged(accountAllows(s))));
  let firstRevision = true;
  stops.push(
    configRevision.subscribe(() => {
      if (firstRevision) {
        firstRevision = false;
        return;
      }
      if (inShell) void presence.refreshConfig();
    }),
  );
  tabs.attach();
  if (typeof window !== "undefined") {
    stops.push(followHomeFocus(tabs, () => nativeApi.setActiveSession(0).catch(() => {})));
    const onKey = (e: KeyboardEvent) => onFullscreenKey(e, tabs);
    window.addEventListener("keydown", onKey);
    document.addEventListener("contextmenu", onContextMenu);
    stops.push(() => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("contextmenu", onContextMenu);
    });
    stops.push(tabs.subscribe((t) => applyDocumentFlags(document, documentFlags(t))));
  }
  // The host's stream settings follow the stream preferences once their store is there.
  if (inShell && !services.streamPrefs) {
    uiLog("debug", "host stream: no stream preferences in this page; the host keeps its own stream settings").catch(() => {});
  } else if (inShell && services.streamPrefs) {
    const engine = derived(uiSettings, (s) => ({ encoder: s.encoder, hdr: s.hdr }));
    stops.push(
      followHostStream(
        services.streamPrefs,
        engine,
        (key, run) => savedSetting.saveAsync(key, run),
        (cfg) => nativeApi.setStreamSettings(cfg),
      ),
    );
  }

  return {
    presence,
    prompts: prompts.current,
    tabs,
    activity,
    splash,
    detach,
    autoOnline,
    bag,
    onStop: (stop) => stops.push(stop),
    dispose: () => {
      for (const stop of stops.splice(0)) {
        try {
          stop();
        } catch {
          // the others still end
        }
      }
      bag.dispose();
      autoOnline.dispose();
      prompts.current?.dispose();
      presence.dispose();
      tabs.dispose();
      activity.dispose();
    },
  };
}
