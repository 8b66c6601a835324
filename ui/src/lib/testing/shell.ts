// A recording stand-in for the shell's internals, for the unit tests: every
// invoke is kept; the answer comes from `answer` (null by default).

import type { ShellIpc } from "../shell/ipc";

export type Recorded = { cmd: string; args: Record<string, unknown> };

export function withShell(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(null)) {
  const calls: Recorded[] = [];
  const ipc: ShellIpc = {
    invoke: (cmd, args) => {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      return answer(cmd, a);
    },
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(null),
    emitTo: () => Promise.resolve(null),
    label: "main",
  };
  // Configurable here, unlike the shell's: each test gets a fresh one.
  Object.defineProperty(window, "__KESTRUNE_IPC__", { value: ipc, configurable: true, writable: false });
  const restore = () => {
    delete (window as { __KESTRUNE_IPC__?: unknown }).__KESTRUNE_IPC__;
  };
  return { calls, restore };
}
