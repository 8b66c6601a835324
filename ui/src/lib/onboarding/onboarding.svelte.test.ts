// The onboarding store's rules against a scripted native side and fake
// clocks, and the panel under happy-dom.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { get } from "svelte/store";
import { nativeApi } from "../native/commands";
import OnboardingPanel from "./OnboardingPanel.svelte";
import { createOnboarding, currentKind, pagesOf, primaryButton, type Kind, type OnboardingDeps, type OnboardingState, type PermissionStatus } from "./store";

const ALL: Kind[] = ["microphone", "accessibility", "screen", "systemAudio", "micDriver", "cameraExt", "files", "automation"];
const statusOf = (state: string, over: PermissionStatus = {}): PermissionStatus => ({
  ...Object.fromEntries(ALL.map((k) => [k, state])),
  ...over,
});

function onbHarness(start: PermissionStatus | null, over: Partial<OnboardingDeps> = {}) {
  const h = {
    status: start as PermissionStatus | null,
    flag: null as string | null,
    fronts: 0,
    relaunches: 0,
    requests: [] as Kind[],
    requestResult: (_k: Kind): Promise<unknown> => Promise.resolve(null),
  };
  const store = createOnboarding({
    inShell: true,
    status: () => Promise.resolve(h.status === null ? null : { ...h.status }),
    request: (k) => {
      h.requests.push(k);
      return h.requestResult(k);
    },
    openSettings: () => Promise.resolve(null),
    autoConnectTarget: () => Promise.resolve(null),
    agentAccount: () => false,
    bringToFront: () => void h.fronts++,
    relaunch: () => void h.relaunches++,
    readFlag: () => h.flag,
    writeFlag: (v) => void (h.flag = v),
    search: () => "",
    ...over,
  });
  return { h, store, state: () => get(store.state) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("onboarding start check", () => {
  it.each([
    ["everything granted", statusOf("granted"), null, null, false],
    ["the six kinds granted, agent kinds missing", statusOf("granted", { files: "missing", automation: "missing" }), null, null, false],
    ["screen waiting for a restart", statusOf("granted", { screen: "restart" }), null, null, false],
    ["the done flag", statusOf("missing"), "done", null, false],
    ["an automatic connection", statusOf("missing"), null, "123456789", false],
    ["a null status", null, null, null, false],
    ["something missing", statusOf("granted", { cameraExt: "missing" }), null, null, true],
    ["an empty automatic target", statusOf("missing"), null, "", true],
  ])("inside the shell with %s", async (_what, status, flag, target, opens) => {
    const { h, store, state } = onbHarness(status, { autoConnectTarget: () => Promise.resolve(target) });
    h.flag = flag;
    await store.startCheck();
    expect(state().open).toBe(opens);
    store.dispose();
  });

  it("opens at the first page with something missing", async () => {
    const { store, state } = onbHarness(statusOf("granted", { micDriver: "missing" }));
    await store.startCheck();
    expect(state()).toMatchObject({ open: true, page: 1, picked: null });
    expect(currentKind(state(), store.pages())).toBe("micDriver");
    store.dispose();
  });

  it.each([
    ["?onboarding", 0, null],
    ["?onboarding=cameraExt", 1, "cameraExt"],
    ["?onboarding=automation", 1, "automation"],
    ["?onboarding=nonsense", 0, null],
  ])("in the preview, %s opens at page %i picking %j", async (search, page, picked) => {
    const { h, store, state } = onbHarness(statusOf("missing"), { inShell: false, search: () => search });
    // The done flag does not hold the preview back.
    h.flag = "done";
    await store.startCheck();
    expect(state()).toMatchObject({ open: true, page, picked });
    // Opening for files or automation adds the agent pages.
    expect(state().shell).toBe(picked === "automation");
    store.dispose();
  });
});

describe("onboarding store", () => {
  it("polls every second while open and stops on close, which sets the done flag", async () => {
    let asks = 0;
    const { h, store } = onbHarness(statusOf("missing"), { status: () => (asks++, Promise.resolve(statusOf("missing"))) });
    await store.open();
    const afterOpen = asks;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(asks - afterOpen).toBe(3);
    store.close();
    expect(h.flag).toBe("done");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(asks - afterOpen).toBe(3);
  });

  it.each([
    ["accessibility", 1],
    ["screen", 1],
    ["microphone", 0],
  ])("granting %s while waiting ends the wait, bringing the window forward %i time(s)", async (kind, fronts) => {
    const { h, store, state } = onbHarness(statusOf("missing"));
    await store.open(kind as Kind);
    await store.request(kind as Kind);
    expect(state().waiting).toBe(kind);
    h.status = { ...h.status!, [kind]: kind === "screen" ? "restart" : "granted" };
    await vi.advanceTimersByTimeAsync(1_000);
    expect(state()).toMatchObject({ waiting: null, picked: null });
    expect(h.fronts).toBe(fronts);
    store.dispose();
  });

  it("does not bring the window forward for a kind that was already done", async () => {
    const { store, h } = onbHarness(statusOf("granted"));
    await store.open();
    await store.request("accessibility");
    expect(h.fronts).toBe(0);
    store.dispose();
  });

  it.each([
    ["micDriver", "Installation cancelled by the user", ""],
    ["micDriver", "the installer failed: code 5", "the installer failed: code 5"],
    ["cameraExt", { status: null, detail: "extension blocked" }, "extension blocked"],
    ["cameraExt", "cancelled", ""],
  ])("a failed %s install (%j) ends the wait keeping %j", async (kind, failure, kept) => {
    const { h, store, state } = onbHarness(statusOf("missing"));
    h.requestResult = () => Promise.reject(failure);
    await store.open(kind as Kind);
    await store.request(kind as Kind);
    expect(state()).toMatchObject({ waiting: null, installError: kept });
    store.dispose();
  });

  it("keeps waiting when a prompt kind's request fails, and ends the driver's wait after its one poll", async () => {
    const { h, store, state } = onbHarness(statusOf("missing"));
    h.requestResult = () => Promise.reject("no accessibility permission on this platform");
    await store.open("accessibility");
    await store.request("accessibility");
    expect(state()).toMatchObject({ waiting: "accessibility", installError: "" });
    h.requestResult = () => Promise.resolve(null);
    await store.request("micDriver");
    expect(state().waiting).toBeNull();
    store.dispose();
  });

  it("clamps page moves and clears the pick", async () => {
    const { store, state } = onbHarness(statusOf("missing"));
    await store.open("cameraExt");
    expect(state()).toMatchObject({ page: 1, picked: "cameraExt" });
    store.goTo(9);
    expect(state()).toMatchObject({ page: 1, picked: null });
    store.back();
    store.back();
    expect(state().page).toBe(0);
    store.dispose();
  });

  it("restarts by closing and relaunching", async () => {
    const { h, store, state } = onbHarness(statusOf("granted", { screen: "restart" }));
    await store.open();
    store.restart();
    expect(state().open).toBe(false);
    expect(h).toMatchObject({ flag: "done", relaunches: 1 });
  });
});

describe("onboarding primary button", () => {
  const base: OnboardingState = { open: true, status: null, picked: null, waiting: null, installError: "", shell: false, page: 0 };
  it.each([
    ["a missing accessibility is prompted", { status: statusOf("granted", { accessibility: "missing" }) }, "request", "onb.allow.accessibility"],
    ["microphone unknown is prompted", { status: statusOf("granted", { microphone: "unknown" }) }, "request", "onb.allow.microphone"],
    ["microphone missing opens the settings", { status: statusOf("granted", { microphone: "missing" }) }, "request", "onb.openSettings"],
    ["the driver is installed", { status: statusOf("granted", { micDriver: "missing" }), page: 1 }, "request", "onb.allow.micDriver"],
    ["systemAudio missing opens the settings", { status: statusOf("granted", { systemAudio: "missing" }), page: 1 }, "request", "onb.openSettings"],
    ["page 1 done", { status: statusOf("granted", { micDriver: "missing" }) }, "next", "onb.next"],
    ["all done", { status: statusOf("granted"), page: 1 }, "done", "onb.done"],
    ["screen to restart", { status: statusOf("granted", { screen: "restart" }), page: 1 }, "restart", "onb.restart"],
    ["a pick outranks the page", { status: statusOf("missing"), picked: "screen" as Kind }, "request", "onb.allow.screen"],
  ])("%s", (_what, over, action, label) => {
    const state = { ...base, ...over };
    const p = primaryButton(state, pagesOf(state, false));
    expect([p.action, p.label]).toEqual([action, label]);
    if (label === "onb.openSettings") expect(p.icon).toBe("settings");
  });

  it("extends page 2 by files and automation for the agent pages", () => {
    expect(pagesOf(base, false)[1]).toEqual(["systemAudio", "micDriver", "cameraExt"]);
    expect(pagesOf(base, true)[1]).toEqual(["systemAudio", "micDriver", "cameraExt", "files", "automation"]);
    expect(pagesOf({ ...base, shell: true }, false)[1]).toContain("automation");
  });
});

describe("onboarding panel", () => {
  let app: Record<string, unknown> | null = null;
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  it("shows the page and step count, and the drag card that reports its area and null when it goes", async () => {
    const areas: unknown[] = [];
    vi.spyOn(nativeApi, "setAppDragArea").mockImplementation((rect) => (areas.push(rect), Promise.resolve(null)));
    const { h, store } = onbHarness(statusOf("missing", { appPath: "/Applications/Kestrune.app" }));
    await store.open("accessibility");
    app = mount(OnboardingPanel, { target: document.body, props: { store } });
    flushSync();
    expect(document.body.querySelector("[data-part=pageOf]")?.textContent).toContain("Step 1 of 2");
    expect(document.body.querySelector("[data-part=dragCard]")).toBeNull();
    await store.request("accessibility");
    flushSync();
    expect(document.body.querySelector("[data-part=dragCard]")).not.toBeNull();
    expect(areas).toHaveLength(1);
    expect(areas[0]).toEqual([expect.any(Number), expect.any(Number), expect.any(Number), expect.any(Number)]);
    document.body.querySelector("[data-part=dragCard]")!.dispatchEvent(new Event("pointerenter"));
    window.dispatchEvent(new Event("scroll"));
    expect(areas).toHaveLength(3);
    h.status = { ...h.status!, accessibility: "granted" };
    await vi.advanceTimersByTimeAsync(1_000);
    flushSync();
    expect(document.body.querySelector("[data-part=dragCard]")).toBeNull();
    expect(areas[areas.length - 1]).toBeNull();
    store.dispose();
  });

  it("offers the restart on the last page when the screen waits for one", async () => {
    const { store } = onbHarness(statusOf("granted", { screen: "restart" }));
    await store.open();
    store.goTo(1);
    app = mount(OnboardingPanel, { target: document.body, props: { store } });
    flushSync();
    const primary = document.body.querySelector("[data-part=primary]") as HTMLButtonElement;
    expect(primary.dataset.action).toBe("restart");
    expect(document.body.querySelector("[data-part=restartNote]")).not.toBeNull();
    store.dispose();
  });
});

describe("onboarding inside the shell", () => {
  it("brings the window forward, relaunches and keeps the done flag through the shell's own calls", async () => {
    const { withShell } = await import("../testing/shell");
    let granted = false;
    const shell = withShell((cmd) =>
      Promise.resolve(cmd === "permissions_status" ? statusOf("missing", granted ? { accessibility: "granted" } : {}) : null),
    );
    try {
      vi.resetModules();
      const { onboarding } = await import("./store");
      localStorage.removeItem("kestrune.onboarding.v1");
      await onboarding.startCheck();
      expect(get(onboarding.state).open).toBe(true);
      await onboarding.request("accessibility");
      granted = true;
      await vi.advanceTimersByTimeAsync(1_000);
      const names = shell.calls.map((c) => c.cmd);
      expect(names).toContain("request_permission");
      expect(names.indexOf("plugin:window|show")).toBeGreaterThan(names.indexOf("request_permission"));
      expect(names).toContain("plugin:window|set_focus");
      onboarding.restart();
      expect(localStorage.getItem("kestrune.onboarding.v1")).toBe("done");
      expect(shell.calls.map((c) => c.cmd)).toContain("plugin:process|restart");
      // With the flag set, the next start leaves it closed.
      vi.resetModules();
      const again = await import("./store");
      await again.onboarding.startCheck();
      expect(get(again.onboarding.state).open).toBe(false);
    } finally {
      shell.restore();
      localStorage.removeItem("kestrune.onboarding.v1");
    }
  });
});
