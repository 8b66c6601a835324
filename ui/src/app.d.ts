// The globals native code may define in a window before the page's scripts run.
import type { ShellIpc } from "$lib/shell/ipc";

declare global {
  interface Window {
    __KESTRUNE_IPC__?: ShellIpc;
    __APPROVE__?: unknown;
    __FILES__?: unknown;
    __TERMINAL__?: unknown;
    __AGENT_BADGE__?: unknown;
    __ANNOT_OVERLAY__?: unknown;
  }
}

export {};
