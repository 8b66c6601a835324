// The onboarding walkthrough's state: which permissions are missing, which
// page and step the user is on, and the poll that notices a grant.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../native/commands";
import { isShell } from "../native/shell";
import { focusWindow, restartApp, showWindow } from "../shell/ipc";
import { accountStatus } from "../stores/account";
import { readStored, writeStored } from "../stores/storage";

export type Kind = "microphone" | "accessibility" | "screen" | "systemAudio" | "micDriver" | "cameraExt" | "files" | "automation";
export type PermissionStatus = Partial<Record<Kind, string>> & { appPath?: string };

export const KIND_ICONS: Record<Kind, string> = {
  microphone: "mic",
  accessibility: "accessibility",
  screen: "monitor",
  systemAudio: "speaker",
  micDriver: "download",
  cameraExt: "camera",
  files: "folder",
  automation: "agent",
};
const KINDS = Object.keys(KIND_ICONS) as Kind[];

const PAGE_1: Kind[] = ["microphone", "accessibility", "screen"];
const PAGE_2: Kind[] = ["systemAudio", "micDriver", "cameraExt"];
const AGENT_KINDS: Kind[] = ["files", "automation"];
const INSTALLABLE = new Set<Kind>(["micDriver", "cameraExt"]);
const SETTINGS_KINDS = new Set<Kind>(["microphone", "automation", "systemAudio"]);

export const DONE_FLAG = "onboarding.v1";
export const POLL_MS = 1_000;

export const isKind = (v: unknown): v is Kind => typeof v === "string" && (KINDS as string[]).includes(v);
export const isInstallable = (k: Kind) => INSTALLABLE.has(k);
export const isSettingsKind = (k: Kind) => SETTINGS_KINDS.has(k);

export function isDone(status: PermissionStatus | null, kind: Kind): boolean {
  const state = status?.[kind];
  return state === "granted" || (kind === "screen" && state === "restart");
}

export type OnboardingState = {
  open: boolean;
  status: PermissionStatus | null;
  picked: Kind | null;
  waiting: Kind | null;
  installError: string;
  shell: boolean;
  page: number;
};

export type OnboardingDeps = {
  inShell: boolean;
  status: () => Promise<unknown>;
  request: (kind: Kind) => Promise<unknown>;
  openSettings: (kind: Kind) => Promise<unknown>;
  autoConnectTarget: () => Promise<unknown>;
  // Whether the signed-in account runs the agent pages (agent and shell on).
  agentAccount: () => boolean;
  bringToFront: () => void;
  relaunch: () => void;
  readFlag: () => string | null;
  writeFlag: (value: string) => void;
  search: () => string;
};

const initial = (): OnboardingState => ({ open: false, status: null, picked: null, waiting: null, installError: "", shell: false, page: 0 });

// The pages for the state: page 2 gains files and automation when the agent pages apply.
export function pagesOf(state: OnboardingState, agentAccount: boolean): Kind[][] {
  const agent = state.shell || agentAccount;
  return [PAGE_1, agent ? [...PAGE_2, ...AGENT_KINDS] : PAGE_2];
}

// The kind the primary button acts on, or null.
export function currentKind(state: OnboardingState, pages: Kind[][]): Kind | null {
  if (state.picked && !isDone(state.status, state.picked)) return state.picked;
  const page = pages[Math.min(state.page, pages.length - 1)] ?? [];
  return page.find((k) => !isDone(state.status, k)) ?? null;
}

export type Primary =
  | { action: "request"; kind: Kind; label: string; icon: string }
  | { action: "restart"; label: string; icon: string }
  | { action: "done"; label: string; icon: string }
  | { action: "next"; label: string; icon: string };

export function primaryButton(state: OnboardingState, pages: Kind[][]): Primary {
  const kind = currentKind(state, pages);
  if (kind) {
    const direct = (isSettingsKind(kind) && state.status?.[kind] === "unknown") || isInstallable(kind) || !isSettingsKind(kind);
    return direct
      ? { action: "request", kind, label: `onb.allow.${kind}`, icon: KIND_ICONS[kind] }
      : { action: "request", kind, label: "onb.openSettings", icon: "settings" };
  }
  if (state.page >= pages.length - 1) {
    return state.status?.screen === "restart"
      ? { action: "restart", label: "onb.restart", icon: "refresh" }
      : { action: "done", label: "onb.done", icon: "check" };
  }
  return { action: "next", label: "onb.next", icon: "arrowRight" };
}

export function waitingLabel(kind: Kind): string {
  return kind === "micDriver" ? "onb.installing" : kind === "cameraExt" ? "onb.cameraWaiting" : "onb.waiting";
}

const asStatus = (v: unknown): PermissionStatus | null => (v !== null && typeof v === "object" ? (v as PermissionStatus) : null);

export function createOnboarding(deps: OnboardingDeps) {
  const state = writable<OnboardingState>(initial());
  let timer: ReturnType<typeof setInterval> | null = null;
  let polling = false;

  const pages = () => pagesOf(get(state), deps.agentAccount());
  const firstMissingPage = (status: PermissionStatus | null) => {
    const all = pages();
    const at = all.findIndex((page) => page.some((k) => !isDone(status, k)));
    return at < 0 ? 0 : at;
  };
  const pageOf = (kind: Kind) => Math.max(0, pages().findIndex((p) => p.includes(kind)));

  function startPolling() {
    if (timer) return;
    timer = setInterval(() => void poll(), POLL_MS);
  }
  function stopPolling() {
    if (timer) clearInterval(timer);
    timer = null;
  }

  async function readStatus(): Promise<PermissionStatus | null> {
    try {
      return asStatus(await deps.status());
    } catch {
      return get(state).status;
    }
  }

  async function poll(): Promise<void> {
    if (polling) return;
    polling = true;
    try {
      const before = get(state).status;
      const status = await readStatus();
      const waited = get(state).waiting;
      state.update((s) => ({ ...s, status }));
      if (waited && isDone(status, waited)) {
        state.update((s) => ({ ...s, waiting: null, picked: null }));
        if (!isDone(before, waited) && waited !== "microphone") deps.bringToFront();
      }
    } finally {
      polling = false;
    }
  }

  async function open(kind?: Kind | null): Promise<void> {
    const k = isKind(kind) ? kind : null;
    state.update((s) => ({
      ...s,
      open: true,
      picked: k,
      waiting: null,
      installError: "",
      shell: s.shell || k === "files" || k === "automation",
    }));
    if (k) state.update((s) => ({ ...s, page: pageOf(k) }));
    startPolling();
    const status = await readStatus();
    state.update((s) => ({ ...s, status }));
    if (!k) state.update((s) => ({ ...s, page: firstMissingPage(status) }));
  }

  function close(): void {
    stopPolling();
    state.update((s) => ({ ...s, open: false, picked: null, waiting: null, installError: "" }));
    deps.writeFlag("done");
  }

  async function request(kind: Kind): Promise<void> {
    state.update((s) => ({ ...s, picked: kind, waiting: kind, installError: "" }));
    try {
      await deps.request(kind);
    } catch (err) {
      if (isInstallable(kind)) {
        const text = typeof err === "string" ? err : err instanceof Error ? err.message : String((err as { detail?: unknown })?.detail ?? err);
        state.update((s) => ({ ...s, waiting: null, installError: text.includes("cancelled") ? "" : text }));
      }
    }
    await poll();
    // The driver's installer has ended by the time its request answers.
    if (kind === "micDriver") state.update((s) => (s.waiting === "micDriver" ? { ...s, waiting: null } : s));
  }

  function goTo(page: number): void {
    const last = pages().length - 1;
    state.update((s) => ({ ...s, page: Math.max(0, Math.min(last, page)), picked: null, waiting: null, installError: "" }));
  }

  // Choosing a step that is not done and not current picks it and ends any wait.
  function pick(kind: Kind): void {
    const s = get(state);
    if (isDone(s.status, kind) || currentKind(s, pages()) === kind) return;
    state.update((x) => ({ ...x, picked: kind, waiting: null, installError: "" }));
  }

  function restart(): void {
    close();
    deps.relaunch();
  }

  // At start: open on the first page with something missing, unless nothing is.
  async function startCheck(): Promise<void> {
    const status = await readStatus();
    if (status === null) return;
    state.update((s) => ({ ...s, status }));
    if (deps.inShell) {
      if (deps.readFlag() === "done") return;
      if ([...PAGE_1, ...PAGE_2].every((k) => isDone(status, k))) return;
      const target = await deps.autoConnectTarget().catch(() => null);
      if (typeof target === "string" ? target.trim() !== "" : target !== null && target !== undefined) return;
      return open(null);
    }
    const asked = new URLSearchParams(deps.search()).get("onboarding");
    return open(isKind(asked) ? asked : null);
  }

  function dispose(): void {
    stopPolling();
  }

  const readable: Readable<OnboardingState> = { subscribe: state.subscribe };
  return {
    state: readable,
    pages,
    open,
    close,
    request,
    goTo,
    next: () => goTo(get(state).page + 1),
    back: () => goTo(get(state).page - 1),
    pick,
    poll,
    restart,
    startCheck,
    openSettings: (kind: Kind) => deps.openSettings(kind).catch(() => undefined),
    agentAccount: deps.agentAccount,
    dispose,
  };
}

export type Onboarding = ReturnType<typeof createOnboarding>;

export const onboarding: Onboarding = createOnboarding({
  inShell: isShell,
  status: () => nativeApi.permissionsStatus(),
  request: (kind) => nativeApi.requestPermission(kind),
  openSettings: (kind) => nativeApi.openPermissionSettings(kind),
  autoConnectTarget: () => nativeApi.autoConnectTarget(),
  agentAccount: () => {
    const a = get(accountStatus) as { signed_in?: boolean; allow_agent?: boolean; allow_shell?: boolean } | null;
    return a?.signed_in === true && a.allow_agent === true && a.allow_shell === true;
  },
  bringToFront: () => {
    if (!isShell) return;
    void showWindow().catch(() => undefined);
    void focusWindow().catch(() => undefined);
  },
  relaunch: () => {
    if (isShell) void restartApp().catch(() => undefined);
  },
  readFlag: () => readStored(DONE_FLAG),
  writeFlag: (value) => void writeStored(DONE_FLAG, value),
  search: () => (typeof location === "undefined" ? "" : location.search),
});
