import { afterEach, describe, expect, test, vi } from "vitest";
import type { ShellIpc } from "../shell/ipc";

type Handler = (payload: unknown) => void;
type Answer = { ok?: boolean; value?: unknown } | ((args: Record<string, unknown>) => Promise<unknown>);

// A shell that answers by script (a command without one is refused as an
// unbuilt one is), keeps every call, and lets the test emit events.
function scriptedShell(script: Record<string, Answer[]>) {
  const handlers = new Map<string, Set<Handler>>();
  const calls: { cmd: string; args: Record<string, unknown>; at: number }[] = [];
  const ipc: ShellIpc = {
    invoke: (cmd, args) => {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a, at: Date.now() });
      const answers = script[cmd];
      if (!answers || answers.length === 0) return Promise.reject("not available in this build");
      const next = answers.length > 1 ? answers.shift()! : answers[0];
      if (typeof next === "function") return next(a);
      return next.ok === false ? Promise.reject(next.value) : Promise.resolve(next.value ?? null);
    },
    listen: (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => handlers.get(event)!.delete(handler));
    },
    emit: () => Promise.resolve(null),
    emitTo: () => Promise.resolve(null),
    label: "main",
  };
  Object.defineProperty(window, "__KESTRUNE_IPC__", { value: ipc, configurable: true, writable: false });
  const emit = (event: string, payload?: unknown) => [...(handlers.get(event) ?? [])].forEach((h) => h(payload));
  // The page's own log lines are no step of the start.
  return { calls, emit, names: () => calls.map((c) => c.cmd).filter((cmd) => cmd !== "ui_log") };
}

const signedIn = { signed_in: true, guest: false };
const settings = () => ({ codec: "av1", encoder: "auto", forwardControllers: false, quality: "balanced", touchpadAsMouse: true });

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
  vi.useRealTimers();
  delete (window as { __KESTRUNE_IPC__?: unknown }).__KESTRUNE_IPC__;
  document.documentElement.removeAttribute("data-sw-ui");
});

async function start(script: Record<string, Answer[]>, extra: { update?: boolean } = {}) {
  const shell = scriptedShell(script);
  vi.resetModules();
  const { createMainWindow } = await import("./main");
  const { runMainStart } = await import("./start");
  const { nativeApi } = await import("../native/commands");
  const { stopFollowingAccount } = await import("../stores/account");
  const win = createMainWindow({ settings });
  const opened: string[] = [];
  const notices: string[] = [];
  const updates: string[] = [];
  const done = runMainStart({
    inShell: true,
    ...win,
    followCaps: () => nativeApi.localCaps(),
    trayEnabled: () => true,
    openView: (v) => opened.push(v),
    setGuestNotice: (t) => notices.push(t),
    update: extra.update
      ? {
          silentUpdate: async (o) => updates.push(`silent ${o.timeoutMs} ${o.overallTimeoutMs}`),
          startSchedule: (o) => void updates.push(`schedule ${o.firstDelayMs}`),
        }
      : null,
  });
  cleanup = () => {
    win.dispose();
    stopFollowingAccount();
  };
  return { ...shell, win, done, opened, notices, updates };
}

describe("the main window's start", () => {
  test("sends the start sequence in order when signed in", async () => {
    const s = await start({
      local_caps: [{ value: {} }],
      force_ac: [{ value: true }],
      webview_sw_painted: [{ value: true }],
      set_tray: [{ value: null }],
      account_status: [{ value: signedIn }],
      get_config: [{ value: { relay: "r" } }],
      go_online: [{ value: "123456789" }],
      session_password: [{ value: "abc123" }],
      auto_connect_target: [{ value: null }],
    }, { update: true });
    await s.done;
    expect(s.names()).toEqual([
      "local_caps", "force_ac", "webview_sw_painted", "set_tray", "account_status", "get_config", "go_online",
      "session_password", "auto_connect_target",
    ]);
    expect(s.calls.find((c) => c.cmd === "set_tray")!.args).toEqual({ enabled: true });
    expect(s.win.presence).toMatchObject({ online: true, id: "123456789", password: "abc123", config: { relay: "r" } });
    expect(document.documentElement.hasAttribute("data-sw-ui")).toBe(true);
    expect(s.updates).toEqual(["schedule 3000"]);
  });

  test("with no account it stays offline and the status words the unbuilt commands", async () => {
    const s = await start({ account_status: [{ value: { signed_in: false, guest: false } }] });
    await s.done;
    expect(s.names()).not.toContain("go_online");
    expect(s.names().at(-1)).toBe("auto_connect_target");
    expect(s.win.presence.online).toBe(false);
  });

  test("a round against an unbuilt password command is online without a password and goes online once", async () => {
    vi.useFakeTimers();
    const s = await start({ account_status: [{ value: signedIn }], go_online: [{ value: "1" }] });
    await s.done;
    expect(s.win.presence).toMatchObject({ online: true, id: "1", password: "", error: "" });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.names().filter((n) => n === "go_online")).toHaveLength(1);
    vi.useRealTimers();
  });
  test("a password command that fails otherwise still ends the round offline", async () => {
    const s = await start({
      account_status: [{ value: signedIn }],
      go_online: [{ value: "1" }],
      session_password: [{ ok: false, value: "store locked" }],
    });
    await s.done;
    expect(s.win.presence.online).toBe(false);
    expect(s.win.presence.error).toBe("store locked — Kestrune tries again soon.");
  });

  test("go_online failing twice is retried after 3 s and then 6 s", async () => {
    vi.useFakeTimers();
    const s = await start({
      account_status: [{ value: signedIn }],
      get_config: [{ value: {} }],
      go_online: [{ ok: false, value: "relay down" }, { ok: false, value: "relay down" }, { value: "5" }],
      session_password: [{ value: "pw" }],
    });
    await vi.advanceTimersByTimeAsync(0);
    const at = () => s.calls.filter((c) => c.cmd === "go_online").map((c) => c.at);
    expect(at()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(at()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5999);
    expect(at()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    const times = at();
    expect(times).toHaveLength(3);
    expect([times[1] - times[0], times[2] - times[1]]).toEqual([3000, 6000]);
    expect(s.win.presence.online).toBe(true);
    await s.done;
  });

  test("open-screen starts a remote session with the target, port 9000 and the settings' codec", async () => {
    const s = await start({ account_status: [{ value: { signed_in: false, guest: false } }], start_remote_play: [{ value: { id: 3, native: true } }] });
    await s.done;
    s.emit("open-screen", { id: "987 654 321" });
    await vi.waitFor(() => expect(s.names()).toContain("start_remote_play"));
    const call = s.calls.find((c) => c.cmd === "start_remote_play")!;
    expect(call.args).toMatchObject({ target: "987 654 321", port: 9000, codec: "av1", encoder: "auto", gamepad: false, gameMode: false, quality: "balanced" });
    expect(s.win.tabs.sessions[0].target).toEqual({ id: "987 654 321", name: "Remote device" });
  });

  test("an auto-connect target with a password answers the first prompt without showing it, in game mode and fullscreen", async () => {
    const s = await start({
      account_status: [{ value: { signed_in: false, guest: false } }],
      auto_connect_target: [{ value: { id: "111222333", pw: "open sesame", mode: "game", nofullscreen: false } }],
      start_remote_play: [() => new Promise(() => {})],
    }, { update: true });
    await s.done;
    expect(s.updates).toEqual(["silent 8000 60000"]);
    expect(s.win.tabs.fullscreen).toBe(true);
    expect(s.win.tabs.sessions[0]).toMatchObject({ mode: "game", phase: "connecting" });
    // held in connecting until the splash is gone
    expect(s.names()).not.toContain("start_remote_play");
    s.win.splash.hide();
    await vi.waitFor(() => expect(s.names()).toContain("start_remote_play"));
    expect(s.calls.find((c) => c.cmd === "start_remote_play")!.args.gameMode).toBe(true);
    s.emit("auth-prompt", { req: 7, peer: "111 222 333" });
    await vi.waitFor(() => expect(s.names()).toContain("submit_password"));
    expect(s.calls.find((c) => c.cmd === "submit_password")!.args).toEqual({ req: 7, password: "open sesame" });
    expect(s.win.prompts.current).toBeNull();
    s.emit("auth-prompt", { req: 8, peer: "111222333" });
    expect(s.win.prompts.current).toEqual({ req: 8, peer: "111222333" });
  });

  test("an auto-connect in guest mode only leaves the notice", async () => {
    const s = await start({
      account_status: [{ value: { signed_in: false, guest: true } }],
      auto_connect_target: [{ value: { id: "111222333", pw: "", mode: "remote", nofullscreen: true } }],
    });
    await s.done;
    expect(s.notices).toEqual(["Nobody is connected."]);
    expect(s.win.tabs.sessions).toEqual([]);
  });

  test("node events: offline with the retry wording, a version error blocks, node-id only while online", async () => {
    const s = await start({
      account_status: [{ value: signedIn }],
      get_config: [{ value: {} }],
      go_online: [{ value: "5" }],
      session_password: [{ value: "pw" }],
    });
    await s.done;
    s.emit("node-id", "444555666");
    expect(s.win.presence.id).toBe("444555666");
    s.emit("node-offline", "lost the relay");
    expect(s.win.presence.error).toBe("lost the relay — Kestrune tries again soon.");
    s.emit("node-id", "777");
    expect(s.win.presence.id).toBe("—");
    s.emit("node-version-error");
    expect(s.win.presence.versionBlocked).toBe(true);
    s.emit("show-connections");
    expect(s.opened).toEqual(["connections"]);
  });

  test("host events reach the activity feed", async () => {
    const s = await start({ account_status: [{ value: { signed_in: false, guest: false } }] });
    await s.done;
    s.emit("session", { kind: "connected", sid: 1, peer: "Ann" });
    s.emit("peer-recording", { peer: "Ann", on: true });
    await vi.waitFor(() => expect(s.win.activity.lines).toEqual(["Ann records the session", "Ann connected"]));
  });
});
