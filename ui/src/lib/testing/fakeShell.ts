// A shell stand-in with working events, for stores that listen and emit:
// every invoke is recorded and answered by `answer`; `fire` delivers an event
// to the page's listeners as the shell would.

import type { ShellIpc, EventHandler } from "../shell/ipc";

export type Call = { cmd: string; args: Record<string, unknown> };

export function fakeShell(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Call[] = [];
  const emitted: { event: string; payload: unknown }[] = [];
  const handlers = new Map<string, Set<EventHandler>>();
  const fire = (event: string, payload?: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const ipc: ShellIpc = {
    invoke: (cmd, args) => {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      try {
        return Promise.resolve(answer(cmd, a));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen: (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => handlers.get(event)?.delete(handler));
    },
    emit: (event, payload) => {
      emitted.push({ event, payload });
      fire(event, payload);
      return Promise.resolve(null);
    },
    emitTo: () => Promise.resolve(null),
    label: "main",
  };
  Object.defineProperty(window, "__KESTRUNE_IPC__", { value: ipc, configurable: true, writable: false });
  const restore = () => {
    delete (window as { __KESTRUNE_IPC__?: unknown }).__KESTRUNE_IPC__;
  };
  const listening = (event: string) => handlers.get(event)?.size ?? 0;
  return { calls, emitted, fire, listening, restore };
}

// Settles every promise queued so far (several rounds of microtasks).
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// A local storage whose writes fail while `full` is set (as a full quota does),
// installed in place of the page's.
export function fakeStorage() {
  const data = new Map<string, string>();
  const ctl = { full: false, unreadable: false };
  const store = {
    get length() {
      return data.size;
    },
    key: (i: number) => [...data.keys()][i] ?? null,
    getItem(k: string) {
      if (ctl.unreadable) throw new DOMException("denied", "SecurityError");
      return data.has(k) ? data.get(k)! : null;
    },
    setItem(k: string, v: string) {
      if (ctl.full) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      data.set(k, String(v));
    },
    removeItem(k: string) {
      data.delete(k);
    },
    clear() {
      data.clear();
    },
  };
  Object.defineProperty(window, "localStorage", { value: store, configurable: true });
  Object.defineProperty(globalThis, "localStorage", { value: store, configurable: true });
  return Object.assign(ctl, { store, data });
}
