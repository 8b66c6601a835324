// The main window's layout inside the shell, with stand-ins in the registry:
// which part shows where and with what, the detach offered only with the
// detach operation, split panes and their fullscreen bar, the pad toast, the
// document flags and the host stream settings.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { writable } from "svelte/store";
import { fakeShell, settle } from "../testing/fakeShell";
import type { Seen } from "../testing/stubs";

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

const BASE: Answers = {
  local_caps: () => ({ platform: "linux", encoders: [], decoders: [] }),
  account_status: () => ({ signed_in: true, guest: false }),
  get_config: () => ({}),
  go_online: () => "123456789",
  session_password: () => "pw",
  auto_connect_target: () => null,
  start_remote_play: () => ({ id: 5, native: true }),
};

const ALL_PARTS = [
  "notificationToasts",
  "chatWindow",
  "restartNotices",
  "chrome",
  "tabStrip",
  "onboarding",
  "gate",
  "guestHome",
  "mainContent",
  "connecting",
  "session",
  "homeView",
  "passwordPrompt",
  "updateDialog",
  "deepLinkPrompt",
  "splitPicker",
] as const;

const GUEST_TITLE = "Get help";

// The runtime of the page's fresh modules (each test loads them anew).
let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
const flushSync = () => svelte.flushSync();
let shell: ReturnType<typeof fakeShell>;

beforeEach(() => {
  vi.useFakeTimers();
  history.replaceState(null, "", "/index.html");
  localStorage.clear();
});

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  vi.useRealTimers();
  document.body.innerHTML = "";
  document.documentElement.removeAttribute("data-occluded");
  document.documentElement.removeAttribute("data-gaming");
});

// A fresh page: the shell is there before any module loads, as in the web view.
async function start(opts: { answers?: Answers; fill?: readonly string[]; real?: readonly string[]; detach?: unknown; streamPrefs?: unknown; state?: () => unknown } = {}) {
  const answers = { ...BASE, ...opts.answers };
  shell = fakeShell((cmd, args) => (answers[cmd] ? answers[cmd](args) : null));
  vi.resetModules();
  svelte = await import("svelte");
  const { views } = await import("./views");
  const { services } = await import("./services");
  const { stubView } = await import("../testing/stubs");
  const seen: Seen = {};
  // The registry as the test wants it, whatever the page's own modules filled.
  const own: Record<string, unknown> = { ...views };
  for (const part of ALL_PARTS) (views as Record<string, unknown>)[part] = null;
  for (const part of opts.fill ?? ALL_PARTS) (views as Record<string, unknown>)[part] = stubView(part, seen, opts.state);
  // the page's own components where the test wants them
  for (const part of opts.real ?? []) (views as Record<string, unknown>)[part] = own[part];
  services.detach = (opts.detach ?? null) as typeof services.detach;
  services.streamPrefs = (opts.streamPrefs ?? null) as typeof services.streamPrefs;
  const MainWindow = (await import("./MainWindow.svelte")).default;
  app = svelte.mount(MainWindow, { target: document.body });
  flushSync();
  await step(0);
  return { seen, calls: (cmd: string) => shell.calls.filter((c) => c.cmd === cmd) };
}

async function step(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
  flushSync();
}

const part = (name: string) => document.querySelector(`[data-part="${name}"]`) as HTMLElement | null;
const stub = (name: string) => document.querySelector(`[data-stub="${name}"]`);

describe("the main window's layout", () => {
  test("an unfilled registry keeps every part's place and draws nothing in it", async () => {
    await start({ fill: [] });
    const order = [...document.querySelectorAll("[data-part]")].map((e) => (e as HTMLElement).dataset.part);
    expect(order).toEqual(["notificationToasts", "chatWindow", "frame", "restartNotices", "chrome", "home", "onboarding", "mainContent", "updateDialog", "deepLinkPrompt"]);
    expect(document.querySelector("[data-stub]")).toBeNull();
    expect(part("mainContent")!.children).toHaveLength(0);
  });

  test("signed in: the chrome titled by the view, the main content with the sidebar entries and the host's state", async () => {
    const { seen } = await start();
    await step(2000);
    expect(seen.chrome.title).toBe("Connect");
    expect(typeof seen.chrome.onSplit).toBe("function");
    const content = seen.mainContent;
    expect(content.view).toBe("home");
    expect(content.nav.map((n: { id: string; icon: string }) => `${n.id}/${n.icon}`)).toEqual([
      "home/connect",
      "devices/devices",
      "tunnels/globe",
      "org/users",
      "agent/agent",
      "scripts/terminal",
      "settings/settings",
    ]);
    expect([content.selfId, content.selfPw, content.online]).toEqual(["123456789", "pw", true]);
    expect(stub("gate")).toBeNull();
    expect(stub("guestHome")).toBeNull();
    // no sessions: no tab strip
    expect(part("tabStrip")).toBeNull();
    content.onView("devices");
    flushSync();
    expect(seen.chrome.title).toBe("Devices");
  });

  test.each([
    ["gate", { signed_in: false, guest: false, server: "https://127.0.0.1:9" }, "gate"],
    ["guest", { signed_in: false, guest: true }, "guestHome"],
  ])("%s: the home layer shows its own view, and split screen is not offered", async (_name, status, shown) => {
    const { seen } = await start({ answers: { account_status: () => status, auto_connect_target: () => ({ id: "111222333" }) } });
    await step(2000);
    expect(stub(shown)).not.toBeNull();
    expect(stub("mainContent")).toBeNull();
    if (shown === "guestHome") {
      expect(seen.chrome.title).toBe(GUEST_TITLE);
      expect(seen.chrome.onSplit).toBeUndefined();
      expect(seen.guestHome.notice).toBe("Nobody is connected.");
      seen.guestHome.onClearNotice();
      flushSync();
      expect(seen.guestHome.notice).toBe("");
    } else {
      expect(seen.gate.server).toBe("https://127.0.0.1:9");
      // the gate: the button is there but opens no picker
      seen.chrome.onSplit();
      flushSync();
      expect(part("splitPicker")).toBeNull();
    }
  });

  test("a connect shows its connecting screen, then the session view once the viewer is ready; the flags follow", async () => {
    const { seen, calls } = await start();
    await step(2000);
    seen.mainContent.onConnect({ id: "987654321", name: "Lab" }, "game");
    await step(0);
    expect(calls("start_remote_play")[0].args).toMatchObject({ target: "987654321", port: 9000, gameMode: true });
    // native video inside the web view: connecting until the viewer reports
    expect(stub("connecting")).not.toBeNull();
    expect(seen.connecting.target).toEqual({ id: "987654321", name: "Lab" });
    expect(seen.connecting.preparing).toBe(true);
    expect(document.documentElement.hasAttribute("data-gaming")).toBe(true);
    expect(document.documentElement.hasAttribute("data-occluded")).toBe(false);
    expect(part("home")!.hidden).toBe(true);
    expect(seen.tabStrip.sessions).toHaveLength(1);
    shell.fire("play-ready", 5);
    await step(0);
    expect(stub("session")).not.toBeNull();
    expect(seen.session).toMatchObject({ playId: 5, mode: "game", native: true, active: true, split: false, selfId: "123456789" });
    expect(document.documentElement.hasAttribute("data-occluded")).toBe(true);
    // back to home: the session's layer hides and the flags clear
    seen.tabStrip.onSelect("home");
    flushSync();
    expect(part("home")!.hidden).toBe(false);
    expect((document.querySelector("[data-tab]") as HTMLElement).hidden).toBe(true);
    expect(document.documentElement.hasAttribute("data-occluded")).toBe(false);
    expect(document.documentElement.hasAttribute("data-gaming")).toBe(false);
    // the session view's end ends the session
    seen.tabStrip.onSelect(seen.tabStrip.sessions[0].tabId);
    flushSync();
    seen.session.onEnd();
    await step(0);
    expect(calls("stop_stream").map((c) => c.args)).toEqual([{ id: 5 }]);
    expect(document.querySelector("[data-tab]")).toBeNull();
  });

  test("a password prompt covers the native video and is drawn while a host asks", async () => {
    const { seen } = await start();
    await step(2000);
    seen.mainContent.onConnect({ id: "987654321", name: "Lab" });
    await step(0);
    shell.fire("play-ready", 5);
    await step(0);
    expect(seen.session.occludeNative).toBe(false);
    shell.fire("auth-prompt", { req: 3, peer: "987654321" });
    await step(0);
    expect(stub("passwordPrompt")).not.toBeNull();
    expect(seen.session.occludeNative).toBe(true);
  });
});

describe("detaching a session tab", () => {
  async function activeSession(detach: unknown, state: () => unknown = () => ({ zoom: 2 })) {
    const r = await start({ detach, state });
    await step(2000);
    r.seen.mainContent.onConnect({ id: "987654321", name: "Lab" });
    await step(0);
    shell.fire("play-ready", 5);
    await step(0);
    return r;
  }

  test("without the detach operation the tab strip offers none", async () => {
    const { seen } = await activeSession(null);
    expect(seen.tabStrip.onDetach).toBeUndefined();
  });

  test("with it, the session's state goes with the tab and the home tab shows", async () => {
    const detach = { detach: vi.fn(() => Promise.resolve(null)), focus: vi.fn() };
    const { seen } = await activeSession(detach);
    expect(typeof seen.tabStrip.onDetach).toBe("function");
    const tabId = seen.tabStrip.sessions[0].tabId;
    seen.tabStrip.onDetach(tabId);
    await step(200);
    expect(detach.detach).toHaveBeenCalledTimes(1);
    const payload = (detach.detach.mock.calls[0] as unknown[])[0] as { session: { playId: number; detached: boolean }; view: unknown; selfId: string };
    expect(payload.view).toEqual({ zoom: 2 });
    expect(payload.selfId).toBe("123456789");
    expect(payload.session).toMatchObject({ playId: 5, detached: true });
    expect(seen.tabStrip.activeTab).toBe("home");
    // a detached session has no layer in this window
    expect(document.querySelector("[data-tab]")).toBeNull();
    // and comes back with the view it hands back
    shell.fire("session-reattached", { session: { playId: 5 }, view: { zoom: 3 } });
    await step(0);
    expect(seen.tabStrip.activeTab).toBe(tabId);
    expect(seen.session.initialView).toEqual({ zoom: 3 });
  });

  test("a failed detach keeps the tab attached and shows the error", async () => {
    const detach = { detach: vi.fn(() => Promise.reject(new Error("no window"))), focus: vi.fn() };
    const { seen } = await activeSession(detach);
    seen.tabStrip.onDetach(seen.tabStrip.sessions[0].tabId);
    await step(200);
    expect(part("detachError")!.textContent).toBe("no window");
    expect(seen.tabStrip.sessions[0].detached).toBe(false);
    expect(stub("session")).not.toBeNull();
  });
});

describe("split panes", () => {
  test("the picker's layout places the panes; empty ones connect into themselves; fullscreen keeps a bar to leave", async () => {
    const { seen, calls } = await start();
    await step(2000);
    seen.mainContent.onConnect({ id: "987654321", name: "Lab" });
    await step(0);
    shell.fire("play-ready", 5);
    await step(0);
    seen.chrome.onSplit();
    flushSync();
    expect(seen.splitPicker.splitMode).toBe("off");
    seen.splitPicker.onPick("grid4");
    flushSync();
    const stage = document.querySelector(".stage") as HTMLElement;
    expect(stage.dataset.layout).toBe("grid4");
    expect(stage.classList.contains("split")).toBe(true);
    expect(part("home")!.hidden).toBe(true);
    const layer = document.querySelector("[data-tab]") as HTMLElement;
    expect(layer.hidden).toBe(false);
    expect([layer.style.gridColumn, layer.style.gridRow]).toEqual(["1", "1"]);
    const empty = [...document.querySelectorAll(".pane-empty")] as HTMLElement[];
    expect(empty.map((e) => `${e.dataset.pane}:${e.style.gridColumn}/${e.style.gridRow}`)).toEqual(["1:2/1", "2:1/2", "3:2/2"]);
    expect(seen.homeView.connectOnly).toBe(true);
    // a pointer down on an empty pane focuses it
    empty[2].dispatchEvent(new Event("pointerdown", { bubbles: true }));
    flushSync();
    expect(empty[2].classList.contains("focused")).toBe(true);
    // split screen hides the tab strip
    expect(part("tabStrip")).toBeNull();
    seen.homeView.onConnect({ id: "444555666", name: "Den" });
    await step(0);
    const second = calls("start_remote_play")[1].args;
    expect(second.target).toBe("444555666");
    // fullscreen: the chrome goes, the bar comes
    expect(part("splitBar")).toBeNull();
    seen.chrome.onToggleFullscreen();
    flushSync();
    expect(part("chrome")).toBeNull();
    const buttons = [...part("splitBar")!.querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons).toEqual(["Leave split screen", "Split screen", "Full screen"]);
    (part("splitBar")!.querySelector("button") as HTMLButtonElement).click();
    flushSync();
    expect(stage.dataset.layout).toBe("off");
    expect(part("splitBar")).toBeNull();
  });
});

describe("the pad toast", () => {
  test("shows the controller's name and battery with its text for 4.5 s", async () => {
    await start();
    await step(2000);
    shell.fire("controller-connected", { name: "Pad", battery: 80 });
    await step(0);
    expect([...part("padToast")!.children].map((e) => e.textContent)).toEqual(["Pad · 80%", "Controller connected"]);
    await step(4499);
    expect(part("padToast")).not.toBeNull();
    await step(1);
    expect(part("padToast")).toBeNull();
  });
});

describe("the host stream settings", () => {
  test("are pushed once changes were quiet for 150 ms", async () => {
    const prefs = writable({ resolution: "4K", fps: 60, bitrate: 40 });
    const { calls } = await start({ streamPrefs: prefs });
    const sent = () => calls("set_stream_settings").map((c) => c.args.cfg);
    await step(100);
    prefs.set({ resolution: "1080p", fps: 120, bitrate: 25.5 });
    await step(149);
    expect(sent()).toEqual([]);
    await step(1);
    expect(sent()).toEqual([{ width: 1920, height: 1080, fps: 120, bitrate_kbps: 25500, encoder: "auto", hdr: false }]);
  });

  test("without the stream preferences nothing is pushed and the page says why", async () => {
    const { calls } = await start();
    await step(1000);
    expect(calls("set_stream_settings")).toEqual([]);
    expect(calls("ui_log").map((c) => c.args.msg)).toContain("host stream: no stream preferences in this page; the host keeps its own stream settings");
  });
});

describe("the connecting tab in the frame", () => {
  test("the page's connecting screen under the window buttons of a scripted window_button_layout", async () => {
    history.replaceState(null, "", "/index.html?chrome=linux");
    const { seen } = await start({
      fill: ALL_PARTS.filter((p) => p !== "chrome" && p !== "connecting"),
      real: ["chrome", "connecting"],
      answers: { window_button_layout: () => "close,minimize:maximize" },
    });
    await step(2000);
    seen.mainContent.onConnect({ id: "987654321", name: "Lab" }, "remote");
    await step(0);
    const screen = document.querySelector('[data-part="connecting"] [data-testid="connecting-screen"]');
    expect(screen).not.toBeNull();
    expect(screen!.querySelector("h2")!.textContent).toBe("Lab");
    // playId known, stream not ready: the prepare step is the active one
    expect([...screen!.querySelectorAll<HTMLElement>("[data-step]")].map((e) => e.dataset.state)).toEqual(["active", "done", "active"]);
    const groups = [...document.querySelectorAll(".wbtns")].map((g) => [...g.querySelectorAll<HTMLElement>(".wbtn")].map((b) => b.dataset.button));
    expect(groups).toEqual([["close", "minimize"], ["maximize"]]);
  });
});
