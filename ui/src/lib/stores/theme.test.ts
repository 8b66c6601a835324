import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";

type ThemeModule = typeof import("./theme");

async function freshTheme(): Promise<ThemeModule> {
  vi.resetModules();
  return import("./theme");
}
const root = () => document.documentElement.getAttribute("data-theme");

let shell: ReturnType<typeof fakeShell> | null = null;
let storage: ReturnType<typeof fakeStorage>;
beforeEach(() => {
  storage = fakeStorage();
  document.documentElement.setAttribute("data-theme", "light");
});
afterEach(() => {
  shell?.restore();
  shell = null;
});

describe("theme store", () => {
  test.each([
    [null, false],
    ["dark", true],
    ["light", false],
    ["purple", false],
  ])("stored %s starts %s and is not rewritten", async (stored, dark) => {
    if (stored !== null) localStorage.setItem("kestrune.theme.v1", stored);
    const t = await freshTheme();
    expect(get(t.theme).dark).toBe(dark);
    expect(root()).toBe(dark ? "dark" : "light");
    expect(localStorage.getItem("kestrune.theme.v1")).toBe(stored);
  });

  test("setDark stores, applies, tells the window and every other window", async () => {
    shell = fakeShell();
    const t = await freshTheme();
    t.setDark(true);
    await settle();
    expect(localStorage.getItem("kestrune.theme.v1")).toBe("dark");
    expect(root()).toBe("dark");
    expect(shell.emitted).toEqual([{ event: "theme-changed", payload: true }]);
    expect(shell.calls.filter((c) => c.cmd === "plugin:window|set_theme").at(-1)?.args).toEqual({ value: "dark" });
    t.toggleTheme();
    await settle();
    expect(get(t.theme).dark).toBe(false);
    expect(localStorage.getItem("kestrune.theme.v1")).toBe("light");
  });

  test("a choice overtaken while the window call runs is never sent", async () => {
    let release: () => void = () => {};
    shell = fakeShell((cmd) => (cmd === "plugin:window|set_theme" ? new Promise<void>((r) => (release = r)) : null));
    const t = await freshTheme();
    await settle();
    t.setDark(true);
    t.setDark(false);
    t.setDark(true);
    await settle();
    release();
    await settle();
    release();
    await settle();
    const sent = shell.calls.filter((c) => c.cmd === "plugin:window|set_theme").map((c) => c.args.value);
    // The load's own light, then only the last choice.
    expect(sent).toEqual(["light", "dark"]);
  });

  test("follows other windows: the event, the storage event, focus with a valid value only", async () => {
    shell = fakeShell();
    const t = await freshTheme();
    t.followTheme();
    await settle();
    shell.fire("theme-changed", true);
    expect(root()).toBe("dark");
    expect(localStorage.getItem("kestrune.theme.v1")).toBeNull();

    window.dispatchEvent(new StorageEvent("storage", { key: "kestrune.theme.v1", newValue: "light" }));
    expect(get(t.theme).dark).toBe(false);
    window.dispatchEvent(new StorageEvent("storage", { key: "kestrune.other", newValue: "dark" }));
    expect(get(t.theme).dark).toBe(false);

    localStorage.setItem("kestrune.theme.v1", "dark");
    window.dispatchEvent(new Event("focus"));
    expect(root()).toBe("dark");
    localStorage.setItem("kestrune.theme.v1", "purple");
    window.dispatchEvent(new Event("focus"));
    expect(root()).toBe("dark");
    // followTheme again installs nothing twice.
    t.followTheme();
    expect(shell.listening("theme-changed")).toBe(1);
  });

  test("a storage that refuses the write keeps the choice in memory", async () => {
    const t = await freshTheme();
    storage.full = true;
    expect(() => t.setDark(true)).not.toThrow();
    expect(get(t.theme).dark).toBe(true);
    expect(root()).toBe("dark");
    expect(localStorage.getItem("kestrune.theme.v1")).toBeNull();
  });
});
