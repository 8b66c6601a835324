// The scripts view's state and its rules: the library, the editor, the
// device choice, the runs and the polling of the shown run.

import { writable, type Readable } from "svelte/store";
import {
  mixedShells, runActive, scriptTarget, scriptTargets, scriptsApi, scriptTitle, shellName,
  SCRIPT_BODY_MAX_CHARS, type ScriptDevice, type ScriptRun,
} from "../native/scripts";
import { translate } from "../texts";

export const DEVICES_POLL_MS = 10_000;
export const RUN_POLL_MS = 1000;
export const MAX_SELECTED = 100;
export const DEFAULT_TIMEOUT_S = 60;

export type SavedScript = { id: string; name: string; body: string };
export type RecentRun = { id: string; name?: string; preview?: string; created_at?: string; counts?: Record<string, number> };

export type ScriptsState = {
  devices: ScriptDevice[];
  scripts: SavedScript[];
  runs: RecentRun[];
  selectedScript: string | null;
  name: string;
  body: string;
  timeout: number;
  selected: string[];
  busy: boolean;
  error: string;
  saved: boolean;
  removeArmed: boolean;
  run: ScriptRun | null;
};

export type ScriptsDeps = {
  api: ReturnType<typeof scriptsApi>;
  devices: () => Promise<unknown>;
};

export const tooLong = (body: string) => body.length > SCRIPT_BODY_MAX_CHARS;

export const timeLabel = (s: number) =>
  s < 60 ? translate("scripts.seconds", { n: s }) : translate("scripts.minutes", { n: Math.round(s / 60) });

export const runName = (run: { name?: unknown; preview?: unknown; body?: unknown }) =>
  scriptTitle({ name: typeof run.name === "string" ? run.name : "", body: String(run.preview ?? run.body ?? "") }) ||
  translate("scripts.untitled");

// The error's detail or message, else the thing itself.
export function errorText(err: unknown): string {
  if (err && typeof err === "object") {
    const e = err as { detail?: unknown; message?: unknown; error?: unknown };
    if (typeof e.detail === "string" && e.detail) return e.detail;
    if (typeof e.message === "string" && e.message) return e.message;
    if (typeof e.error === "string" && e.error) return e.error;
  }
  return String(err);
}

export function asScriptDevices(answer: unknown): ScriptDevice[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as { devices?: unknown })?.devices) ? (answer as { devices: unknown[] }).devices : [];
  return list
    .filter((d): d is Record<string, unknown> => d !== null && typeof d === "object" && typeof (d as { id?: unknown }).id === "string")
    .map((d) => ({
      id: d.id as string,
      name: typeof d.name === "string" ? d.name : (d.id as string),
      platform: typeof d.platform === "string" ? d.platform : "",
      online: d.online === true,
      allow_shell: d.allow_shell === true,
    }));
}

const selectedScriptOf = (s: ScriptsState) => s.scripts.find((x) => x.id === s.selectedScript) ?? null;

export const unchanged = (s: ScriptsState) => {
  const saved = selectedScriptOf(s);
  return saved !== null && saved.name === s.name && saved.body === s.body;
};

export const canSave = (s: ScriptsState) => !s.busy && s.body.trim() !== "" && !tooLong(s.body) && !unchanged(s);
export const canRun = (s: ScriptsState) => !s.busy && s.body.trim() !== "" && !tooLong(s.body) && s.selected.length > 0;

export const runLabel = (n: number) => (n === 1 ? translate("scripts.runOne") : translate("scripts.run", { n }));

// A device's second line: why it cannot run, or its shell.
export function deviceNote(d: ScriptDevice): string {
  const why = scriptTarget(d);
  return why ? translate(`scripts.why.${why}`) : shellName(d.platform);
}

export const selectionMixed = (s: ScriptsState) => mixedShells(s.devices.filter((d) => s.selected.includes(d.id)));

// Few results are shown open, except the ones still running.
export const resultOpen = (run: ScriptRun, state: string) => run.results.length <= 3 && state !== "running";

export function createScriptsPage(deps: ScriptsDeps) {
  const state = writable<ScriptsState>({
    devices: [], scripts: [], runs: [], selectedScript: null, name: "", body: "", timeout: DEFAULT_TIMEOUT_S,
    selected: [], busy: false, error: "", saved: false, removeArmed: false, run: null,
  });
  let s!: ScriptsState;
  state.subscribe((v) => (s = v));
  const set = (patch: Partial<ScriptsState>) => state.update((v) => ({ ...v, ...patch }));
  let alive = true;

  // Bumped whenever the shown run changes, so a late answer for another run is dropped.
  let shownSeq = 0;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  const stopPolling = () => {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  };

  const fail = (err: unknown) => alive && set({ error: errorText(err) });

  async function loadDevices(): Promise<void> {
    try {
      const list = asScriptDevices(await deps.devices());
      if (!alive) return;
      const ready = new Set(list.filter((d) => scriptTarget(d) === null).map((d) => d.id));
      // A device that can no longer run leaves the selection.
      set({ devices: scriptTargets(list), selected: s.selected.filter((id) => ready.has(id)) });
    } catch {
      // the next round asks again
    }
  }

  async function loadScripts(): Promise<void> {
    const list = await deps.api.list();
    if (alive) set({ scripts: Array.isArray(list) ? list : [] });
  }

  async function loadRuns(): Promise<void> {
    const list = await deps.api.runs();
    if (alive) set({ runs: Array.isArray(list) ? list : [] });
  }

  function show(run: ScriptRun | null): void {
    stopPolling();
    const mine = ++shownSeq;
    set({ run });
    if (run && runActive(run)) schedule(run.id, mine);
  }

  function schedule(id: string, mine: number): void {
    pollTimer = setTimeout(async () => {
      pollTimer = null;
      let next: ScriptRun | undefined;
      try {
        next = await deps.api.run(id);
      } catch {
        next = undefined;
      }
      if (!alive || mine !== shownSeq) return;
      if (!next || !Array.isArray(next.results)) {
        schedule(id, mine);
        return;
      }
      set({ run: next });
      if (runActive(next)) schedule(id, mine);
      else loadRuns().catch(fail);
    }, RUN_POLL_MS);
  }

  return {
    state: state as Readable<ScriptsState>,
    get: () => s,
    loadDevices,
    async start(): Promise<void> {
      await Promise.all([loadScripts().catch(fail), loadRuns().catch(fail), loadDevices()]);
    },
    stop(): void {
      alive = false;
      shownSeq++;
      stopPolling();
    },
    edit(patch: Partial<Pick<ScriptsState, "name" | "body" | "timeout">>): void {
      set({ ...patch, saved: false });
    },
    newScript(): void {
      set({ selectedScript: null, name: "", body: "", removeArmed: false, saved: false, error: "" });
    },
    pick(id: string): void {
      const script = s.scripts.find((x) => x.id === id);
      if (script) set({ selectedScript: id, name: script.name, body: script.body, removeArmed: false, saved: false, error: "" });
    },
    toggle(id: string): void {
      const d = s.devices.find((x) => x.id === id);
      if (!d || scriptTarget(d) !== null) return;
      const selected = s.selected.includes(id) ? s.selected.filter((x) => x !== id) : [...s.selected, id];
      set({ selected: selected.slice(0, MAX_SELECTED) });
    },
    async save(): Promise<void> {
      if (!canSave(s)) return;
      const name = s.name.trim();
      if (name === "") {
        set({ error: translate("scripts.needName"), saved: false });
        return;
      }
      set({ busy: true, error: "", saved: false });
      try {
        const saved = s.selectedScript
          ? await deps.api.update(s.selectedScript, { name, body: s.body })
          : await deps.api.create(name, s.body);
        await loadScripts();
        if (!alive) return;
        const id = saved?.id ?? s.selectedScript;
        const again = s.scripts.find((x) => x.id === id);
        set(again ? { selectedScript: again.id, name: again.name, body: again.body, saved: true } : { saved: true });
      } catch (err) {
        fail(err);
      } finally {
        if (alive) set({ busy: false });
      }
    },
    async remove(): Promise<void> {
      const id = s.selectedScript;
      if (!id || s.busy) return;
      if (!s.removeArmed) {
        set({ removeArmed: true });
        return;
      }
      set({ busy: true, error: "", removeArmed: false });
      try {
        await deps.api.remove(id);
        await loadScripts();
        if (alive) set({ selectedScript: null, name: "", body: "", saved: false });
      } catch (err) {
        fail(err);
      } finally {
        if (alive) set({ busy: false });
      }
    },
    async run(): Promise<void> {
      if (!canRun(s)) return;
      const saved = selectedScriptOf(s);
      const name = saved && unchanged(s) ? saved.name : s.name.trim();
      set({ busy: true, error: "", saved: false });
      try {
        const run = await deps.api.start(name, s.body, [...s.selected], s.timeout);
        if (!alive) return;
        if (run && Array.isArray(run.results)) show(run);
        await loadRuns();
      } catch (err) {
        fail(err);
      } finally {
        if (alive) set({ busy: false });
      }
    },
    async openRun(id: string): Promise<void> {
      // Whatever was shown stops polling now, even before this answer comes.
      stopPolling();
      const mine = ++shownSeq;
      try {
        const run = await deps.api.run(id);
        if (!alive || mine !== shownSeq) return;
        if (run && Array.isArray(run.results)) show(run);
      } catch (err) {
        if (mine === shownSeq) fail(err);
      }
    },
  };
}

export type ScriptsPage = ReturnType<typeof createScriptsPage>;
