import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellIpc } from "../shell/ipc";

// A shell whose listen keeps the handlers, so a test can emit to them.
function fakeShell(listenResult?: (event: string) => Promise<() => void> | undefined) {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const ipc: ShellIpc = {
    invoke: () => Promise.resolve(null),
    listen: (event, handler) => {
      const given = listenResult?.(event);
      if (given) return given;
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => handlers.get(event)!.delete(handler));
    },
    emit: () => Promise.resolve(null),
    emitTo: () => Promise.resolve(null),
    label: "main",
  };
  Object.defineProperty(window, "__KESTRUNE_IPC__", { value: ipc, configurable: true, writable: false });
  return {
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
    count: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

const removeShell = () => delete (window as { __KESTRUNE_IPC__?: unknown }).__KESTRUNE_IPC__;

async function load() {
  vi.resetModules();
  return import("./events");
}

afterEach(removeShell);

describe("subscribing functions", () => {
  let shell: ReturnType<typeof fakeShell>;
  let mod: Awaited<ReturnType<typeof load>>;
  beforeEach(async () => {
    shell = fakeShell();
    mod = await load();
  });

  it.each([
    ["playDims", "play-dims", [7, 1920, 1080], { id: 7, w: 1920, h: 1080 }],
    ["peerName", "peer-name", [3, "Ada"], { peer: 3, name: "Ada" }],
    ["peerId", "peer-id", [3, "123456789"], { peer: 3, id: "123456789" }],
    ["playDecoder", "play-decoder", [1, "vaapi", true], { id: 1, name: "vaapi", hw: true }],
    ["playCursorPos", "play-cursor-pos", [1, 10, 20], { id: 1, x: 10, y: 20 }],
    ["playMicWanted", "play-mic-wanted", [1, true], { id: 1, wanted: true }],
    ["playCameraWanted", "play-camera-wanted", [1, false], { id: 1, wanted: false }],
    ["playPrivacy", "play-privacy", [1, true], { id: 1, on: true }],
    ["playRestart", "play-restart", [1, "lost", 5], { id: 1, error: "lost", delaySec: 5 }],
    ["playPolicy", "play-policy", [1, true], { id: 1, viewOnly: true }],
    ["connPhase", "conn-phase", { phase: "auth" }, { phase: "auth" }],
    ["localCaps", "local-caps", { platform: "linux" }, { platform: "linux" }],
    ["playEnded", "play-ended", 4, 4],
    ["kvmProgress", "kvm-progress", ["a", "b"], ["a", "b"]],
  ] as [string, string, unknown, unknown][])("%s hears %s", async (fn, event, payload, want) => {
    const got: unknown[] = [];
    await (mod.events as unknown as Record<string, (h: (p: unknown) => void) => Promise<() => void>>)[fn]((p) => got.push(p));
    shell.emit(event, payload);
    expect(got).toEqual([want]);
  });

  it.each([
    ["sessionLinks", "session-links"],
    ["deepLink", "deep-link"],
    ["kbdLeave", "kbd-leave"],
    ["fullscreenToggle", "fullscreen-toggle"],
    ["showConnections", "show-connections"],
  ])("%s is a signal: the handler gets no argument", async (fn, event) => {
    const seen: number[] = [];
    await (mod.events as unknown as Record<string, (h: (...a: unknown[]) => void) => Promise<() => void>>)[fn]((...args) =>
      seen.push(args.length),
    );
    shell.emit(event, { ignored: true });
    expect(seen).toEqual([0]);
  });

  it("ends a subscription with the function it gives", async () => {
    const got: unknown[] = [];
    const stop = await mod.events.playDims((p) => got.push(p));
    stop();
    shell.emit("play-dims", [1, 2, 3]);
    expect(got).toEqual([]);
    expect(shell.count("play-dims")).toBe(0);
  });

  it("has one function per event of the native side", async () => {
    const names = [
      "local-caps", "node-port", "node-id", "node-offline", "session-password", "controller-connected",
      "session", "auth-prompt", "conn-phase", "play-ready", "play-ended", "play-rtt", "play-vstats", "host-stats",
      "play-cursor-shape", "play-cursor-hidden", "mac-video",
      "chat-msg", "host-chat", "clipboard", "data-clip", "file-recv", "file-begin", "file-progress", "fs-entries",
      "fs-access", "terminal-access", "peer-avatar", "reverse-request", "share-box",
      "clip-offer", "clip-progress", "clip-done", "drag-out-started", "drag-out-ended", "annot-sessions", "annot-ink",
      "agent-badge", "open-screen",
      "account", "account-alert", "account-data-changed", "device-name", "kvm-progress",
      "session-links", "deep-link", "window-left-fullscreen", "node-version-error", "node-restart",
      "kbd-immersive-toggle", "kbd-leave", "kbd-engaged", "kbd-released", "fullscreen-toggle", "show-connections",
      "peer-name", "peer-id", "play-decoder", "play-dims", "play-cursor-pos", "play-mic-wanted", "play-camera-wanted",
      "play-privacy", "play-restart", "play-policy",
    ];
    const camel = (n: string) => n.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());
    expect(Object.keys(mod.events).sort()).toEqual(names.map(camel).sort());
    for (const name of names) {
      await (mod.events as unknown as Record<string, (h: () => void) => Promise<() => void>>)[camel(name)](() => {});
      expect(shell.count(name), name).toBe(1);
    }
  });
});

describe("outside the shell", () => {
  it("subscribes to nothing and gives a function that does nothing", async () => {
    removeShell();
    const mod = await load();
    const stop = await mod.events.playDims(() => {});
    expect(() => stop()).not.toThrow();
    await expect(mod.listenEvent("local-caps", () => {})).resolves.toBeTypeOf("function");
  });
});

describe("subscriptionBag", () => {
  it("ends at once a subscription that settles after dispose", async () => {
    fakeShell();
    const mod = await load();
    let settle!: (stop: () => void) => void;
    const stop = vi.fn();
    const bag = mod.subscriptionBag();
    bag.add(new Promise((r) => (settle = r)));
    bag.dispose();
    expect(stop).not.toHaveBeenCalled();
    settle(stop);
    await vi.waitFor(() => expect(stop).toHaveBeenCalledTimes(1));
  });

  it("ends the kept ones in order; a throwing one warns and the others still end", async () => {
    fakeShell();
    const mod = await load();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const order: string[] = [];
    const bag = mod.subscriptionBag();
    const boom = new Error("boom");
    bag.add(
      Promise.resolve(() => order.push("a")),
      Promise.resolve(() => {
        order.push("b");
        throw boom;
      }),
    );
    bag.add(Promise.resolve(() => order.push("c")));
    await new Promise((r) => setTimeout(r, 0));
    bag.dispose();
    expect(order).toEqual(["a", "b", "c"]);
    expect(warn).toHaveBeenCalledWith("[events] unsubscribe failed:", boom);
    bag.dispose();
    expect(order).toEqual(["a", "b", "c"]);
  });

  it("warns on a failed subscription and keeps the rest", async () => {
    fakeShell((event) => (event === "bad" ? Promise.reject("refused") : undefined));
    const mod = await load();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bag = mod.subscriptionBag();
    const good = vi.fn();
    bag.add(mod.listenEvent("bad", () => {}), Promise.resolve(good));
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[events] subscription failed:", "refused"));
    bag.dispose();
    expect(good).toHaveBeenCalledTimes(1);
  });

  it("ends real subscriptions so no handler hears later events", async () => {
    const shell = fakeShell();
    const mod = await load();
    const got: unknown[] = [];
    const bag = mod.subscriptionBag();
    bag.add(mod.events.playDims((p) => got.push(p)), mod.events.peerName((p) => got.push(p)));
    await vi.waitFor(() => expect(shell.count("play-dims") + shell.count("peer-name")).toBe(2));
    bag.dispose();
    shell.emit("play-dims", [1, 2, 3]);
    shell.emit("peer-name", [1, "x"]);
    expect(got).toEqual([]);
  });
});
