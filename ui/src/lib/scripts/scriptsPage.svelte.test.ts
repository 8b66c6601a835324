// The scripts view against scripted answers of the native side: the editor's
// limits, the computers that cannot run, the selection's cap and the polling
// of the shown run.

import { afterEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";
import { createScriptsPage, MAX_SELECTED, RUN_POLL_MS, timeLabel } from "./scriptsPage";
import type { ScriptRun } from "../native/scripts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell> | null = null;

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  shell = null;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const DEVICES = [
  { id: "d-off", name: "Beta", platform: "linux", online: true, allow_shell: false },
  { id: "d-on", name: "Alpha", platform: "linux", online: true, allow_shell: true },
  { id: "d-down", name: "Gamma", platform: "windows", online: false, allow_shell: true },
];

async function mountPage(devices: unknown[] = DEVICES, calls: Record<string, unknown> = {}) {
  shell = fakeShell((cmd, args) => {
    if (cmd === "account_devices") return devices;
    if (cmd === "account_scripts_call") {
      const { method, path } = args as { method: string; path: string };
      if (`${method} ${path}` in calls) return calls[`${method} ${path}`];
      if (method === "GET" && path === "/v1/scripts") return { scripts: [] };
      if (method === "GET" && path === "/v1/scripts/runs") return { runs: [] };
    }
    return null;
  });
  vi.resetModules();
  svelte = await import("svelte");
  const Page = (await import("./ScriptsPage.svelte")).default;
  app = svelte.mount(Page, { target: document.body, props: {} });
  await settle(30);
  svelte.flushSync();
}

const typeBody = async (text: string) => {
  const area = document.querySelector<HTMLTextAreaElement>("#script-body")!;
  area.value = text;
  area.dispatchEvent(new Event("input", { bubbles: true }));
  svelte.flushSync();
};
const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`)!;

describe("the scripts view", () => {
  test("a body over 16000 characters reads too long and neither saves nor runs", async () => {
    await mountPage();
    document.querySelector<HTMLInputElement>('[data-device="d-on"] input')!.click();
    svelte.flushSync();
    await typeBody("x".repeat(16_000));
    expect(document.querySelector('[data-note="tooLong"]')).toBeNull();
    expect(button("save").disabled).toBe(false);
    expect(button("run").disabled).toBe(false);
    await typeBody("x".repeat(16_001));
    expect(document.querySelector('[data-note="tooLong"]')!.textContent).toBe(translate("scripts.tooLong"));
    expect(button("save").disabled).toBe(true);
    expect(button("run").disabled).toBe(true);
  });

  test("computers: ready ones first; commands off and offline cannot be chosen and say why", async () => {
    await mountPage();
    const rows = [...document.querySelectorAll<HTMLElement>("[data-device]")];
    expect(rows.map((r) => r.dataset.device)).toEqual(["d-on", "d-off", "d-down"]);
    const note = (id: string) => document.querySelector(`[data-device="${id}"] .device-note`)!.textContent;
    expect(note("d-on")).toBe("bash");
    expect(note("d-off")).toBe(translate("scripts.why.commandsOff"));
    expect(note("d-down")).toBe(translate("scripts.why.offline"));
    for (const id of ["d-off", "d-down"]) {
      const box = document.querySelector<HTMLInputElement>(`[data-device="${id}"] input`)!;
      expect(box.disabled).toBe(true);
      box.click();
    }
    svelte.flushSync();
    expect(document.body.textContent).toContain(translate("scripts.commandsOffHelp"));
    expect(button("run").textContent!.trim()).toBe(translate("scripts.run", { n: 0 }));
  });

  test("save without a name asks for one and sends nothing", async () => {
    await mountPage();
    await typeBody("echo hi");
    button("save").click();
    await settle(10);
    svelte.flushSync();
    expect(document.querySelector('[data-note="error"]')!.textContent).toBe(translate("scripts.needName"));
    expect(shell!.calls.filter((c) => c.cmd === "account_scripts_call" && (c.args as { method: string }).method === "POST")).toEqual([]);
  });

  test("output is shown as text, never as markup", async () => {
    const evil = "<b id=evil>x</b>";
    await mountPage(DEVICES, {
      "GET /v1/scripts/runs": { runs: [{ id: "r1", name: "<i id=evilname>n</i>", counts: { done: 1, failed: 0, refused: 2 } }] },
      "GET /v1/scripts/runs/r1": { run: { id: "r1", name: "n", results: [{ device_id: "d-on", device_name: "<i id=evildev>A</i>", state: "done", exit_code: 0, stdout: evil, stderr: evil, error: evil }] } },
    });
    const item = document.querySelector<HTMLButtonElement>('[data-run="r1"]')!;
    expect([...item.querySelectorAll(".count")].map((c) => c.textContent)).toEqual([
      translate("scripts.count.done", { n: 1 }),
      translate("scripts.count.refused", { n: 2 }),
    ]);
    item.click();
    await settle(20);
    svelte.flushSync();
    const result = document.querySelector<HTMLDetailsElement>('[data-result="d-on"]')!;
    expect(result.open).toBe(true);
    expect([...result.querySelectorAll("pre")].map((p) => p.textContent)).toEqual([evil, evil, evil]);
    expect(document.querySelector("#evil, #evilname, #evildev")).toBeNull();
  });
});

function run(id: string, states: string[], stdout = ""): ScriptRun {
  return { id, name: id, results: states.map((state, i) => ({ device_id: `d${i}`, device_name: `D${i}`, state, stdout })) };
}

function stubApi() {
  return {
    list: vi.fn(async () => []),
    create: vi.fn(async () => null),
    update: vi.fn(async () => null),
    remove: vi.fn(async () => {}),
    runs: vi.fn(async () => []),
    run: vi.fn(async (_id: string) => undefined as ScriptRun | undefined),
    start: vi.fn(async () => undefined as ScriptRun | undefined),
  };
}

describe("the scripts view's rules", () => {
  test("the time limit reads seconds under a minute, else minutes", () => {
    expect([30, 60, 300, 600].map(timeLabel)).toEqual([
      translate("scripts.seconds", { n: 30 }),
      translate("scripts.minutes", { n: 1 }),
      translate("scripts.minutes", { n: 5 }),
      translate("scripts.minutes", { n: 10 }),
    ]);
  });

  test("the selection toggles and stops at 100 computers", async () => {
    const many = Array.from({ length: 101 }, (_, i) => ({ id: `d${String(i).padStart(3, "0")}`, name: `n${i}`, platform: "linux", online: true, allow_shell: true }));
    const page = createScriptsPage({ api: stubApi(), devices: async () => many });
    await page.start();
    for (const d of many) page.toggle(d.id);
    expect(page.get().selected).toHaveLength(MAX_SELECTED);
    expect(page.get().selected).not.toContain("d100");
    page.toggle("d000");
    expect(page.get().selected).toHaveLength(MAX_SELECTED - 1);
    expect(page.get().selected).not.toContain("d000");
  });

  test("choosing another run stops the old one's polling and drops its late answer", async () => {
    vi.useFakeTimers();
    const api = stubApi();
    let releaseOld: (r: ScriptRun) => void = () => {};
    let oldCalls = 0;
    api.run.mockImplementation(async (id: string) => {
      if (id === "old") {
        oldCalls++;
        if (oldCalls === 1) return run("old", ["running"]);
        return new Promise<ScriptRun>((resolve) => (releaseOld = resolve));
      }
      return run("new", ["running", "done"]);
    });
    const page = createScriptsPage({ api, devices: async () => [] });
    await page.openRun("old");
    expect(page.get().run!.id).toBe("old");
    // The old run's second read is in flight when the user picks another.
    await vi.advanceTimersByTimeAsync(RUN_POLL_MS);
    expect(oldCalls).toBe(2);
    await page.openRun("new");
    releaseOld(run("old", ["done"]));
    await vi.advanceTimersByTimeAsync(RUN_POLL_MS * 5);
    expect(page.get().run!.id).toBe("new");
    expect(oldCalls).toBe(2);
    expect(api.run.mock.calls.filter(([id]) => id === "new").length).toBeGreaterThan(1);
    page.stop();
    const after = api.run.mock.calls.length;
    await vi.advanceTimersByTimeAsync(RUN_POLL_MS * 5);
    expect(api.run.mock.calls.length).toBe(after);
  });

  test("a run read until nothing runs, then the recent runs are loaded again", async () => {
    vi.useFakeTimers();
    const api = stubApi();
    const answers = [run("r", ["running", "done"]), run("r", ["failed", "done"])];
    api.start.mockResolvedValue(run("r", ["running", "running"]));
    api.run.mockImplementation(async () => answers.shift() ?? run("r", ["failed", "done"]));
    const page = createScriptsPage({ api, devices: async () => [{ id: "a", name: "A", platform: "linux", online: true, allow_shell: true }] });
    await page.start();
    page.toggle("a");
    page.edit({ body: "true" });
    const runsBefore = api.runs.mock.calls.length;
    await page.run();
    expect(api.start).toHaveBeenCalledWith("", "true", ["a"], 60);
    await vi.advanceTimersByTimeAsync(RUN_POLL_MS * 10);
    expect(api.run).toHaveBeenCalledTimes(2);
    expect(page.get().run!.results.map((r) => r.state)).toEqual(["failed", "done"]);
    // once after the start, once when it finished
    expect(api.runs.mock.calls.length - runsBefore).toBe(2);
  });

  test("an unchanged saved script runs under its saved name; save is off until it changes", async () => {
    const api = stubApi();
    api.list.mockResolvedValue([{ id: "s1", name: "bar", body: "echo 1" }] as never);
    api.start.mockResolvedValue(run("r", ["done"]));
    const page = createScriptsPage({ api, devices: async () => [{ id: "a", name: "A", platform: "linux", online: true, allow_shell: true }] });
    await page.start();
    page.pick("s1");
    page.toggle("a");
    const { canSave } = await import("./scriptsPage");
    expect(canSave(page.get())).toBe(false);
    await page.run();
    expect(api.start).toHaveBeenLastCalledWith("bar", "echo 1", ["a"], 60);
    page.edit({ name: "  other  " });
    expect(canSave(page.get())).toBe(true);
    await page.run();
    expect(api.start).toHaveBeenLastCalledWith("other", "echo 1", ["a"], 60);
  });

  test("remove asks once more before it removes", async () => {
    const api = stubApi();
    api.list.mockResolvedValue([{ id: "s1", name: "bar", body: "echo 1" }] as never);
    const page = createScriptsPage({ api, devices: async () => [] });
    await page.start();
    page.pick("s1");
    await page.remove();
    expect(api.remove).not.toHaveBeenCalled();
    expect(page.get().removeArmed).toBe(true);
    await page.remove();
    expect(api.remove).toHaveBeenCalledWith("s1");
    expect(page.get().selectedScript).toBeNull();
  });
});
