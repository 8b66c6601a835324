// The frame's rules as tables (the button layout, the look, the memory
// readout, the drag-out test, the footer's name, the files count, the
// restart lines) and its components under happy-dom: the window buttons'
// words, the tab strip's renaming and dragging out, the password card.

import { afterEach, describe, expect, test, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { translate } from "../texts";
import type { SessionEntry } from "../tabs/sessionTabs";
import { PasswordPrompts } from "../root/passwordPrompts";
import type { RestartWait } from "../root/services";
import { parseButtonLayout } from "./buttonLayout";
import { chromeLook, dragOutDetaches, formatMemory, selfName, waitingFiles } from "./frame";
import { restartBinding, restartText } from "./restartBinding";
import WindowButtons from "./WindowButtons.svelte";
import TabStrip from "./TabStrip.svelte";
import PasswordPrompt from "../prompts/PasswordPrompt.svelte";
import { openOverlays } from "../components/overlays";
import { get } from "svelte/store";

let mounted: Record<string, unknown>[] = [];
afterEach(() => {
  for (const app of mounted) unmount(app);
  mounted = [];
  document.body.innerHTML = "";
});

function show<P extends Record<string, unknown>>(component: any, props: P) {
  const app = mount(component, { target: document.body, props });
  mounted.push(app);
  flushSync();
  return app;
}

describe("parseButtonLayout", () => {
  test.each([
    ["", [], ["minimize", "maximize", "close"]],
    [":", [], []],
    [":minimize,maximize,close", [], ["minimize", "maximize", "close"]],
    ["close,close:", ["close"], []],
    ["minimize,maximize,close", ["minimize", "maximize", "close"], []],
    ["close:close", ["close"], []],
    ["menu:close", [], ["close"]],
    [" close : minimize ", ["close"], ["minimize"]],
    ["menu,close", ["close"], []],
    ["close,minimize:maximize:close", ["close", "minimize"], []],
    ["appmenu:minimize,,maximize, close", [], ["minimize", "maximize", "close"]],
    ["Close:", [], []],
  ])("%j", (text, left, right) => {
    expect(parseButtonLayout(text)).toEqual({ left, right });
  });

  test.each([null, undefined, 7, {}])("a failed or odd answer (%j) gives the default", (v) => {
    expect(parseButtonLayout(v)).toEqual({ left: [], right: ["minimize", "maximize", "close"] });
  });
});

describe("chromeLook", () => {
  const WIN = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
  const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  test.each([
    ["", LINUX, true, "linux"],
    ["", WIN, true, "windows"],
    ["", MAC, true, "none"],
    ["", LINUX, false, "none"],
    ["?chrome=windows", LINUX, false, "windows"],
    ["?chrome=linux", MAC, true, "linux"],
    ["?chrome=mac", WIN, true, "windows"],
  ])("%s on %s, in the shell %s: %s", (search, ua, inShell, look) => {
    expect(chromeLook(search, ua, inShell)).toBe(look);
  });
});

describe("formatMemory", () => {
  test.each([
    [209_715_200, "200 MB"],
    [1_073_741_824, "1.0 GB"],
    [0, ""],
    [-5, ""],
    [Number.NaN, ""],
    ["209715200", ""],
    [null, ""],
    [1_048_576 * 1023.4, "1023 MB"],
    // rounds up to 1024 MB: shown as GB, never "1024 MB"
    [1_048_576 * 1023.6, "1.0 GB"],
    [1_048_576 * 1536, "1.5 GB"],
    [500_000, "0 MB"],
  ])("%s bytes → %j", (bytes, text) => {
    expect(formatMemory(bytes)).toBe(text);
  });
});

describe("the tab strip's drag-out test", () => {
  const strip = { left: 0, top: 40, right: 800, bottom: 80 };
  const press = { x: 100, y: 60 };
  test.each([
    ["no press recorded", null, { x: 100, y: 200 }, false],
    ["released 30 px away, over the strip", press, { x: 130, y: 60 }, false],
    ["25 px below the strip", press, { x: 100, y: 105 }, true],
    ["25 px above the strip", press, { x: 100, y: 15 }, true],
    ["exactly 24 px below the strip", press, { x: 100, y: 104 }, false],
    ["left of the strip", { x: 10, y: 60 }, { x: -25, y: 60 }, true],
    ["right of the strip", { x: 790, y: 60 }, { x: 825, y: 60 }, true],
    ["under 24 px from the press, outside", { x: 100, y: 100 }, { x: 100, y: 110 }, false],
  ])("%s", (_name, p, release, detaches) => {
    expect(dragOutDetaches(p, release, strip)).toBe(detaches);
  });
});

describe("the sidebar's name", () => {
  test.each([
    ["a trimmed name, with the e-mail under it", { name: "  Ada  ", email: "ada@example.org" }, "me", { name: "Ada", email: "ada@example.org" }],
    ["a blank name falls to the e-mail", { name: "   ", email: "ada@example.org" }, "me", { name: "ada@example.org", email: "" }],
    ["no name falls to the e-mail", { name: null, email: "ada@example.org" }, "me", { name: "ada@example.org", email: "" }],
    ["no account: the device's user", null, "  ada ", { name: "ada", email: "" }],
    ["nothing known: this device", null, null, { name: translate("sidebar.thisDevice"), email: "" }],
    ["an empty device user: this device", { name: "", email: "" }, "", { name: translate("sidebar.thisDevice"), email: "" }],
  ])("%s", (_name, user, device, want) => {
    expect(selfName(user, device)).toEqual(want);
  });
});

test("waiting files: outgoing sessions but KVM ones, incoming ones but view-only ones", () => {
  const waiting = (host: boolean, id: number) => (host ? { 1: 2, 2: 5 }[id] ?? 0 : { 10: 3, 11: 4, [-1]: 9 }[id] ?? 0);
  const outgoing = [
    { playId: 10, kvm: false },
    { playId: 11, kvm: true },
    { playId: -1, kvm: false },
  ];
  const incoming = [{ sid: 1 }, { sid: 2 }];
  expect(waitingFiles(waiting, outgoing, incoming, (sid) => sid === 2)).toBe(3 + 2);
  expect(waitingFiles(() => Number.NaN, outgoing, incoming, () => false)).toBe(0);
});

describe("restart lines", () => {
  const wait = (p: Partial<RestartWait>): RestartWait => ({ target: { id: "123456789", name: "Lab" }, mode: "remote", phase: "leaving", reason: "none", error: "", ...p });
  test.each([
    [{ phase: "leaving" }, translate("restart.waiting", { name: "Lab" })],
    [{ phase: "offline" }, translate("restart.waiting", { name: "Lab" })],
    [{ phase: "connecting" }, translate("restart.connecting", { name: "Lab" })],
    [{ phase: "failed", reason: "host", error: "denied" }, translate("restart.failedHost", { name: "Lab", error: "denied" })],
    [{ phase: "failed", reason: "noRestart" }, translate("restart.failedNoRestart", { name: "Lab" })],
    [{ phase: "failed", reason: "timeout" }, translate("restart.failedTimeout", { name: "Lab" })],
    [{ phase: "offline", target: { id: "123456789", name: "" } }, translate("restart.waiting", { name: "123456789" })],
  ] as [Partial<RestartWait>, string][])("%j", (p, text) => {
    expect(restartText(wait(p))).toBe(text);
  });

  test("the binding finds, ends and reconnects the target's sessions of that mode", async () => {
    const sessions = [
      { tabId: 1, target: { id: "123 456 789", name: "Lab" }, mode: "remote" },
      { tabId: 2, target: { id: "123456789", name: "Lab" }, mode: "game" },
    ] as SessionEntry[];
    const ended: number[] = [];
    let cleared = 0;
    let next: number | undefined = 3;
    const tabs = {
      sessions,
      endSession: (id: number) => ended.push(id),
      startConnect: async () => {
        if (next !== undefined) tabs.sessions = [...tabs.sessions, { tabId: next, target: { id: "1", name: "" }, mode: "remote" } as SessionEntry];
        return next;
      },
      clearConnectErr: () => cleared++,
    };
    const b = restartBinding(tabs as never);
    expect(b.isLive("123456789", "remote")).toBe(true);
    expect(b.isLive("123456789", "game")).toBe(true);
    expect(b.isLive("987654321", "remote")).toBe(false);
    b.endSessions("123456789", "remote");
    expect(ended).toEqual([1]);
    expect(await b.connect({ id: "1", name: "" }, "remote")).toBe(true);
    expect(cleared).toBe(0);
    next = undefined;
    expect(await b.connect({ id: "1", name: "" }, "remote")).toBe(false);
    expect(cleared).toBe(1);
    tabs.startConnect = () => Promise.reject(new Error("boom"));
    expect(await b.connect({ id: "1", name: "" }, "remote")).toBe(false);
    expect(cleared).toBe(2);
  });
});

describe("WindowButtons", () => {
  const titles = () => [...document.querySelectorAll<HTMLButtonElement>(".wbtn")].map((b) => [b.dataset.button, b.title, b.getAttribute("aria-label")]);

  test.each([
    [false, "chrome.maximize"],
    [true, "chrome.restore"],
  ])("maximised %s: the maximise button says %s", (maximized, key) => {
    show(WindowButtons, { buttons: ["minimize", "maximize", "close"], look: "linux", maximized, focused: true, onAction: () => {} });
    expect(titles()).toEqual([
      ["minimize", translate("chrome.minimize"), translate("chrome.minimize")],
      ["maximize", translate(key), translate(key)],
      ["close", translate("chrome.close"), translate("chrome.close")],
    ]);
  });

  test("unfocused dims the group; the close button is marked; clicks name their word; the windows look has its own glyphs", () => {
    const seen: string[] = [];
    show(WindowButtons, { buttons: ["close", "minimize"], look: "windows", maximized: true, focused: false, onAction: (w: string) => seen.push(w) });
    const group = document.querySelector(".wbtns")!;
    expect(group.classList.contains("blurred")).toBe(true);
    expect(group.classList.contains("win")).toBe(true);
    expect(document.querySelector('[data-button="close"]')!.classList.contains("close")).toBe(true);
    for (const b of document.querySelectorAll<HTMLButtonElement>(".wbtn")) b.click();
    expect(seen).toEqual(["close", "minimize"]);
  });

  test("no words, no group", () => {
    show(WindowButtons, { buttons: [], look: "linux", onAction: () => {} });
    expect(document.querySelector(".wbtns")).toBeNull();
  });
});

describe("TabStrip", () => {
  const entry = (tabId: number, p: Partial<SessionEntry> = {}): SessionEntry =>
    ({ tabId, playId: tabId + 10, phase: "active", target: { id: `${tabId}00000000`, name: `Host ${tabId}` }, mode: "remote", detached: false, ...p }) as SessionEntry;

  function strip(sessions: SessionEntry[], extra: Record<string, unknown> = {}) {
    const props = $state({ sessions, activeTab: sessions[0]?.tabId ?? "home" });
    const log: unknown[][] = [];
    show(TabStrip, {
      get sessions() {
        return props.sessions;
      },
      get activeTab() {
        return props.activeTab;
      },
      onSelect: (t: unknown) => log.push(["select", t]),
      onEnd: (t: number) => log.push(["end", t]),
      onRename: (t: number, name: string) => log.push(["rename", t, name]),
      ...extra,
    });
    return { props, log };
  }
  const tabEl = (id: number) => document.querySelector<HTMLElement>(`[data-tab="${id}"]`)!;
  const pen = (id: number) => tabEl(id).querySelector<HTMLButtonElement>(`[aria-label="${translate("tab.rename")}"]`)!;
  const input = () => document.querySelector<HTMLInputElement>("input.rename");
  const key = (el: HTMLElement, k: string) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const type = (el: HTMLInputElement, text: string) => {
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };

  test("the home tab, then a tab per session with its label or target name and the detached mark", () => {
    strip([entry(1, { label: "Mine" }), entry(2, { detached: true, phase: "connecting" })]);
    const names = [...document.querySelectorAll(".tab")].map((t) => t.textContent!.trim());
    expect(names[0]).toBe(translate("tab.home"));
    expect(tabEl(1).querySelector(".label")!.textContent).toBe("Mine");
    expect(tabEl(2).querySelector(".label")!.textContent).toBe("Host 2");
    expect(tabEl(1).querySelector(".dot")!.classList.contains("live")).toBe(true);
    expect(tabEl(2).querySelector(".dot")!.classList.contains("live")).toBe(false);
    expect(tabEl(2).querySelector("[data-detached]")).not.toBeNull();
    expect(tabEl(1).querySelector("[data-detached]")).toBeNull();
  });

  test.each([
    ["Enter commits", (el: HTMLInputElement) => key(el, "Enter"), [["rename", 1, "Lab"]]],
    ["Escape cancels", (el: HTMLInputElement) => key(el, "Escape"), []],
    ["leaving the field commits", (el: HTMLInputElement) => el.dispatchEvent(new FocusEvent("blur")), [["rename", 1, "Lab"]]],
  ])("rename: %s", async (_name, finish, want) => {
    const { log } = strip([entry(1)]);
    pen(1).click();
    flushSync();
    await vi.waitFor(() => expect(document.activeElement).toBe(input()));
    const el = input()!;
    expect(el.value).toBe("Host 1");
    expect([el.selectionStart, el.selectionEnd]).toEqual([0, "Host 1".length]);
    type(el, "Lab");
    finish(el);
    flushSync();
    expect(input()).toBeNull();
    // a blur after the field went commits nothing more
    el.dispatchEvent(new FocusEvent("blur"));
    expect(log.filter((l) => l[0] === "rename")).toEqual(want);
  });

  test("rename: the session going away stops the editing without a commit", async () => {
    const { props, log } = strip([entry(1), entry(2)]);
    pen(2).click();
    flushSync();
    expect(input()).not.toBeNull();
    props.sessions = [entry(1)];
    flushSync();
    expect(input()).toBeNull();
    expect(log.filter((l) => l[0] === "rename")).toEqual([]);
  });

  test("close ends the session; detach shows only when offered for an active, attached session", () => {
    const detached: number[] = [];
    const { log } = strip([entry(1), entry(2, { phase: "connecting" }), entry(3, { detached: true })], {
      onDetach: (t: number) => detached.push(t),
      canDetach: () => true,
    });
    const detachBtn = (id: number) => tabEl(id).querySelector<HTMLButtonElement>(`[aria-label="${translate("tab.detach")}"]`);
    expect([detachBtn(1) !== null, detachBtn(2) !== null, detachBtn(3) !== null]).toEqual([true, false, false]);
    detachBtn(1)!.click();
    tabEl(2).querySelector<HTMLButtonElement>(`[aria-label="${translate("tab.close")}"]`)!.click();
    expect(detached).toEqual([1]);
    expect(log).toEqual([["end", 2]]);
  });

  test("no detach callback: no detach button", () => {
    strip([entry(1)], { canDetach: () => true });
    expect(tabEl(1).querySelector(`[aria-label="${translate("tab.detach")}"]`)).toBeNull();
  });

  test.each([
    ["released 30 px away over the strip", { x: 130, y: 20 }, false],
    ["released 25 px below the strip", { x: 100, y: 65 }, true],
    ["released under 24 px from the press", { x: 110, y: 30 }, false],
  ])("drag out: %s", (_name, at, detaches) => {
    const detached: number[] = [];
    const { log } = strip([entry(1)], { onDetach: (t: number) => detached.push(t), canDetach: () => true });
    const nav = document.querySelector<HTMLElement>(".tabstrip")!;
    nav.getBoundingClientRect = () => ({ left: 0, top: 0, right: 800, bottom: 40, width: 800, height: 40, x: 0, y: 0, toJSON: () => ({}) });
    const tab = tabEl(1);
    tab.dispatchEvent(new PointerEvent("pointerdown", { button: 0, clientX: 100, clientY: 20, bubbles: true }));
    tab.dispatchEvent(new PointerEvent("pointerup", { button: 0, clientX: at.x, clientY: at.y, bubbles: true }));
    tab.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    expect(detached).toEqual(detaches ? [1] : []);
    // the click that ends a drag-out selects nothing
    expect(log).toEqual(detaches ? [] : [["select", 1]]);
  });

  test("drag out: a secondary press or a tab that cannot detach starts nothing", () => {
    const detached: number[] = [];
    strip([entry(1), entry(2, { phase: "connecting" })], { onDetach: (t: number) => detached.push(t), canDetach: () => true });
    for (const [id, button] of [[1, 2], [2, 0]]) {
      tabEl(id).dispatchEvent(new PointerEvent("pointerdown", { button, clientX: 100, clientY: 20, bubbles: true }));
      tabEl(id).dispatchEvent(new PointerEvent("pointerup", { button, clientX: 100, clientY: 300, bubbles: true }));
    }
    expect(detached).toEqual([]);
  });
});

describe("PasswordPrompt", () => {
  function card() {
    const sent: [number, string | null][] = [];
    const prompts = new PasswordPrompts({
      submit: async (req, password) => void sent.push([req, password]),
      begin: () => {},
      resume: () => {},
      wrongPassword: () => translate("pw.error"),
    });
    prompts.prompted({ req: 7, peer: "123456789" });
    show(PasswordPrompt, { prompts });
    return { prompts, sent };
  }
  const field = () => document.querySelector<HTMLInputElement>('[role="dialog"] input')!;

  test("the lead carries its markup; typing and Enter submit; checking disables; a second ask shows the error", () => {
    const { prompts, sent } = card();
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)!.textContent).toBe(translate("pw.title"));
    expect(dialog.querySelector(".pw-lead b")).not.toBeNull();
    const f = field();
    expect([f.type, f.autocomplete, f.placeholder, f.getAttribute("aria-label")]).toEqual(["password", "off", translate("pw.placeholder"), translate("pw.aria")]);
    f.value = "sesame";
    f.dispatchEvent(new Event("input", { bubbles: true }));
    f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    flushSync();
    expect(sent).toEqual([[7, "sesame"]]);
    expect(field().disabled).toBe(true);
    const submit = [...dialog.querySelectorAll("button")].find((b) => b.textContent!.trim() === translate("pw.checking"))!;
    expect(submit.disabled).toBe(true);
    prompts.prompted({ req: 8, peer: "123456789" });
    flushSync();
    expect(dialog.querySelector('[role="alert"]')!.textContent).toBe(translate("pw.error"));
    expect(field().disabled).toBe(false);
  });

  test("counted among the open dialogs while shown; the field is kept from password managers", () => {
    const before = get(openOverlays);
    card();
    expect(get(openOverlays)).toBe(before + 1);
    expect(field().getAttribute("data-lpignore")).toBe("true");
    expect(field().hasAttribute("data-1p-ignore")).toBe(true);
    unmount(mounted.pop()!);
    expect(get(openOverlays)).toBe(before);
  });

  test("show and hide the password; cancel answers null", () => {
    const { sent } = card();
    const toggle = document.querySelector<HTMLButtonElement>(`[aria-label="${translate("pw.show")}"]`)!;
    toggle.click();
    flushSync();
    expect(field().type).toBe("text");
    expect(toggle.getAttribute("aria-label")).toBe(translate("pw.hide"));
    const cancel = [...document.querySelectorAll("button")].find((b) => b.textContent!.trim() === translate("pw.cancel"))!;
    cancel.click();
    expect(sent).toEqual([[7, null]]);
  });
});

