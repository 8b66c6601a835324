import { afterEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import type { ShellIpc } from "../shell/ipc";

type Handler = (payload: unknown) => void;

// A shell whose account_status answers as given and whose events the test emits.
function shell(answer: () => Promise<unknown>) {
  const handlers = new Map<string, Handler[]>();
  const calls: string[] = [];
  const ipc: ShellIpc = {
    invoke: (cmd) => {
      calls.push(cmd);
      return answer();
    },
    listen: (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(() => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler)));
    },
    emit: () => Promise.resolve(null),
    emitTo: () => Promise.resolve(null),
    label: "main",
  };
  Object.defineProperty(window, "__KESTRUNE_IPC__", { value: ipc, configurable: true, writable: false });
  const emit = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h(payload));
  return { calls, emit };
}

afterEach(() => {
  delete (window as { __KESTRUNE_IPC__?: unknown }).__KESTRUNE_IPC__;
});

async function load() {
  vi.resetModules();
  return import("./account");
}

describe("the account status store", () => {
  test.each([
    [null, "loading", true],
    [{ signed_in: true, guest: false }, "account", true],
    [{ signed_in: true, guest: true }, "account", true],
    [{ signed_in: false, guest: true }, "guest", true],
    [{ signed_in: false, guest: false }, "gate", false],
  ])("%o → %s", async (status, view, allows) => {
    const m = await load();
    expect(m.accountViewOf(status)).toBe(view);
    expect(m.accountAllows(status)).toBe(allows);
  });

  test("reads account_status once, then follows the account event", async () => {
    const { calls, emit } = shell(() => Promise.resolve({ signed_in: false, guest: true }));
    const m = await load();
    const [a, b] = await Promise.all([m.followAccount(), m.followAccount()]);
    expect(a).toEqual({ signed_in: false, guest: true });
    expect(b).toBe(a);
    expect(calls).toEqual(["account_status"]);
    expect(get(m.accountView)).toBe("guest");
    await Promise.resolve();
    emit("account", { signed_in: true, guest: false });
    expect(get(m.accountView)).toBe("account");
    expect(await m.followAccount()).toEqual({ signed_in: true, guest: false });
    expect(calls).toEqual(["account_status"]);
    m.stopFollowingAccount();
  });

  test("a refused read leaves the status unknown", async () => {
    shell(() => Promise.reject({ status: null, detail: "offline" }));
    const m = await load();
    expect(await m.followAccount()).toBeNull();
    expect(get(m.accountView)).toBe("loading");
    m.stopFollowingAccount();
  });
});
