import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { applyDocumentFlags, documentFlags, followHomeFocus, followHostStream, hostStreamCfg, isEditable, onContextMenu, onFullscreenKey, StreamSettingsPush } from "./rules";
import type { SessionEntry } from "../tabs/sessionTabs";
import { writable } from "svelte/store";

describe("host stream settings", () => {
  test.each([
    ["4K", 3840, 2160],
    ["1080p", 1920, 1080],
    ["1440p", 2560, 1440],
    ["odd", 2560, 1440],
  ])("%s → %i×%i", (resolution, width, height) => {
    expect(hostStreamCfg({ resolution, fps: 60, bitrate: 40 }, "auto", false)).toEqual({
      width, height, fps: 60, bitrate_kbps: 40000, encoder: "auto", hdr: false,
    });
  });

  describe("quiet time", () => {
    beforeEach(() => {
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    test("only the newest change is pushed, 150 ms after the last", () => {
      const pushed: number[] = [];
      const p = new StreamSettingsPush((cfg) => pushed.push(cfg.fps));
      p.changed(hostStreamCfg({ resolution: "4K", fps: 30, bitrate: 5 }, "x", true));
      vi.advanceTimersByTime(149);
      p.changed(hostStreamCfg({ resolution: "4K", fps: 120, bitrate: 5 }, "x", true));
      vi.advanceTimersByTime(149);
      expect(pushed).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(pushed).toEqual([120]);
      p.changed(hostStreamCfg({ resolution: "4K", fps: 90, bitrate: 5 }, "x", true));
      p.dispose();
      vi.advanceTimersByTime(1000);
      expect(pushed).toEqual([120]);
    });

    test("preferences and engine settings are followed and saved under host-stream", async () => {
      const prefs = writable({ resolution: "1080p", fps: 60, bitrate: 20 });
      const engine = writable({ encoder: "nvenc", hdr: false });
      const saved: [string, unknown][] = [];
      const stop = followHostStream(prefs, engine, (key, run) => void run().then((v) => saved.push([key, v])), async (cfg) => cfg);
      await vi.advanceTimersByTimeAsync(150);
      expect(saved).toEqual([["host-stream", { width: 1920, height: 1080, fps: 60, bitrate_kbps: 20000, encoder: "nvenc", hdr: false }]]);
      prefs.set({ resolution: "4K", fps: 120, bitrate: 80 });
      await vi.advanceTimersByTimeAsync(100);
      engine.set({ encoder: "x264", hdr: true });
      await vi.advanceTimersByTimeAsync(149);
      expect(saved).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(saved[1]).toEqual(["host-stream", { width: 3840, height: 2160, fps: 120, bitrate_kbps: 80000, encoder: "x264", hdr: true }]);
      // writes that change nothing the host gets send nothing
      engine.set({ encoder: "x264", hdr: true });
      prefs.set({ resolution: "4K", fps: 120, bitrate: 80 });
      await vi.advanceTimersByTimeAsync(1000);
      expect(saved).toHaveLength(2);
      stop();
      prefs.set({ resolution: "4K", fps: 30, bitrate: 80 });
      await vi.advanceTimersByTimeAsync(1000);
      expect(saved).toHaveLength(2);
    });
  });
});

function key(init: KeyboardEventInit, target: EventTarget = document.body) {
  const e = new KeyboardEvent("keydown", { cancelable: true, bubbles: true, ...init });
  Object.defineProperty(e, "target", { value: target });
  return e;
}

describe("keys and menus", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  test("F11 and Ctrl+Shift+F12 toggle, not on repeats and not inside fields; Escape leaves", () => {
    const tabs = { fullscreen: false, toggleFullscreen: vi.fn(() => (tabs.fullscreen = !tabs.fullscreen)) };
    const f11 = key({ key: "F11" });
    onFullscreenKey(f11, tabs);
    expect(tabs.fullscreen).toBe(true);
    expect(f11.defaultPrevented).toBe(true);
    const repeat = key({ key: "F11", repeat: true });
    onFullscreenKey(repeat, tabs);
    expect(tabs.fullscreen).toBe(true);
    expect(repeat.defaultPrevented).toBe(true);
    onFullscreenKey(key({ key: "F12", ctrlKey: true }), tabs);
    expect(tabs.fullscreen).toBe(true);
    onFullscreenKey(key({ key: "F12", ctrlKey: true, shiftKey: true }), tabs);
    expect(tabs.fullscreen).toBe(false);
    document.body.innerHTML = "<input id=f>";
    onFullscreenKey(key({ key: "F11" }, document.getElementById("f")!), tabs);
    expect(tabs.fullscreen).toBe(false);
    onFullscreenKey(key({ key: "Escape" }), tabs);
    expect(tabs.toggleFullscreen).toHaveBeenCalledTimes(2);
    tabs.fullscreen = true;
    const handled = key({ key: "Escape" });
    handled.preventDefault();
    onFullscreenKey(handled, tabs);
    expect(tabs.fullscreen).toBe(true);
    onFullscreenKey(key({ key: "Escape" }), tabs);
    expect(tabs.fullscreen).toBe(false);
  });

  test("the context menu only on editable content", () => {
    document.body.innerHTML = "<p id=p>x</p><textarea id=t></textarea><div contenteditable id=c><b id=b>y</b></div><select id=s></select>";
    const menu = (id: string) => {
      const e = new MouseEvent("contextmenu", { cancelable: true });
      Object.defineProperty(e, "target", { value: document.getElementById(id) });
      onContextMenu(e);
      return e.defaultPrevented;
    };
    expect(menu("p")).toBe(true);
    expect(menu("t")).toBe(false);
    expect(menu("b")).toBe(false);
    expect(menu("s")).toBe(false);
    expect(isEditable(null)).toBe(false);
  });
});

describe("document flags", () => {
  const session = (over: Partial<SessionEntry>) => ({ native: true, phase: "active", ready: true, mode: "remote", ...over }) as SessionEntry;
  test.each([
    ["off", session({}), { occluded: true, gaming: false }],
    ["off", session({ ready: false }), { occluded: false, gaming: false }],
    ["off", session({ native: false, mode: "game" }), { occluded: false, gaming: true }],
    ["h2", session({ mode: "game" }), { occluded: false, gaming: false }],
    ["off", null, { occluded: false, gaming: false }],
  ] as const)("split %s, %o", (splitMode, activeSession, want) => {
    expect(documentFlags({ splitMode, activeSession })).toEqual(want);
  });

  test("set on the root element and cleared again", () => {
    applyDocumentFlags(document, { occluded: true, gaming: true });
    expect(document.documentElement.hasAttribute("data-occluded")).toBe(true);
    applyDocumentFlags(document, { occluded: false, gaming: true });
    expect(document.documentElement.hasAttribute("data-occluded")).toBe(false);
    expect(document.documentElement.hasAttribute("data-gaming")).toBe(true);
  });
});

describe("input to no session while home shows", () => {
  test("on window focus, and when the home tab turns active in a focused document", () => {
    let run: (t: { activeTab: "home" | number }) => void = () => {};
    const tabs = {
      activeTab: "home" as "home" | number,
      subscribe: (r: typeof run) => {
        run = r;
        r(tabs);
        return () => (run = () => {});
      },
    };
    let focused = true;
    const sent: string[] = [];
    const stop = followHomeFocus(tabs as never, () => sent.push("active 0"), window, { hasFocus: () => focused });
    expect(sent).toEqual([]);
    tabs.activeTab = 3;
    run(tabs);
    tabs.activeTab = "home";
    run(tabs);
    expect(sent).toEqual(["active 0"]);
    run(tabs);
    expect(sent).toHaveLength(1);
    focused = false;
    tabs.activeTab = 4;
    run(tabs);
    tabs.activeTab = "home";
    run(tabs);
    expect(sent).toHaveLength(1);
    window.dispatchEvent(new Event("focus"));
    expect(sent).toHaveLength(2);
    stop();
    window.dispatchEvent(new Event("focus"));
    expect(sent).toHaveLength(2);
  });
});
