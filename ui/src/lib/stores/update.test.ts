import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";
import { DOWNLOAD_PROGRESS_EVENT } from "../shell/updater";

type Update = typeof import("./update");
type Settings = typeof import("./settings");

const UNAVAILABLE = "the updater is not available in this build";
const OFFER = { rid: 7, version: "2.0.0", currentVersion: "1.0.0", body: "notes" };

// The updater plug-in as a script: what check answers, whether download and
// install work, and a record of every call.
interface Plugin {
  check: () => unknown;
  download?: () => unknown;
  install?: () => unknown;
  selfUpdate?: unknown;
}

let storage: ReturnType<typeof fakeStorage>;
let shell: ReturnType<typeof fakeShell>;
let u: Update;
let settings: Settings;
let warn: ReturnType<typeof vi.spyOn>;

async function start(plugin: Plugin, stored: Record<string, string> = {}) {
  for (const [k, v] of Object.entries(stored)) storage.data.set(k, v);
  shell = fakeShell((cmd, args) => {
    if (cmd === "plugin:updater|check") return plugin.check();
    if (cmd === "plugin:updater|download") {
      if (plugin.download) return plugin.download();
      shell.fire(DOWNLOAD_PROGRESS_EVENT, { rid: args.rid, event: "Started", data: { contentLength: 200 } });
      shell.fire(DOWNLOAD_PROGRESS_EVENT, { rid: args.rid, event: "Progress", data: { chunkLength: 50 } });
      shell.fire(DOWNLOAD_PROGRESS_EVENT, { rid: 99, event: "Progress", data: { chunkLength: 1000 } });
      shell.fire(DOWNLOAD_PROGRESS_EVENT, { rid: args.rid, event: "Finished" });
      return null;
    }
    if (cmd === "plugin:updater|install") return plugin.install ? plugin.install() : null;
    if (cmd === "self_update_possible") return plugin.selfUpdate ?? true;
    return null;
  });
  vi.resetModules();
  settings = await import("./settings");
  u = await import("./update");
}

const cmds = () => shell.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:") || c === "self_update_possible");
const refuse = () => {
  throw UNAVAILABLE;
};
const never = () => new Promise(() => {});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
  storage = fakeStorage();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  shell.restore();
  vi.useRealTimers();
});

describe("check", () => {
  test("the unavailable plug-in ends a check in error at once and leaves lastCheck", async () => {
    await start({ check: refuse }, { "kestrune.update.lastCheck": "1700000000000" });
    expect(get(u.updateState).lastCheck).toBe(1_700_000_000_000);
    const result = await u.check();
    expect(result).toBe("error");
    const s = get(u.updateState);
    expect(s).toMatchObject({ lastResult: "error", checking: false, available: false, lastCheck: 1_700_000_000_000 });
    expect(storage.data.get("kestrune.update.lastCheck")).toBe("1700000000000");
    expect(warn).toHaveBeenCalledWith(u.CHECK_SKIPPED, UNAVAILABLE);
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a check that never answers gives up after 15 s", async () => {
    await start({ check: never });
    const p = u.check();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(get(u.updateState).checking).toBe(true);
    // A second check while one runs is ignored.
    expect(await u.check()).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toBe("error");
    expect(String(warn.mock.calls[0][1])).toContain("updater timed out after 15000ms");
  });

  test("up to date: the time is stored", async () => {
    await start({ check: () => null });
    expect(await u.check()).toBe("upToDate");
    expect(get(u.updateState).lastCheck).toBe(1_800_000_000_000);
    expect(storage.data.get("kestrune.update.lastCheck")).toBe("1800000000000");
  });

  test("autoUpdate off: a found update waits in available", async () => {
    await start({ check: () => OFFER });
    expect(await u.check()).toBe("available");
    const s = get(u.updateState);
    expect(s).toMatchObject({ available: true, from: "1.0.0", to: "2.0.0", notes: "notes", installable: true, phase: "idle" });
    expect(get(u.unseen)).toBe(true);
    expect(cmds()).toEqual(["plugin:updater|check", "self_update_possible"]);
    // The same version found again keeps the update it holds.
    await u.check();
    expect(cmds().filter((c) => c === "self_update_possible")).toHaveLength(1);

    await u.download();
    expect(get(u.updateState).phase).toBe("ready");
    expect(get(u.updateState).total).toBe(200);
    expect(get(u.progress)).toBe(100);
    u.show();
    expect(get(u.unseen)).toBe(false);
    expect(storage.data.get("kestrune.update.seen")).toBe("2.0.0");
  });

  test("not installable: nothing downloads", async () => {
    await start({ check: () => OFFER, selfUpdate: false });
    settings.uiSettings.set("autoUpdate", true);
    await u.check();
    expect(get(u.updateState).installable).toBe(false);
    expect(await u.download()).toBe(false);
    expect(cmds()).not.toContain("plugin:updater|download");
  });

  test("autoUpdate on with a session running: downloaded, installed only once no session runs", async () => {
    let busy = false;
    // The session starts while the update downloads.
    await start({ check: () => OFFER, download: (): null => ((busy = true), null) });
    settings.uiSettings.set("autoUpdate", true);
    const stop = u.schedule({ isBusy: () => busy });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(get(u.updateState).phase).toBe("ready");
    expect(cmds()).toContain("plugin:updater|download");
    expect(cmds()).not.toContain("plugin:updater|install");
    await vi.advanceTimersByTimeAsync(900_000);
    expect(cmds()).not.toContain("plugin:updater|install");
    busy = false;
    await vi.advanceTimersByTimeAsync(900_000);
    expect(cmds().slice(-2)).toEqual(["plugin:updater|install", "plugin:process|restart"]);
    expect(get(u.updateState).phase).toBe("restarting");
    stop();
  });

  test("autoUpdate on but a session running at the check: the update waits in available", async () => {
    await start({ check: () => OFFER });
    settings.uiSettings.set("autoUpdate", true);
    await u.check(() => true);
    expect(get(u.updateState)).toMatchObject({ available: true, phase: "idle" });
    expect(cmds()).not.toContain("plugin:updater|download");
  });

  test("autoUpdate on and free: check, download and install in one go", async () => {
    await start({ check: () => OFFER });
    settings.uiSettings.set("autoUpdate", true);
    await u.check(() => false);
    expect(cmds()).toEqual([
      "plugin:updater|check",
      "self_update_possible",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:process|restart",
    ]);
  });

  test("download and install failures end in error with their text", async () => {
    await start({ check: () => OFFER, download: () => Promise.reject(new Error("disk full")) });
    await u.check();
    expect(await u.download()).toBe(false);
    expect(get(u.updateState)).toMatchObject({ phase: "error", error: "disk full" });
    expect(warn).toHaveBeenCalledWith(u.DOWNLOAD_FAILED, expect.any(Error));
    // In error a check may run again.
    expect(await u.check()).toBe("available");
  });

  test("install failure", async () => {
    await start({ check: () => OFFER, install: () => Promise.reject(new Error("bad signature")) });
    await u.check();
    await u.download();
    expect(await u.install()).toBe(false);
    expect(get(u.updateState)).toMatchObject({ phase: "error", error: "bad signature" });
    expect(warn).toHaveBeenCalledWith(u.INSTALL_FAILED, expect.any(Error));
  });
});

describe("schedule", () => {
  test("first after 3 s, then a check only once the interval has passed", async () => {
    await start({ check: () => null });
    const stop = u.schedule({ intervalMs: 2_000_000 });
    await vi.advanceTimersByTimeAsync(2_999);
    expect(cmds()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(cmds()).toEqual(["plugin:updater|check"]);
    await vi.advanceTimersByTimeAsync(900_000);
    expect(cmds()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(900_000 * 2);
    expect(cmds()).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(10_000_000);
    expect(cmds()).toHaveLength(2);
  });
});

describe("silent update", () => {
  test("gives up after the overall time-out with its text", async () => {
    await start({ check: never });
    let done = false;
    void u.silentUpdate({ timeoutMs: 60_000, overallTimeoutMs: 5_000 }).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(warn).toHaveBeenCalledWith(u.SKIPPED, expect.objectContaining({ message: "updater timed out after 5000ms" }));
  });

  test("the unavailable plug-in never holds up the connection", async () => {
    await start({ check: refuse });
    await u.silentUpdate({ timeoutMs: 15_000, overallTimeoutMs: 20_000 });
    expect(warn).toHaveBeenCalledWith(u.SKIPPED, UNAVAILABLE);
    expect(vi.getTimerCount()).toBe(0);
  });

  const neverBusy = (): boolean => false;
  const alwaysBusy = (): boolean => true;
  test.each([
    ["self-update impossible", { selfUpdate: false }, neverBusy, "NO_SELF_UPDATE", [] as string[]],
    ["a session started during the check", {}, alwaysBusy, "SESSION_DURING_CHECK", ["plugin:updater|check"]],
  ] as const)("%s", async (_, extra, isBusy, text, expected) => {
    await start({ check: () => OFFER, ...extra });
    await u.silentUpdate({ timeoutMs: 1_000, isBusy });
    expect(warn).toHaveBeenCalledWith(u[text]);
    expect(cmds().filter((c) => c.startsWith("plugin:"))).toEqual(expected);
  });

  test("a session started during the download defers the install", async () => {
    let busy = false;
    await start({ check: () => OFFER, download: (): null => ((busy = true), null) });
    await u.silentUpdate({ timeoutMs: 1_000, isBusy: () => busy });
    expect(warn).toHaveBeenCalledWith(u.DEFER_INSTALL);
    expect(cmds()).not.toContain("plugin:updater|install");
  });

  test("free all the way: installs and restarts", async () => {
    await start({ check: () => OFFER });
    await u.silentUpdate({ timeoutMs: 1_000, overallTimeoutMs: 30_000 });
    expect(cmds()).toEqual([
      "self_update_possible",
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:process|restart",
    ]);
    expect(warn).not.toHaveBeenCalled();
  });
});
