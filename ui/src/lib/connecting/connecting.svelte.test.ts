// The connecting screen's steps for every combination of what is known, its
// slow hint on the clock, its `conn-phase` filter; the restart dialog's
// buttons and worded failures; the split picker's choices.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";
import { connectSteps } from "./steps";

// One stand-in shell for the file, there before the page's modules load (the
// page decides once whether it runs in the shell); each test sets its answers.
let answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null;
const shell = fakeShell((cmd, args) => answer(cmd, args));
const svelte = await import("svelte");
let app: Record<string, unknown> | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  answer = () => null;
  shell.calls.length = 0;
});
afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const components: Record<string, () => Promise<{ default: any }>> = {
  connecting: () => import("./ConnectingScreen.svelte"),
  restart: () => import("./RestartDialog.svelte"),
  split: () => import("../windows/SplitPicker.svelte"),
};

async function mountFresh(name: keyof typeof components, props: Record<string, unknown>, answers?: typeof answer) {
  if (answers) answer = answers;
  await import("./install");
  const C = (await components[name]()).default;
  const state = $state(props);
  app = svelte.mount(C, { target: document.body, props: state });
  await settle();
  svelte.flushSync();
  return {
    set(p: Record<string, unknown>) {
      Object.assign(state, p);
      svelte.flushSync();
    },
  };
}

const stepsShown = () =>
  [...document.querySelectorAll<HTMLElement>("[data-step]")].map((li) => [
    li.textContent!.trim(),
    li.dataset.state,
    li.querySelector("svg") ? "check" : li.querySelector(".ring-spinner") ? "spinner" : li.querySelector(".hollow") ? "hollow" : "?",
  ]);

describe("connectSteps", () => {
  const R = "connecting.reaching", RR = "connecting.stepReachedRelay", RP = "connecting.stepReachedP2p";
  const A = "connecting.stepAuth", AW = "connecting.awaiting", AD = "connecting.stepAuthDone", P = "connecting.preparing";
  test.each([
    // transport, awaiting, preparing → reach, auth, prepare
    ["", false, false, [R, "active"], [A, "pending"], [P, "pending"]],
    ["", true, false, [R, "active"], [AW, "pending"], [P, "pending"]],
    ["", false, true, [R, "active"], [AD, "done"], [P, "active"]],
    ["", true, true, [R, "active"], [AD, "done"], [P, "active"]],
    ["relay", false, false, [RR, "done"], [A, "active"], [P, "pending"]],
    ["relay", true, false, [RR, "done"], [AW, "active"], [P, "pending"]],
    ["relay", false, true, [RR, "done"], [AD, "done"], [P, "active"]],
    ["relay", true, true, [RR, "done"], [AD, "done"], [P, "active"]],
    ["direct", false, false, [RP, "done"], [A, "active"], [P, "pending"]],
    ["direct", true, false, [RP, "done"], [AW, "active"], [P, "pending"]],
    ["direct", false, true, [RP, "done"], [AD, "done"], [P, "active"]],
    ["lan", true, true, [RP, "done"], [AD, "done"], [P, "active"]],
  ])("%j awaiting %j preparing %j", (transport, awaiting, preparing, reach, auth, prep) => {
    expect(connectSteps(transport as string, awaiting as boolean, preparing as boolean).map((s) => [s.label, s.state])).toEqual([reach, auth, prep]);
  });
});

describe("ConnectingScreen", () => {
  const base = { target: { id: "123 456 789", name: "Lab" }, mode: "game", awaitingApproval: false, preparing: false };

  test("layout; conn-phase for this target only (spaces ignored); the steps follow the inputs; cancel", async () => {
    const cancels: number[] = [];
    const c = await mountFresh("connecting", { ...base, onCancel: () => cancels.push(1) });
    expect(document.querySelector("h2")!.textContent).toBe("Lab");
    expect(document.querySelector(".sub")!.textContent).toBe(`123 456 789 · ${translate("connecting.modeGame")}`);
    expect(document.querySelector(".rings svg.kestrune-mark")!.getAttribute("width")).toBe("48");
    expect(stepsShown()).toEqual([
      [translate("connecting.reaching"), "active", "spinner"],
      [translate("connecting.stepAuth"), "pending", "hollow"],
      [translate("connecting.preparing"), "pending", "hollow"],
    ]);
    shell.fire("conn-phase", { target: "987654321", transport: "relay" });
    svelte.flushSync();
    expect(stepsShown()[0][1]).toBe("active");
    shell.fire("conn-phase", { target: "123456789 ", transport: "relay" });
    svelte.flushSync();
    expect(stepsShown()[0]).toEqual([translate("connecting.stepReachedRelay"), "done", "check"]);
    c.set({ awaitingApproval: true });
    expect(stepsShown()[1]).toEqual([translate("connecting.awaiting"), "active", "spinner"]);
    c.set({ preparing: true });
    expect(stepsShown().map((s) => s[1])).toEqual(["done", "done", "active"]);
    c.set({ mode: "remote" });
    expect(document.querySelector(".sub")!.textContent).toContain(translate("connecting.modeRemote"));
    document.querySelector<HTMLButtonElement>("button")!.click();
    expect(cancels).toEqual([1]);
    // nothing is left listening once the screen goes
    svelte.unmount(app!);
    app = null;
    expect(shell.listening("conn-phase")).toBe(0);
  });

  const slowShown = () => document.querySelector(".slow")?.textContent ?? null;

  test("the slow hint from 12 s, never while preparing; a new target starts the clock again", async () => {
    const c = await mountFresh("connecting", { ...base, onCancel: () => {} });
    await vi.advanceTimersByTimeAsync(11_999);
    expect(slowShown()).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    svelte.flushSync();
    expect(slowShown()).toBe(translate("connecting.slowHint"));
    c.set({ preparing: true });
    expect(slowShown()).toBeNull();
    c.set({ preparing: false });
    expect(slowShown()).not.toBeNull();
    shell.fire("conn-phase", { target: "123456789", transport: "direct" });
    svelte.flushSync();
    expect(document.querySelector<HTMLElement>('[data-step="reach"]')!.dataset.state).toBe("done");
    c.set({ target: { id: "555 555 555", name: "Other" } });
    expect(slowShown()).toBeNull();
    // the old target's path says nothing about the new one
    expect(document.querySelector<HTMLElement>('[data-step="reach"]')!.dataset.state).toBe("active");
    shell.fire("conn-phase", { target: "123456789", transport: "relay" });
    svelte.flushSync();
    expect(document.querySelector<HTMLElement>('[data-step="reach"]')!.dataset.state).toBe("active");
    await vi.advanceTimersByTimeAsync(11_999);
    svelte.flushSync();
    expect(slowShown()).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    svelte.flushSync();
    expect(slowShown()).not.toBeNull();
  });

  test("preparing from the start never shows the hint", async () => {
    await mountFresh("connecting", { ...base, preparing: true, onCancel: () => {} });
    await vi.advanceTimersByTimeAsync(60_000);
    svelte.flushSync();
    expect(slowShown()).toBeNull();
  });
});

describe("RestartDialog", () => {
  const target = { id: "123456789", name: "" };
  const confirmBtn = () => [...document.querySelectorAll<HTMLButtonElement>(".modal-foot button")][1];

  test("the real command's failure shows as it came; busy while asking; the dialog stays", async () => {
    let fail: ((e: unknown) => void) | null = null;
    const closes: number[] = [];
    await mountFresh("restart", { target, mode: "remote", playId: 4, onClose: () => closes.push(1) }, (cmd) => {
      if (cmd === "host_restart") return new Promise((_, reject) => (fail = reject));
      return null;
    });
    // the text names the id when there is no name
    expect(document.querySelector(".modal-body p")!.textContent).toBe(translate("restart.text", { name: "123456789" }));
    expect(document.querySelector("h2")!.textContent).toBe(translate("restart.title"));
    expect(confirmBtn().textContent!.trim()).toBe(translate("restart.confirm"));
    confirmBtn().click();
    await settle();
    svelte.flushSync();
    expect(confirmBtn().textContent!.trim()).toBe(translate("restart.asking"));
    expect(confirmBtn().disabled).toBe(true);
    expect(shell.calls.filter((c) => c.cmd === "host_restart").map((c) => c.args)).toEqual([{ id: 4 }]);
    fail!("not available in this build");
    await settle();
    svelte.flushSync();
    expect(document.querySelector(".restart-error")!.textContent).toBe("not available in this build");
    expect(confirmBtn().disabled).toBe(false);
    expect(closes).toEqual([]);
  });

  test("the host's agreement closes the dialog and starts the wait; no answer words restart.noAnswer", async () => {
    const closes: number[] = [];
    await mountFresh("restart", { target: { id: "123456789", name: "Lab" }, mode: "game", playId: 4, onClose: () => closes.push(1) });
    const { restartWaiter } = await import("./install");
    restartWaiter.dismiss("123456789");
    confirmBtn().click();
    await settle();
    shell.fire("play-restart", [4, null, 5]);
    await settle();
    expect(closes).toEqual([1]);
    expect(restartWaiter.list.map((w) => [w.target.id, w.mode, w.phase])).toEqual([["123456789", "game", "leaving"]]);
    restartWaiter.cancel("123456789");

    confirmBtn().click();
    await settle();
    await vi.advanceTimersByTimeAsync(10_000);
    svelte.flushSync();
    expect(document.querySelector(".restart-error")!.textContent).toBe(translate("restart.noAnswer"));
  });

  test("without a play id the confirm button is disabled and nothing is sent", async () => {
    await mountFresh("restart", { target, mode: "remote", playId: -1, onClose: () => {} });
    expect(confirmBtn().disabled).toBe(true);
    confirmBtn().click();
    await settle();
    expect(shell.calls.some((c) => c.cmd === "host_restart")).toBe(false);
    const cancel = [...document.querySelectorAll<HTMLButtonElement>(".modal-foot button")][0];
    expect(cancel.textContent!.trim()).toBe(translate("devices.cancel"));
  });
});

describe("SplitPicker", () => {
  test.each([
    ["off", null, false],
    ["h2", "h2", true],
    ["grid4", "grid4", true],
  ])("split %s: the current layout is marked; the exit button only while split", async (mode, current, exit) => {
    const log: unknown[] = [];
    await mountFresh("split", {
      splitMode: mode,
      onPick: (l: string) => log.push(["pick", l]),
      onExit: () => log.push("exit"),
      onClose: () => log.push("close"),
    });
    const layouts = [...document.querySelectorAll<HTMLButtonElement>("[data-layout]")];
    expect(layouts.map((b) => [b.dataset.layout, b.textContent!.trim()])).toEqual([
      ["h2", translate("split.h2")],
      ["v2", translate("split.v2")],
      ["grid4", translate("split.grid4")],
    ]);
    expect(layouts.filter((b) => b.classList.contains("current")).map((b) => b.dataset.layout)).toEqual(current ? [current] : []);
    expect(layouts.map((b) => b.querySelectorAll(".pane").length)).toEqual([2, 2, 4]);
    expect(document.querySelector("h2")!.textContent).toBe(translate("split.title"));
    expect(document.querySelector(".sub")!.textContent).toBe(translate("split.subRemote"));
    expect(document.querySelector(`[aria-label="${translate("split.close")}"]`)).not.toBeNull();
    const exitBtn = document.querySelector<HTMLButtonElement>('[data-action="exit"]');
    expect(exitBtn !== null).toBe(exit);
    layouts[1].click();
    expect(log).toEqual([["pick", "v2"], "close"]);
    if (exitBtn) {
      exitBtn.click();
      expect(log.slice(2)).toEqual(["exit", "close"]);
    }
  });

  test("a click on the backdrop closes; one inside does not; focus stays inside", async () => {
    const log: unknown[] = [];
    await mountFresh("split", { splitMode: "v2", onPick: () => log.push("pick"), onExit: () => {}, onClose: () => log.push("close") });
    document.querySelector<HTMLElement>(".modal-body")!.click();
    expect(log).toEqual([]);
    document.querySelector<HTMLElement>(".backdrop")!.click();
    expect(log).toEqual(["close"]);
    const dialog = document.querySelector<HTMLElement>("[role=dialog]")!;
    // the focus starts inside (on the first layout, not on the close button)
    expect(document.activeElement).toBe(dialog.querySelector('[data-layout="h2"]'));
    // Tab from the last control comes back to the first, inside the dialog
    const inside = [...dialog.querySelectorAll<HTMLButtonElement>("button")];
    inside.at(-1)!.focus();
    dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true }));
    expect(document.activeElement).toBe(inside[0]);
    dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, bubbles: true }));
    expect(document.activeElement).toBe(inside.at(-1));
  });
});
