// The one way the settings page writes the native settings record: each
// change sends a whole copy at once, copies go out strictly one after another,
// and the host reconnects once per batch when the connection key changed.

import { writable, type Readable } from "svelte/store";
import { errorText } from "../native/log";
import { translate } from "../texts";

export type Config = Record<string, unknown>;

export const SAVED_TOAST_MS = 3000;
export const APPLIED_FAILED = "[settings] config applied, refresh failed:";

export interface ConfigSaveDeps {
  getConfig: () => Promise<unknown>;
  setConfig: (config: Config) => Promise<unknown>;
  listen: (name: string, handler: (payload: unknown) => void) => Promise<() => void>;
  onReconnect: () => unknown;
  // After each successful save: the page-wide change counter and the config revision.
  onSaved: () => void;
  log?: (msg: string, err: unknown) => void;
}

export interface ConfigSaveState {
  config: Config | null;
  error: string;
  // The error came from a save, so retrying makes sense.
  saveError: boolean;
  saved: boolean;
}

export function clampPort(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(65535, Math.max(0, Math.round(n)));
}

export function reconnectKey(c: Config | null): string {
  if (!c) return "";
  return JSON.stringify([c.relay, c.network_mode, c.node_port, c.device_name]);
}

export interface ConfigSave extends Readable<ConfigSaveState> {
  start(): Promise<void>;
  load(): Promise<void>;
  save(config: Config): void;
  set(key: string, value: unknown): void;
  toggle(key: string, absent: boolean): void;
  retry(): void;
  // Resolves once no copy is queued or in flight (for tests and teardown).
  idle(): Promise<void>;
  stop(): void;
}

export function createConfigSave(deps: ConfigSaveDeps): ConfigSave {
  const log = deps.log ?? ((msg, err) => console.warn(msg, err));
  let s: ConfigSaveState = { config: null, error: "", saveError: false, saved: false };
  const store = writable(s);
  const put = (patch: Partial<ConfigSaveState>) => {
    s = { ...s, ...patch };
    store.set(s);
  };

  let snapshot: Config | null = null;
  let key = "";
  let loads = 0;
  let earlyName: string | null = null;
  let unlisten: (() => void) | null = null;
  let stopped = false;

  const queue: Config[] = [];
  let running = false;
  let batchSaved: Config | null = null;
  let idleWaiters: (() => void)[] = [];
  let toastTimer: ReturnType<typeof setTimeout> | null = null;

  function onName(payload: unknown): void {
    if (typeof payload !== "string") return;
    if (!s.config) {
      earlyName = payload;
      return;
    }
    const before = snapshot ? snapshot.device_name : s.config.device_name;
    // Copies not yet sent carry the old name and would rename the device back;
    // a name the user typed differs from it and stays.
    for (const copy of queue) if (copy.device_name === before) copy.device_name = payload;
    if (batchSaved && batchSaved.device_name === before) batchSaved.device_name = payload;
    put({ config: { ...s.config, device_name: payload } });
    if (snapshot) {
      snapshot = { ...snapshot, device_name: payload };
      key = reconnectKey(snapshot);
    }
  }

  async function load(): Promise<void> {
    const mine = ++loads;
    try {
      const answer = await deps.getConfig();
      if (mine !== loads || stopped) return;
      const config: Config = { ...(answer as Config) };
      if (earlyName !== null) config.device_name = earlyName;
      earlyName = null;
      snapshot = { ...config };
      key = reconnectKey(snapshot);
      put({ config, error: s.saveError ? s.error : "", saveError: s.saveError });
    } catch (err) {
      if (mine !== loads || stopped) return;
      put({ error: errorText(err), saveError: false });
    }
  }

  async function start(): Promise<void> {
    // Subscribed first, so a rename between the read and its answer is seen.
    try {
      const off = await deps.listen("device-name", onName);
      if (stopped) off();
      else unlisten = off;
    } catch (err) {
      log("[settings] device-name subscription failed:", err);
    }
    if (!stopped) await load();
  }

  function showToast(): void {
    if (toastTimer) clearTimeout(toastTimer);
    put({ saved: true });
    toastTimer = setTimeout(() => {
      toastTimer = null;
      put({ saved: false });
    }, SAVED_TOAST_MS);
  }

  function applied(record: Config): void {
    try {
      const previous = key;
      snapshot = { ...record };
      key = reconnectKey(snapshot);
      if (key !== previous) {
        const r = deps.onReconnect() as unknown;
        if (r instanceof Promise) r.catch((err) => log(APPLIED_FAILED, err));
      }
    } catch (err) {
      log(APPLIED_FAILED, err);
    }
  }

  async function drain(): Promise<void> {
    if (running) return;
    running = true;
    batchSaved = null;
    while (queue.length > 0) {
      const copy = queue.shift()!;
      try {
        await deps.setConfig(copy);
      } catch (err) {
        put({ error: `${translate("settings.saveFailed")} · ${errorText(err)}`, saveError: true });
        continue;
      }
      batchSaved = copy;
      // The copy holds the whole record, so an earlier failure is made good.
      if (s.saveError) put({ error: "", saveError: false });
      deps.onSaved();
      showToast();
    }
    running = false;
    const record = batchSaved;
    batchSaved = null;
    if (record && !stopped) applied(record);
    const waiters = idleWaiters;
    idleWaiters = [];
    waiters.forEach((w) => w());
  }

  function save(config: Config): void {
    const copy: Config = { ...config, node_port: clampPort(config.node_port) };
    if (s.config && s.config.node_port !== copy.node_port) put({ config: { ...s.config, node_port: copy.node_port } });
    queue.push(copy);
    put({ error: "", saveError: false });
    void drain();
  }

  return {
    subscribe: store.subscribe,
    start,
    load,
    save,
    set(k, value) {
      if (!s.config) return;
      const config = { ...s.config, [k]: value };
      put({ config });
      save(config);
    },
    toggle(k, absent) {
      if (!s.config) return;
      const current = typeof s.config[k] === "boolean" ? (s.config[k] as boolean) : absent;
      this.set(k, !current);
    },
    retry() {
      if (s.config) save(s.config);
    },
    idle() {
      if (!running && queue.length === 0) return Promise.resolve();
      return new Promise<void>((resolve) => idleWaiters.push(resolve));
    },
    stop() {
      stopped = true;
      unlisten?.();
      unlisten = null;
      if (toastTimer) clearTimeout(toastTimer);
    },
  };
}
