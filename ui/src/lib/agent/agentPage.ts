// The agent page's state: the consent switches, the unlock password, the
// shared instructions and the connected applications with their activity.

import { writable, type Readable } from "svelte/store";
import { poller } from "../components/poller";
import { translate } from "../texts";
import {
  ACCESS_POLL_MS, checkActivity, checkAgents, consentErrorText, detailText, INSTRUCTIONS_KEY, INSTRUCTIONS_MAX_CHARS,
  type ActivityEntry, type ConnectedApp,
} from "./agentRules";

export type AgentDeps = {
  setAllowAgent: (allow: boolean) => Promise<unknown>;
  setAllowShell: (allow: boolean) => Promise<unknown>;
  setUnlockPassword: (password: string) => Promise<unknown>;
  forgetUnlockPassword: () => Promise<unknown>;
  dataGet: (key: string) => Promise<unknown>;
  dataPut: (key: string, value: unknown, baseVersion: number | null) => Promise<unknown>;
  agents: () => Promise<unknown>;
  activity: () => Promise<unknown>;
  revoke: (id: string) => Promise<unknown>;
  // A new account status answered by a command, applied page-wide.
  applyStatus: (status: unknown, mark: number) => void;
  statusMark: () => number;
  // The first agent permission still missing, or null (none, or none known).
  missingAgentPermission: () => Promise<"files" | "automation" | null>;
  openOnboarding: (kind: "files" | "automation") => void;
};

type Status = { allow_agent?: unknown; allow_shell?: unknown } | null;

// ------------------------------------------------------------ consent

export type ConsentState = { busy: boolean; error: string };

export function createConsent(deps: AgentDeps) {
  const state = writable<ConsentState>({ busy: false, error: "" });
  let busy = false;

  async function change(which: "agent" | "shell", allow: boolean): Promise<void> {
    if (busy) return;
    busy = true;
    state.set({ busy: true, error: "" });
    try {
      const mark = deps.statusMark();
      const answer = (await (which === "agent" ? deps.setAllowAgent(allow) : deps.setAllowShell(allow))) as Status;
      deps.applyStatus(answer, mark);
      state.set({ busy: false, error: "" });
      if (allow && answer?.allow_agent === true && answer?.allow_shell === true) {
        const missing = await deps.missingAgentPermission().catch(() => null);
        if (missing) deps.openOnboarding(missing);
      }
    } catch (err) {
      state.set({ busy: false, error: consentErrorText(err) });
    } finally {
      busy = false;
    }
  }

  return {
    state: state as Readable<ConsentState>,
    setAgent: (allow: boolean) => change("agent", allow),
    setShell: (allow: boolean) => change("shell", allow),
  };
}

// ------------------------------------------------------------ unlock password

export type UnlockState = { changing: boolean; password: string; busy: boolean; error: string };

export function createUnlock(deps: AgentDeps) {
  const state = writable<UnlockState>({ changing: false, password: "", busy: false, error: "" });
  let s!: UnlockState;
  state.subscribe((v) => (s = v));
  const set = (patch: Partial<UnlockState>) => state.update((v) => ({ ...v, ...patch }));

  async function run(call: () => Promise<unknown>, after: Partial<UnlockState>): Promise<void> {
    if (s.busy) return;
    set({ busy: true, error: "" });
    try {
      const mark = deps.statusMark();
      deps.applyStatus(await call(), mark);
      set({ busy: false, ...after });
    } catch (err) {
      set({ busy: false, error: detailText(err) });
    }
  }

  return {
    state: state as Readable<UnlockState>,
    type: (password: string) => set({ password }),
    startChange: () => set({ changing: true, password: "", error: "" }),
    cancel: () => set({ changing: false, password: "", error: "" }),
    // The password leaves the field only once it is stored.
    save: () => (s.password === "" ? Promise.resolve() : run(() => deps.setUnlockPassword(s.password), { changing: false, password: "" })),
    remove: () => run(() => deps.forgetUnlockPassword(), { changing: false, password: "" }),
  };
}

// ------------------------------------------------------------ instructions

export type InstructionsState = {
  loaded: boolean;
  stored: string;
  version: number;
  text: string;
  saving: boolean;
  saved: boolean;
  error: string;
};

export const edited = (s: InstructionsState) => s.text !== s.stored;
export const canSaveInstructions = (s: InstructionsState) => s.loaded && !s.saving && edited(s) && s.text.length <= INSTRUCTIONS_MAX_CHARS;

function entryOf(answer: unknown): { text: string; version: number } {
  const e = answer !== null && typeof answer === "object" ? (answer as { value?: unknown; version?: unknown }) : {};
  return {
    text: typeof e.value === "string" ? e.value : "",
    version: typeof e.version === "number" && Number.isFinite(e.version) ? e.version : 0,
  };
}

export function createInstructions(deps: AgentDeps) {
  const state = writable<InstructionsState>({ loaded: false, stored: "", version: 0, text: "", saving: false, saved: false, error: "" });
  let s!: InstructionsState;
  state.subscribe((v) => (s = v));
  const set = (patch: Partial<InstructionsState>) => state.update((v) => ({ ...v, ...patch }));
  let alive = true;
  let loadSeq = 0;

  async function load(): Promise<void> {
    const mine = ++loadSeq;
    try {
      const { text, version } = entryOf(await deps.dataGet(INSTRUCTIONS_KEY));
      if (!alive || mine !== loadSeq) return;
      // Edits typed while the answer was on its way stay.
      const keep = s.loaded && edited(s);
      set({ loaded: true, stored: text, version, text: keep ? s.text : text, error: "", saved: false });
    } catch (err) {
      if (alive && mine === loadSeq) set({ error: detailText(err) });
    }
  }

  async function save(): Promise<void> {
    if (!canSaveInstructions(s)) return;
    const text = s.text.trim();
    set({ saving: true, saved: false, error: "" });
    try {
      const answer = await deps.dataPut(INSTRUCTIONS_KEY, text, s.version);
      if (!alive) return;
      const version = entryOf(answer).version || s.version + 1;
      // A load that was on its way reads the old entry.
      loadSeq++;
      set({ saving: false, saved: true, stored: text, text, version });
    } catch (err) {
      if (!alive) return;
      const e = err as { status?: unknown; conflict?: unknown } | null;
      if (e && typeof e === "object" && e.status === 409) {
        const conflict = entryOf(e.conflict);
        set({ saving: false, version: conflict.version, error: translate("account.instructions.conflict") });
      } else {
        set({ saving: false, error: detailText(err) });
      }
    }
  }

  return {
    state: state as Readable<InstructionsState>,
    get: () => s,
    load,
    save,
    edit: (text: string) => set({ text: text.slice(0, INSTRUCTIONS_MAX_CHARS), saved: false }),
    discard: () => set({ text: s.stored, saved: false, error: "" }),
    // Another device saved: read it again unless the user has unsaved edits.
    changed(payload: unknown): void {
      const p = payload !== null && typeof payload === "object" ? (payload as { key?: unknown; version?: unknown }) : {};
      if (p.key !== INSTRUCTIONS_KEY || typeof p.version !== "number" || p.version <= s.version) return;
      if (edited(s) || s.saving) return;
      void load();
    },
    stop: () => {
      alive = false;
    },
  };
}

// ------------------------------------------------------------ connected applications

export type AccessState = {
  loading: boolean;
  loaded: boolean;
  apps: ConnectedApp[];
  activity: ActivityEntry[];
  error: string;
  activityError: string;
  activityUnsupported: boolean;
  removing: string | null;
  removed: string;
};

export function createAccess(deps: AgentDeps) {
  const state = writable<AccessState>({
    loading: false, loaded: false, apps: [], activity: [], error: "", activityError: "", activityUnsupported: false, removing: null, removed: "",
  });
  let s!: AccessState;
  state.subscribe((v) => (s = v));
  const set = (patch: Partial<AccessState>) => state.update((v) => ({ ...v, ...patch }));
  let alive = true;
  let stopPoll: (() => void) | null = null;

  async function load(): Promise<void> {
    if (s.loading || s.removing !== null) return;
    set({ loading: true });
    const [agents, activity] = await Promise.allSettled([deps.agents(), deps.activity()]);
    if (!alive) return;
    const patch: Partial<AccessState> = { loading: false, loaded: true };
    if (agents.status === "fulfilled") {
      const checked = checkAgents(agents.value);
      if (checked.ok) Object.assign(patch, { apps: checked.value, error: "" });
      else patch.error = checked.error;
    } else {
      patch.error = detailText(agents.reason);
    }
    if (activity.status === "fulfilled") {
      const checked = checkActivity(activity.value);
      if (checked.ok) Object.assign(patch, { activity: checked.value, activityError: "", activityUnsupported: false });
      else Object.assign(patch, { activityError: checked.error, activityUnsupported: false });
    } else if ((activity.reason as { status?: unknown } | null)?.status === 404) {
      Object.assign(patch, { activity: [], activityError: "", activityUnsupported: true });
    } else {
      Object.assign(patch, { activityError: detailText(activity.reason), activityUnsupported: false });
    }
    set(patch);
  }

  async function remove(app: ConnectedApp, name: string): Promise<void> {
    if (s.loading || s.removing !== null) return;
    set({ removing: app.id, removed: "", error: "" });
    try {
      await deps.revoke(app.id);
      if (!alive) return;
      set({ removing: null, removed: name, apps: s.apps.filter((a) => a.id !== app.id) });
      await load();
    } catch (err) {
      if (alive) set({ removing: null, error: detailText(err) });
    }
  }

  return {
    state: state as Readable<AccessState>,
    get: () => s,
    load,
    remove,
    // Now and every 30 s while the page is visible; a round finds a running load or removal and skips.
    start(): void {
      stopPoll ??= poller(load, () => {}, ACCESS_POLL_MS);
    },
    stop(): void {
      alive = false;
      stopPoll?.();
      stopPoll = null;
    },
  };
}
