// The main window's start, once on mount, in a fixed order: what later steps
// need (capabilities, the account status) is asked for first, and the
// auto-connect of a `--connect` start runs last.

import { nativeApi } from "../native/commands";
import { events, listenEvent, type SubscriptionBag } from "../native/events";
import { accountViewOf, followAccount, type AccountStatus } from "../stores/account";
import { translate } from "../texts";
import type { ActivityFeed } from "./activity";
import type { HostPresence } from "./hostPresence";
import { withRetry } from "./hostPresence";
import type { PasswordPrompts, PromptRequest } from "./passwordPrompts";
import { services, type Startable } from "./services";
import type { Splash } from "./splash";
import type { SessionTabs } from "../tabs/sessionTabs";

export const SILENT_CHECK_MS = 8000;
export const SILENT_OVERALL_MS = 60000;
export const UPDATE_FIRST_DELAY_MS = 3000;

export type AutoConnectTarget = { id: string; pw?: string; mode?: string; nofullscreen?: boolean };

export type UpdateScheduler = {
  silentUpdate(opts: { timeoutMs: number; overallTimeoutMs: number; isBusy: () => boolean }): Promise<unknown>;
  startSchedule(opts: { isBusy: () => boolean; firstDelayMs: number }): (() => void) | void;
};

export type MainStartDeps = {
  inShell: boolean;
  presence: HostPresence;
  prompts: PasswordPrompts;
  tabs: SessionTabs;
  activity: ActivityFeed;
  splash: Splash;
  bag: SubscriptionBag;
  // Resolves once the local capabilities are known.
  followCaps: () => Promise<unknown>;
  onboardingCheck?: () => void;
  deepLinkInbox?: Startable | null;
  trayEnabled: () => boolean;
  pushControllerPrefs?: () => void;
  update?: UpdateScheduler | null;
  openView: (view: "connections" | "files") => void;
  setGuestNotice: (text: string) => void;
  // Ends whatever the start began that is not a subscription (the update schedule).
  onStop: (stop: () => void) => void;
  doc?: Document;
  account?: () => Promise<AccountStatus | null>;
};

const ignore = (p: unknown) => {
  if (p instanceof Promise) p.catch(() => {});
};

export async function runMainStart(d: MainStartDeps): Promise<void> {
  const doc = d.doc ?? document;
  // 1. capabilities and the splash (the window's boot runs beside this)
  void d.splash.run(d.followCaps());
  // 2. onboarding's start check and the account sync
  d.onboardingCheck?.();
  services.accountSync?.start();
  // 3. the frame keep-alive and the software-painting flag
  if (d.inShell) {
    nativeApi.forceAc().then(
      (on: unknown) => {
        if (on === true) void import("../native/keepalive").then((m) => m.startAcKeepalive(doc));
      },
      () => {},
    );
    nativeApi.webviewSwPainted().then(
      (sw: unknown) => {
        if (sw === true) doc.documentElement.setAttribute("data-sw-ui", "");
        else doc.documentElement.removeAttribute("data-sw-ui");
      },
      () => {},
    );
  }
  // 4. incoming connections, received files, the share boxes, the deep-link inbox
  services.incomingConnections?.start();
  services.receivedFiles?.onOpen?.(() => d.openView("files"));
  services.receivedFiles?.start();
  services.shareBoxes?.ensure?.();
  d.deepLinkInbox?.start();
  // 5. window and presence events
  const { presence, tabs, prompts, activity } = d;
  d.bag.add(
    events.showConnections(() => d.openView("connections")),
    events.openScreen((e: { id?: unknown; name?: unknown } | null) => {
      const id = e?.id === undefined || e?.id === null ? "" : String(e.id);
      if (id === "") return;
      const name = e?.name ? String(e.name) : translate("home.remoteDevice");
      void tabs.startConnect({ id, name });
    }),
    events.sessionPassword((pw: unknown) => presence.passwordChanged(String(pw ?? ""))),
    events.nodeId((id: unknown) => presence.idChanged(String(id ?? ""))),
    events.nodeOffline((text: unknown) => presence.offline(withRetry(String(text ?? "")))),
    events.nodeRestart(() => {
      if (presence.online) void presence.goOnline();
    }),
    events.nodeVersionError(() => presence.incompatible(translate("connErr.incompatibleVersion"))),
  );
  // 6. the tray and the controller preferences
  ignore(nativeApi.setTray(d.trayEnabled()));
  d.pushControllerPrefs?.();
  // 7. the account status, and going online when it allows
  const status = await (d.account ?? followAccount)();
  const view = accountViewOf(status);
  if (view === "account" || view === "guest") await presence.goOnline();
  if (tabs.disposed) return;
  // 8. host events, the fullscreen key of native code, password prompts
  d.bag.add(
    events.session((e: Record<string, unknown>) => activity.session(e)),
    events.terminalAccess((e: Record<string, unknown>) => activity.terminalAccess(e)),
    events.fsAccess((e: Record<string, unknown>) => activity.fsAccess(e)),
    events.peerAvatar((e: Record<string, unknown>) => activity.peerAvatar(e)),
    events.peerName((e: Record<string, unknown>) => activity.peerName(e)),
    events.peerId((e: Record<string, unknown>) => activity.peerId(e)),
    events.reverseRequest((e: Record<string, unknown>) => activity.reverseRequest(e)),
    events.controllerConnected((e: Record<string, unknown>) => activity.controllerConnected(e)),
    events.fullscreenToggle(() => tabs.toggleFullscreen()),
    events.authPrompt((e: PromptRequest) => prompts.prompted({ req: Number(e?.req), peer: String(e?.peer ?? "") })),
  );
  // not among the shared subscribing functions
  d.bag.add(listenEvent("peer-recording", (e: Record<string, unknown>) => activity.peerRecording(e)));
  // 9. the auto-connect of a `--connect` start, else the update schedule
  const isBusy = () => tabs.sessions.length > 0 || activity.hostSessions.length > 0;
  const target = (await nativeApi.autoConnectTarget().catch(() => null)) as AutoConnectTarget | null;
  if (tabs.disposed) return;
  const id = target && target.id ? String(target.id) : "";
  if (id !== "" && accountViewOf(status) === "guest") {
    d.setGuestNotice(translate("guest.noConnect"));
    return;
  }
  if (id !== "") {
    if (d.update) {
      await d.update
        .silentUpdate({ timeoutMs: SILENT_CHECK_MS, overallTimeoutMs: SILENT_OVERALL_MS, isBusy })
        .catch(() => undefined);
    }
    if (tabs.disposed) return;
    if (target!.pw) prompts.armAuto(id, target!.pw);
    const mode = target!.mode === "game" ? "game" : "remote";
    void tabs.startConnect({ id, name: translate("home.remoteDevice") }, mode, { holdConnecting: d.splash.done });
    if (!target!.nofullscreen && !tabs.fullscreen) tabs.toggleFullscreen();
    return;
  }
  const stop = d.update?.startSchedule({ isBusy, firstDelayMs: UPDATE_FIRST_DELAY_MS });
  if (typeof stop === "function") d.onStop(stop);
}
