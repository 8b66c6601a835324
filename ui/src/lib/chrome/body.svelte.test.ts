// The body of the main window under happy-dom: the sidebar's groups, counts
// and status, the main content's view switch with its callbacks and its
// flash, and the restart notices over a stand-in waiter.

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { get, writable } from "svelte/store";
import { translate } from "../texts";
import { SIDEBAR, type MainView } from "../root/layout";
import { services, type RestartBinding, type RestartWait } from "../root/services";
import { views } from "../root/views";
import { accountStatus } from "../stores/account";
import type { SessionEntry } from "../tabs/sessionTabs";
import { stubView, type Seen } from "../testing/stubs";
import MainContent from "./MainContent.svelte";
import RestartNotices from "./RestartNotices.svelte";
import Sidebar from "./Sidebar.svelte";
import { nextSettingsTab } from "./settingsTab";

let mounted: Record<string, unknown>[] = [];
const saved = { ...views };

beforeEach(() => {
  accountStatus.set(null);
  nextSettingsTab.set(null);
});
afterEach(() => {
  for (const app of mounted) unmount(app);
  mounted = [];
  Object.assign(views, saved);
  services.restartWaiter = null;
  services.shareBoxes = null;
  services.incomingConnections = null;
  document.body.innerHTML = "";
});

function show(component: any, props: Record<string, unknown>) {
  mounted.push(mount(component, { target: document.body, props }));
  flushSync();
}

const navIds = (sel: string) => [...document.querySelectorAll<HTMLElement>(`${sel} [data-nav]`)].map((b) => b.dataset.nav);
const badge = (id: string) => document.querySelector(`[data-nav="${id}"] .badge`)?.textContent ?? null;

describe("Sidebar", () => {
  function sidebar(p: Record<string, unknown>) {
    const picked: MainView[] = [];
    let goOnline = 0;
    show(Sidebar, { nav: SIDEBAR, view: "home", online: true, connecting: false, onView: (v: MainView) => picked.push(v), onGoOnline: () => goOnline++, ...p });
    return { picked, goOnline: () => goOnline };
  }

  test("online: remote entries with connections and files and their counts, the agent group, settings in the footer", () => {
    const { picked } = sidebar({ hostCount: 2, filesCount: 3 });
    const groups = document.querySelectorAll("aside nav");
    expect(groups[0].getAttribute("aria-label")).toBe(translate("sidebar.groupRemote"));
    expect(navIds("aside nav:nth-of-type(1)")).toEqual(["home", "devices", "tunnels", "org", "connections", "files"]);
    expect(groups[1].getAttribute("aria-label")).toBe(translate("sidebar.groupAgent"));
    expect(navIds("aside nav:nth-of-type(2)")).toEqual(["agent", "scripts"]);
    expect(navIds(".foot-nav")).toEqual(["settings"]);
    expect([badge("connections"), badge("files")]).toEqual(["2", "3"]);
    expect(document.querySelector('[data-nav="home"]')!.getAttribute("aria-current")).toBe("page");
    document.querySelector<HTMLButtonElement>('[data-nav="scripts"]')!.click();
    expect(picked).toEqual(["scripts"]);
    expect(document.querySelector(".status")!.textContent!.trim()).toBe(translate("status.online"));
    expect(document.querySelector(".actions")).toBeNull();
  });

  test("no counts, no badges", () => {
    sidebar({ hostCount: 0, filesCount: 0 });
    expect([badge("connections"), badge("files")]).toEqual([null, null]);
  });

  test("offline with an error: no connections or files, go online titled with the error, the network error", () => {
    const { goOnline } = sidebar({ online: false, error: "relay down" });
    expect(navIds("aside nav:nth-of-type(1)")).toEqual(["home", "devices", "tunnels", "org"]);
    const status = document.querySelector(".status")!;
    expect([status.textContent!.trim(), status.classList.contains("off")]).toEqual([translate("status.offline"), true]);
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent!.trim() === translate("status.goOnline"))!;
    expect(button.title).toBe("relay down");
    button.click();
    expect(goOnline()).toBe(1);
    expect(document.querySelector(".net-error")!.getAttribute("title")).toBe("relay down");
  });

  test("connecting: no way to go online, and no error shown", () => {
    sidebar({ online: false, connecting: true, error: "old" });
    expect(document.querySelector(".status")!.textContent!.trim()).toBe(translate("status.connecting"));
    expect(document.querySelector(".actions")).toBeNull();
  });

  test("the account user's name with the e-mail under it", () => {
    accountStatus.set({ signed_in: true, guest: false, user: { id: "u", email: "ada@example.org", name: "Ada" } });
    sidebar({});
    expect([document.querySelector(".me .name")!.textContent, document.querySelector(".me .email")!.textContent]).toEqual(["Ada", "ada@example.org"]);
    expect(document.querySelector(".me .avatar")!.textContent).toBe(translate("sidebar.me"));
  });
});

describe("MainContent", () => {
  const entry = (tabId: number, playId: number, kvm = false): SessionEntry =>
    ({ tabId, playId, phase: "active", since: 1, target: { id: `${tabId}`, name: `Host ${tabId}`, ...(kvm ? { kvm: true } : {}) }, mode: "remote", detached: false }) as SessionEntry;

  function content(p: Record<string, unknown>) {
    const log: unknown[][] = [];
    const props = $state({
      view: "home" as MainView,
      nav: SIDEBAR,
      online: true,
      connectErr: "",
      hostSessions: [] as { sid: number; peer: string; since: number }[],
      sessions: [] as SessionEntry[],
      ...p,
    });
    show(MainContent, {
      get view() {
        return props.view;
      },
      get nav() {
        return props.nav;
      },
      get online() {
        return props.online;
      },
      get connectErr() {
        return props.connectErr;
      },
      get hostSessions() {
        return props.hostSessions;
      },
      get sessions() {
        return props.sessions;
      },
      onView: (v: MainView) => {
        log.push(["view", v]);
        props.view = v;
      },
      onClearConnectErr: () => log.push(["clear"]),
      onGoOnline: () => log.push(["online"]),
    });
    return { props, log };
  }

  test("an unfilled view shows its title in an empty state", () => {
    // Settings, devices, files, connections and home are filled now; emptied here so the rule is still seen on them.
    views.settings = null;
    views.connectionsList = null;
    views.devices = null;
    views.files = null;
    views.homeView = null;
    const { props } = content({});
    for (const v of ["home", "devices", "connections", "files", "settings"] as MainView[]) {
      props.view = v;
      flushSync();
      expect(document.querySelector("main .kr-empty-title")!.textContent).toBe(translate(`nav.${v}`));
    }
  });

  test("filled views get their callbacks: the agent's account link opens settings on its account tab; settings reconnects by going online", () => {
    const seen: Seen = {};
    views.agent = stubView("agent", seen);
    views.settings = stubView("settings", seen);
    views.connectionsList = stubView("connectionsList", seen);
    const { props, log } = content({ view: "agent", sessions: [entry(1, 11)] });
    seen.agent.onOpenAccount();
    flushSync();
    expect(get(nextSettingsTab)).toBe("account");
    expect(log).toEqual([["view", "settings"]]);
    expect(document.querySelector('[data-stub="settings"]')).not.toBeNull();
    seen.settings.onReconnect();
    seen.settings.onOpenAgent();
    expect(log.slice(1)).toEqual([["online"], ["view", "agent"]]);
    props.view = "connections";
    flushSync();
    expect(seen.connectionsList.outgoing).toEqual([{ tabId: 1, playId: 11, name: "Host 1", id: "1", mode: "remote", since: 1, kvm: false }]);
  });

  test("the connect error flashes until closed", () => {
    const { props, log } = content({ connectErr: "The host did not answer." });
    const flash = document.querySelector('[role="alert"]')!;
    expect(flash.textContent).toContain("The host did not answer.");
    expect(flash.querySelector('[data-icon="shield"]')).not.toBeNull();
    flash.querySelector<HTMLButtonElement>(`[aria-label="${translate("flash.close")}"]`)!.click();
    expect(log).toEqual([["clear"]]);
    props.connectErr = "";
    flushSync();
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  test("the sidebar's counts: hosts incoming plus outgoing; files waiting but from KVM and view-only sessions, following the stores", () => {
    const boxes = writable(0);
    const waiting: Record<string, number> = { "false:11": 2, "false:12": 7, "true:5": 1, "true:6": 4 };
    services.shareBoxes = { subscribe: boxes.subscribe, waiting: (host, id) => waiting[`${host}:${id}`] ?? 0 };
    const incoming = writable({ rows: [{ sid: 5, viewOnly: false }, { sid: 6, viewOnly: true }], unreadTotal: 0 });
    services.incomingConnections = { start: () => {}, subscribe: incoming.subscribe };
    const hostSessions = [
      { sid: 5, peer: "a", since: 0 },
      { sid: 6, peer: "b", since: 0 },
    ];
    content({ sessions: [entry(1, 11), entry(2, 12, true)], hostSessions });
    expect([badge("connections"), badge("files")]).toEqual(["4", "3"]);
    waiting["false:11"] = 5;
    boxes.set(1);
    flushSync();
    expect(badge("files")).toBe("6");
    incoming.set({ rows: [{ sid: 5, viewOnly: true }, { sid: 6, viewOnly: true }], unreadTotal: 2 });
    flushSync();
    expect(badge("files")).toBe("5");
    expect(document.querySelector('[data-nav="connections"] .badge')!.classList.contains("unread")).toBe(true);
  });
});

describe("RestartNotices", () => {
  test("drawn only once the waiter exists; one line per wait; cancel, dismiss and the binding's life", () => {
    const fakeTabs = { sessions: [], endSession: () => {}, startConnect: async () => undefined, clearConnectErr: () => {} };
    show(RestartNotices, { tabs: fakeTabs });
    expect(document.querySelector(".restart-notices")).toBeNull();
    unmount(mounted.pop()!);

    const waits = writable<RestartWait[]>([]);
    const log: unknown[] = [];
    let bound: RestartBinding | null = null;
    services.restartWaiter = {
      waits,
      bind: (b) => {
        bound = b;
        log.push(b ? "bound" : "unbound");
      },
      cancel: (id) => log.push(["cancel", id]),
      dismiss: (id) => log.push(["dismiss", id]),
    };
    show(RestartNotices, { tabs: fakeTabs });
    expect(log).toEqual(["bound"]);
    expect(bound!.isLive("1", "remote")).toBe(false);
    const w = (id: string, phase: RestartWait["phase"], reason: RestartWait["reason"] = "none"): RestartWait => ({ target: { id, name: `H${id}` }, mode: "remote", phase, reason, error: "" });
    waits.set([w("1", "offline"), w("2", "failed", "noRestart")]);
    flushSync();
    const lines = [...document.querySelectorAll<HTMLElement>(".restart-line")];
    expect(lines.map((l) => l.querySelector(".text")!.textContent)).toEqual([translate("restart.waiting", { name: "H1" }), translate("restart.failedNoRestart", { name: "H2" })]);
    expect(lines.map((l) => [l.querySelector(".spinner") !== null, l.classList.contains("is-bad")])).toEqual([
      [true, false],
      [false, true],
    ]);
    lines[0].querySelector("button")!.click();
    lines[1].querySelector<HTMLButtonElement>(`[aria-label="${translate("modal.close")}"]`)!.click();
    expect(log.slice(1)).toEqual([
      ["cancel", "1"],
      ["dismiss", "2"],
    ]);
    unmount(mounted.pop()!);
    expect(log.at(-1)).toBe("unbound");
  });
});
