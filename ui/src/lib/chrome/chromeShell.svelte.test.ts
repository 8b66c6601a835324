// The title bar inside a stand-in shell: the layout's buttons by side and
// their actions, the maximised state, the version and memory, the windows
// look's class, and the update button through its phases.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;
let finishDownload: (() => void) | null = null;
const FAIL = Symbol("fails");

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  history.replaceState(null, "", "/index.html");
  document.body.innerHTML = "";
});

async function chrome(search: string, answers: Record<string, unknown> = {}, props: Record<string, unknown> = {}) {
  history.replaceState(null, "", `/index.html${search}`);
  const all: Record<string, unknown> = {
    window_button_layout: "minimize,maximize:close",
    "plugin:window|is_maximized": true,
    "plugin:app|version": "1.2.3",
    app_memory: 209_715_200,
    "plugin:updater|check": { rid: 4, version: "2.0.0", currentVersion: "1.2.3" },
    self_update_possible: true,
    ...answers,
  };
  shell = fakeShell((cmd) => {
    if (cmd === "plugin:updater|download") return new Promise<void>((resolve) => (finishDownload = resolve));
    if (all[cmd] === FAIL) throw new Error("not available in this build");
    return all[cmd] ?? null;
  });
  vi.resetModules();
  svelte = await import("svelte");
  const WindowChrome = (await import("./WindowChrome.svelte")).default;
  const update = await import("../stores/update");
  app = svelte.mount(WindowChrome, { target: document.body, props: { title: "Devices", dark: false, onToggleTheme: () => {}, ...props } });
  await settle();
  svelte.flushSync();
  return update;
}

const words = (i: number) => [...document.querySelectorAll(".wbtns")[i].querySelectorAll<HTMLElement>(".wbtn")].map((b) => b.dataset.button);

describe("WindowChrome in the shell", () => {
  test("the layout's sides, the maximised title, the version and memory; a button's action reaches the window", async () => {
    await chrome("?chrome=linux");
    const header = document.querySelector("header.chrome")!;
    expect(header.getAttribute("data-drag-region")).toBe("deep");
    expect([words(0), words(1)]).toEqual([["minimize", "maximize"], ["close"]]);
    expect(header.classList.contains("win")).toBe(false);
    expect(document.querySelector<HTMLElement>('[data-button="maximize"]')!.title).toBe(translate("chrome.restore"));
    expect(header.querySelector(".version")!.textContent).toBe("v1.2.3");
    expect(header.querySelector(".memory")!.textContent).toBe("200 MB");
    expect(header.querySelector(".memory")!.getAttribute("title")).toBe(translate("chrome.memory"));
    expect(header.querySelector(".title")!.textContent).toBe("Devices");
    document.querySelector<HTMLButtonElement>('[data-button="close"]')!.click();
    await settle();
    expect(shell.calls.map((c) => c.cmd)).toContain("plugin:window|close");
    // losing the window's focus dims the buttons
    window.dispatchEvent(new Event("blur"));
    svelte.flushSync();
    expect(document.querySelector(".wbtns")!.classList.contains("blurred")).toBe(true);
  });

  test("the windows look with right-hand buttons marks the chrome; fullscreen empties both sides; no callbacks, no split or fullscreen button", async () => {
    await chrome("?chrome=windows", { window_button_layout: "" }, { fullscreen: false });
    expect(document.querySelector("header.chrome")!.classList.contains("win")).toBe(true);
    expect(document.querySelector(`[aria-label="${translate("chrome.splitToggle")}"]`)).toBeNull();
    expect(document.querySelector(`[aria-label="${translate("gaming.fullscreen")}"]`)).toBeNull();
    svelte.unmount(app!);
    app = null;
    await chrome("?chrome=windows", { window_button_layout: "" }, { fullscreen: true, onToggleFullscreen: () => {}, onSplit: () => {}, splitMode: "h2" });
    expect(document.querySelectorAll(".wbtn")).toHaveLength(0);
    expect(document.querySelector(`[aria-label="${translate("chrome.splitToggle")}"]`)!.getAttribute("aria-pressed")).toBe("true");
    expect(document.querySelector(`[aria-label="${translate("gaming.fullscreen")}"]`)!.getAttribute("aria-pressed")).toBe("true");
  });

  test("a failed layout answer draws the default", async () => {
    await chrome("?chrome=linux", { window_button_layout: FAIL });
    expect(words(0)).toEqual(["minimize", "maximize", "close"]);
    expect(document.querySelectorAll(".wbtns")).toHaveLength(1);
  });

  test("the update button: available with its unseen dot, downloading with its percentage, then ready to restart", async () => {
    const update = await chrome("?chrome=linux");
    expect(document.querySelector(".update-dot-btn")).toBeNull();
    await update.check();
    svelte.flushSync();
    const dotButton = () => document.querySelector<HTMLButtonElement>(".update-dot-btn");
    expect(dotButton()!.title).toBe(translate("update.available"));
    expect(dotButton()!.querySelector(".dot")!.classList.contains("pulse")).toBe(true);
    dotButton()!.click();
    svelte.flushSync();
    let open = false;
    update.updateState.subscribe((s) => (open = s.open))();
    expect(open).toBe(true);
    expect(dotButton()!.querySelector(".dot")!.classList.contains("pulse")).toBe(false);

    const done = update.download();
    await settle();
    shell.fire("updater-download-progress", { rid: 4, event: "Started", data: { contentLength: 200 } });
    shell.fire("updater-download-progress", { rid: 4, event: "Progress", data: { chunkLength: 100 } });
    svelte.flushSync();
    expect(dotButton()!.title).toBe(translate("update.badgeDownloading", { pct: 50 }));
    expect(dotButton()!.querySelector(".dot")!.classList.contains("busy")).toBe(true);
    finishDownload!();
    await done;
    svelte.flushSync();
    const ready = document.querySelector<HTMLButtonElement>("button.update")!;
    expect([ready.textContent!.trim(), ready.title]).toEqual([translate("update.restart"), translate("update.readyDesc")]);
    expect(ready.querySelector('[data-icon="download"]')).not.toBeNull();
  });
});
