// The page's one way into the shell: the internals the shell (or the served
// attach) defines as window.__KESTRUNE_IPC__. Nothing else in the page reads
// or writes that global. Whether the page runs inside the shell is asked at
// each call, never fixed when this module loads: in served mode the
// internals appear only once the client's `init` has attached.

export type EventHandler = (payload: unknown) => void;

export interface ShellIpc {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  readonly label: string;
}

export const OUTSIDE_SHELL = "outside the shell";

function internals(): ShellIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__KESTRUNE_IPC__;
}

export function insideShell(): boolean {
  return internals() !== undefined;
}

// Defines the internals once, frozen and fixed, as the shell's own script does.
export function defineShellIpc(ipc: ShellIpc): void {
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze(ipc),
    writable: false,
    configurable: false,
  });
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = internals();
  if (!ipc) return Promise.reject(OUTSIDE_SHELL);
  return ipc.invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): Promise<() => void> {
  const ipc = internals();
  if (!ipc) return Promise.reject(OUTSIDE_SHELL);
  return ipc.listen(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  const ipc = internals();
  if (!ipc) return Promise.reject(OUTSIDE_SHELL);
  return ipc.emit(event, payload).then(() => undefined);
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const ipc = internals();
  if (!ipc) return Promise.reject(OUTSIDE_SHELL);
  return ipc.emitTo(target, event, payload).then(() => undefined);
}

// The current window, as the shell answers for it.
export const showWindow = () => invoke<null>("plugin:window|show");
export const focusWindow = () => invoke<null>("plugin:window|set_focus");
export const minimizeWindow = () => invoke<null>("plugin:window|minimize");
export const toggleMaximizeWindow = () => invoke<null>("plugin:window|toggle_maximize");
export const closeWindow = () => invoke<null>("plugin:window|close");
// "dark" or "light"; null follows the system.
export const setWindowTheme = (theme: "dark" | "light" | null) => invoke<null>("plugin:window|set_theme", { value: theme });
export const isWindowMaximized = () => invoke<boolean>("plugin:window|is_maximized");
// Logical pixels; the capability list decides whether a window may ask.
export const setWindowSize = (width: number, height: number) =>
  invoke<null>("plugin:window|set_size", { value: { Logical: { width, height } } });
export const startDragging = () => invoke<null>("plugin:window|start_dragging");
export const appVersion = () => invoke<string>("plugin:app|version");
export const restartApp = () => invoke<null>("plugin:process|restart");
