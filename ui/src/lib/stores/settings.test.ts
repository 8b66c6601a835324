import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";
import { encoderOptionsFor } from "./options";

type Settings = typeof import("./settings");
type Saved = typeof import("./saved");

let storage: ReturnType<typeof fakeStorage>;
let shell: ReturnType<typeof fakeShell> | null = null;

async function load(stored?: unknown): Promise<Settings & { saved: Saved }> {
  if (stored !== undefined) storage.data.set("kestrune.ui.v1", typeof stored === "string" ? stored : JSON.stringify(stored));
  vi.resetModules();
  const s = await import("./settings");
  const saved = await import("./saved");
  return Object.assign({}, s, { saved });
}

beforeEach(() => {
  storage = fakeStorage();
});
afterEach(() => {
  shell?.restore();
  shell = null;
});

describe("reading the stored settings", () => {
  test.each([
    ["bitrate", 150, 0],
    ["bitrate", 100, 100],
    ["bitrate", -1, 0],
    ["bitrate", "50", 0],
    ["codec", "vp9", "auto"],
    ["codec", "av1", "av1"],
    ["encoder", "quicksync", "qsv"],
    ["encoder", "bogus", "auto"],
    ["quality", "hq", "hq"],
    ["quality", "ultra", "auto"],
    ["hdr", "yes", false],
    ["tray", null, true],
    ["tray", false, false],
    ["controllerOrder", { a: 1 }, []],
    ["controllerOrder", ["x", 2], []],
    ["controllerOrder", ["x", "y"], ["x", "y"]],
    ["controllerEmulation", ["xbox"], {}],
    ["controllerEmulation", { u1: "ps5" }, {}],
    ["controllerEmulation", { u1: "ds4" }, { u1: "ds4" }],
    ["controllerRumble", { u1: "medium" }, { u1: "medium" }],
    ["controllerDisabled", { u1: "yes" }, {}],
  ])("%s stored as %j loads as %j", async (key, stored, loaded) => {
    const s = await load({ [key]: stored });
    expect((s.uiSettings.current() as unknown as Record<string, unknown>)[key]).toEqual(loaded);
  });

  test.each([["not json"], ["[1,2]"], ["null"], ["42"]])("unreadable text %s gives the defaults", async (text) => {
    const s = await load(text);
    expect(s.uiSettings.current()).toEqual(s.DEFAULT_SETTINGS);
  });

  test("storage that cannot be read gives the defaults", async () => {
    storage.data.set("kestrune.ui.v1", JSON.stringify({ hdr: true }));
    storage.unreadable = true;
    const s = await load();
    expect(s.uiSettings.current()).toEqual(s.DEFAULT_SETTINGS);
  });

  test("eighteen fields", async () => {
    const s = await load();
    expect(Object.keys(s.DEFAULT_SETTINGS)).toHaveLength(18);
  });
});

describe("saving", () => {
  test("a user change is saved whole and told to the listeners", async () => {
    const s = await load();
    const heard = vi.fn();
    s.uiSettings.onChange(heard);
    expect(s.uiSettings.set("hdr", true)).toBe(true);
    expect(JSON.parse(storage.data.get("kestrune.ui.v1")!)).toEqual({ ...s.DEFAULT_SETTINGS, hdr: true });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(get(s.saved.savedSetting).changes).toBe(1);
    // An invalid value changes nothing.
    expect(s.uiSettings.set("bitrate", 500)).toBe(false);
    expect(s.uiSettings.current().bitrate).toBe(0);
  });

  test("a failed save keeps its error until a later save succeeds", async () => {
    const s = await load();
    storage.full = true;
    expect(s.uiSettings.set("debug", true)).toBe(false);
    expect(get(s.saved.savedSetting).errors["ui.v1"]).toMatch(/quota/);
    // The change stands in memory.
    expect(s.uiSettings.current().debug).toBe(true);
    expect(s.uiSettings.set("hdr", true)).toBe(false);
    expect(get(s.saved.savedSetting).errors["ui.v1"]).toBeTruthy();
    storage.full = false;
    expect(s.uiSettings.set("statsHud", true)).toBe(true);
    expect(get(s.saved.savedSetting).errors["ui.v1"]).toBeUndefined();
    expect(JSON.parse(storage.data.get("kestrune.ui.v1")!)).toMatchObject({ debug: true, hdr: true, statsHud: true });
  });

  test("or until the retry succeeds", async () => {
    const s = await load();
    storage.full = true;
    s.saved.savedSetting.save("stream.v1", { a: 1 });
    expect(get(s.saved.savedSetting).errors["stream.v1"]).toBeTruthy();
    s.saved.savedSetting.retryAll();
    expect(get(s.saved.savedSetting).errors["stream.v1"]).toBeTruthy();
    storage.full = false;
    s.saved.savedSetting.retryAll();
    expect(get(s.saved.savedSetting).errors["stream.v1"]).toBeUndefined();
    expect(storage.data.get("kestrune.stream.v1")).toBe('{"a":1}');
  });

  test("a failing notify is logged and the save still counts", async () => {
    const s = await load();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const ok = s.saved.savedSetting.save("x", 1, true, () => {
      throw new Error("listener broke");
    });
    expect(ok).toBe(true);
    expect(warn).toHaveBeenCalledWith(s.saved.NOTIFY_FAILED, expect.any(Error));
    expect(get(s.saved.savedSetting).changes).toBe(1);
    s.saved.savedSetting.save("x", 2, false);
    expect(get(s.saved.savedSetting).changes).toBe(1);
  });

  test("two saveAsync of one key: only the newer settles the error and the pending mark", async () => {
    const s = await load();
    const { savedSetting } = s.saved;
    let failOld: (e: Error) => void = () => {};
    let finishNew: () => void = () => {};
    const old = savedSetting.saveAsync("tray", () => new Promise((_, rej) => (failOld = rej)));
    const newer = savedSetting.saveAsync("tray", () => new Promise<void>((res) => (finishNew = res)));
    expect(get(savedSetting).pending.tray).toBe(true);
    failOld(new Error("old failure"));
    await old;
    expect(get(savedSetting).errors.tray).toBeUndefined();
    expect(get(savedSetting).pending.tray).toBe(true);
    finishNew();
    await newer;
    expect(get(savedSetting).pending.tray).toBeUndefined();

    await savedSetting.saveAsync("tray", () => Promise.reject(new Error("refused")));
    expect(get(savedSetting).errors.tray).toContain("refused");
    let calls = 0;
    await savedSetting.saveAsync("tray", () => (calls++, Promise.resolve()));
    expect(get(savedSetting).errors.tray).toBeUndefined();
    expect(calls).toBe(1);
  });
});

describe("the synchronised subset", () => {
  test("leaves out the six device-only keys", async () => {
    const s = await load();
    const synced = s.syncedSettings();
    for (const k of ["encoder", "tray", "controllerOrder", "controllerEmulation", "controllerRumble", "controllerDisabled"]) {
      expect(synced).not.toHaveProperty(k);
    }
    expect(Object.keys(synced)).toHaveLength(12);
  });

  test("a received subset is checked, saved and not told to the listeners", async () => {
    const s = await load({ encoder: "nvenc", tray: false });
    const heard = vi.fn();
    s.uiSettings.onChange(heard);
    s.applyReceived({ hdr: true, bitrate: 999, codec: "h265", encoder: "software", tray: true, statsHud: "x" });
    const now = s.uiSettings.current();
    expect(now).toMatchObject({ hdr: true, bitrate: 0, codec: "h265", encoder: "nvenc", tray: false, statsHud: false });
    expect(JSON.parse(storage.data.get("kestrune.ui.v1")!)).toMatchObject({ hdr: true, codec: "h265" });
    expect(heard).not.toHaveBeenCalled();
    s.applyReceived("nonsense");
    expect(s.uiSettings.current()).toEqual(now);
  });

  test("another window's save reloads the settings and tells the listeners", async () => {
    const s = await load();
    const heard = vi.fn();
    s.uiSettings.onChange(heard);
    storage.data.set("kestrune.ui.v1", JSON.stringify({ hostClipboard: false }));
    window.dispatchEvent(new StorageEvent("storage", { key: "kestrune.ui.v1" }));
    expect(s.uiSettings.current().hostClipboard).toBe(false);
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

describe("options", () => {
  test.each([
    ["windows", ["auto", "nvenc", "amf", "qsv", "software"]],
    ["macos", ["auto", "videotoolbox", "software"]],
    ["linux", ["auto", "nvenc", "vaapi", "qsv", "rkmpp", "software"]],
    ["beos", ["auto", "nvenc", "vaapi", "qsv", "rkmpp", "software"]],
  ])("%s offers %j", (platform, ids) => {
    expect(encoderOptionsFor(platform).map((o) => o.value)).toEqual(ids);
  });
});

describe("controller preferences", () => {
  test("two quick order changes send at most the first and the last", async () => {
    const pending: (() => void)[] = [];
    shell = fakeShell((cmd) => (cmd === "set_controller_order" ? new Promise<void>((r) => pending.push(r)) : null));
    const s = await load();
    const base = s.uiSettings.current();
    s.pushControllerPrefs({ ...base, controllerOrder: ["a", "b"] });
    s.pushControllerPrefs({ ...base, controllerOrder: ["b", "a"] });
    s.pushControllerPrefs({ ...base, controllerOrder: ["c"] });
    await settle();
    pending.shift()!();
    await settle();
    pending.shift()?.();
    await settle();
    const sent = shell.calls.filter((c) => c.cmd === "set_controller_order").map((c) => c.args.order);
    expect(sent).toEqual([["a", "b"], ["c"]]);
  });

  test("a value equal to the one in flight or last sent is dropped", async () => {
    shell = fakeShell();
    const s = await load();
    const base = s.uiSettings.current();
    const prefs = { ...base, controllerRumble: { u1: "weak" as const }, controllerDisabled: { u2: true } };
    s.pushControllerPrefs(prefs);
    s.pushControllerPrefs(prefs);
    await settle();
    s.pushControllerPrefs(prefs);
    await settle();
    const by = (cmd: string) => shell!.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    expect(by("set_controller_rumble")).toEqual([{ map: { u1: "weak" } }]);
    expect(by("set_disabled_controllers")).toEqual([{ uuids: ["u2"] }]);
    expect(by("set_controller_emulation")).toEqual([{ map: {} }]);
    expect(by("set_controller_order")).toEqual([{ order: [] }]);
  });

  test("a failed send may be tried again with the same value", async () => {
    let fail = true;
    shell = fakeShell((cmd) => {
      if (cmd === "set_controller_order" && fail) throw new Error("not now");
      return null;
    });
    const s = await load();
    const prefs = { ...s.uiSettings.current(), controllerOrder: ["a"] };
    s.pushControllerPrefs(prefs);
    await settle();
    fail = false;
    s.pushControllerPrefs(prefs);
    await settle();
    expect(shell.calls.filter((c) => c.cmd === "set_controller_order")).toHaveLength(2);
  });
});
