// The tunnels page's state and actions: the tunnel list and the forwards,
// loaded on mount, on a timer and on the native change events; every action
// marks its row busy and leaves its failure for the page to show.

import { writable, type Readable } from "svelte/store";
import { accountErrorCode, accountErrorStatus } from "../account/accountErrorText";
import { invokeCommand } from "../native/commands";
import { listenEvent, type Unlisten } from "../native/events";
import { translate } from "../texts";
import { nameProblem, nameToSend, normalizeTarget, tunnelErrorText, type Forward, type Tunnel, type TunnelList } from "./tunnelRules";

export const TUNNELS_EVERY_MS = 30_000;
export const FORWARDS_EVERY_MS = 3_000;
export const COPIED_MS = 1_400;

export type TunnelsState = {
  list: TunnelList | null;
  forwards: Forward[];
  loading: boolean;
  error: string;
  actionError: string;
  busy: Record<string, boolean>;
  copied: Record<string, boolean>;
  serviceBusy: boolean;
};

export type TunnelsApi = {
  call: <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (name: string, handler: () => void) => Promise<Unlisten>;
  copy: (text: string) => Promise<boolean>;
};

export type FormInput = { label: string; target: string; name: string; rewrite: boolean };
// Where a refused save shows: at the form or under the name.
export type SaveOutcome = { ok: true; list: TunnelList } | { ok: false; formError: string; nameError: string };

export const defaultApi = (copy: (text: string) => Promise<boolean>): TunnelsApi => ({
  call: (name, args = {}) => invokeCommand(name, args),
  listen: (name, handler) => listenEvent(name, () => handler()),
  copy,
});

function forwardsOf(answer: unknown): Forward[] {
  const rows = (answer as { forwards?: unknown } | null)?.forwards;
  return Array.isArray(rows) ? (rows as Forward[]) : [];
}

export function thisComputerTunnels(list: TunnelList | null): Tunnel[] {
  return list ? list.tunnels.filter((t) => t.this_device) : [];
}

export function otherTunnels(list: TunnelList | null): Tunnel[] {
  return list ? list.tunnels.filter((t) => !t.this_device) : [];
}

export function isFull(list: TunnelList | null): boolean {
  if (!list) return false;
  return thisComputerTunnels(list).length >= list.max_per_device;
}

// The form's checks and the arguments a save sends, or the first problem.
export function saveRequest(
  input: FormInput,
  editing: Tunnel | null,
): { ok: true; command: string; args: Record<string, unknown> } | { ok: false; formError: string; nameError: string } {
  const target = normalizeTarget(input.target);
  if (target === null) return { ok: false, formError: translate("tunnels.badTarget"), nameError: "" };
  const name = nameToSend(input.name, editing ? editing.name : null);
  if (name !== null) {
    const problem = nameProblem(name);
    if (problem) return { ok: false, formError: "", nameError: translate(problem === "reserved" ? "tunnels.nameReserved" : "tunnels.nameFormat") };
  }
  const label = input.label.trim();
  if (editing) return { ok: true, command: "tunnel_edit", args: { id: editing.id, label, target, rewriteHost: input.rewrite, name } };
  return { ok: true, command: "tunnel_add", args: { label, target, rewriteHost: input.rewrite, name } };
}

// A name the server would not take belongs under the name field.
export function failedSave(err: unknown): { formError: string; nameError: string } {
  const status = accountErrorStatus(err);
  const text = tunnelErrorText(err);
  if (status === 409 || (status === 422 && accountErrorCode(err) !== "bad_target")) return { formError: "", nameError: text };
  return { formError: text, nameError: "" };
}

export class TunnelsPage implements Readable<TunnelsState> {
  private readonly store = writable<TunnelsState>({
    list: null,
    forwards: [],
    loading: true,
    error: "",
    actionError: "",
    busy: {},
    copied: {},
    serviceBusy: false,
  });
  private state!: TunnelsState;
  private stops: (() => void)[] = [];
  private forwardTimer: ReturnType<typeof setInterval> | null = null;
  private running = false;
  private loads = 0;
  private saving = false;

  constructor(private readonly api: TunnelsApi) {
    this.store.subscribe((s) => (this.state = s));
  }

  subscribe = this.store.subscribe;

  private patch(p: Partial<TunnelsState>): void {
    this.store.update((s) => ({ ...s, ...p }));
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.load();
    const timer = setInterval(() => void this.load(), TUNNELS_EVERY_MS);
    this.stops.push(() => clearInterval(timer));
    for (const [event, run] of [
      ["tunnels-changed", () => void this.load()],
      ["forwards-changed", () => void this.loadForwards()],
    ] as const) {
      let off: Unlisten | null = null;
      let ended = false;
      this.api.listen(event, run).then(
        (u) => (ended ? u() : (off = u)),
        () => {},
      );
      this.stops.push(() => {
        ended = true;
        off?.();
      });
    }
  }

  stop(): void {
    this.running = false;
    this.stops.forEach((s) => s());
    this.stops = [];
    this.setForwardTimer(false);
  }

  async load(): Promise<void> {
    const mine = ++this.loads;
    try {
      const list = await this.api.call<TunnelList>("tunnels_list");
      if (mine !== this.loads || !this.running) return;
      this.patch({ list, loading: false, error: "" });
    } catch (err) {
      if (mine !== this.loads || !this.running) return;
      this.patch({ loading: false, error: tunnelErrorText(err) });
    }
    await this.loadForwards();
  }

  async loadForwards(): Promise<void> {
    try {
      const forwards = forwardsOf(await this.api.call("forwards_list"));
      if (!this.running) return;
      this.patch({ forwards });
      this.setForwardTimer(forwards.length > 0);
    } catch {
      // the next round asks again
    }
  }

  private setForwardTimer(on: boolean): void {
    if (on && this.running && !this.forwardTimer) {
      this.forwardTimer = setInterval(() => void this.loadForwards(), FORWARDS_EVERY_MS);
    } else if (!on && this.forwardTimer) {
      clearInterval(this.forwardTimer);
      this.forwardTimer = null;
    }
  }

  private setBusy(key: string, on: boolean): void {
    const busy = { ...this.state.busy };
    if (on) busy[key] = true;
    else delete busy[key];
    this.patch({ busy });
  }

  // Runs one row's action; a list in the answer replaces the shown one.
  private async act(key: string, run: () => Promise<unknown>, after: (answer: unknown) => void = () => {}): Promise<boolean> {
    if (this.state.busy[key]) return false;
    this.setBusy(key, true);
    this.patch({ actionError: "" });
    try {
      after(await run());
      return true;
    } catch (err) {
      this.patch({ actionError: tunnelErrorText(err) });
      return false;
    } finally {
      this.setBusy(key, false);
    }
  }

  private takeList = (answer: unknown) => {
    if (answer && typeof answer === "object" && Array.isArray((answer as TunnelList).tunnels)) this.patch({ list: answer as TunnelList });
  };

  private takeForwards = (answer: unknown) => {
    if (answer && typeof answer === "object" && Array.isArray((answer as { forwards?: unknown }).forwards)) {
      const forwards = forwardsOf(answer);
      this.patch({ forwards });
      this.setForwardTimer(forwards.length > 0);
    }
  };

  setEnabled(t: Tunnel): Promise<boolean> {
    return this.act(t.id, () => this.api.call("tunnel_set_enabled", { id: t.id, enabled: !t.enabled }), this.takeList);
  }

  remove(t: Tunnel): Promise<boolean> {
    return this.act(t.id, () => this.api.call("tunnel_remove", { id: t.id }), this.takeList);
  }

  async setService(): Promise<void> {
    const list = this.state.list;
    if (this.state.serviceBusy || !list?.service?.available) return;
    this.patch({ serviceBusy: true, actionError: "" });
    try {
      this.takeList(await this.api.call("tunnels_service_set", { on: !list.service.on }));
    } catch (err) {
      this.patch({ actionError: tunnelErrorText(err) });
    } finally {
      this.patch({ serviceBusy: false });
    }
  }

  openHere(t: Tunnel): Promise<boolean> {
    if (!t.device_id) return Promise.resolve(false);
    const deviceId = t.device_id;
    return this.act(`open:${deviceId}/${t.id}`, () => this.api.call("forward_start", { deviceId, service: t.id, label: t.label || t.name }), this.takeForwards);
  }

  openForward(f: Forward): Promise<boolean> {
    return this.act(`fwd:${f.key}`, () => this.api.call("forward_open", { key: f.key }));
  }

  stopForward(f: Forward): Promise<boolean> {
    return this.act(`fwd:${f.key}`, () => this.api.call("forward_stop", { key: f.key }), this.takeForwards);
  }

  async copy(key: string, text: string): Promise<boolean> {
    const ok = await this.api.copy(text);
    if (!ok) return false;
    this.patch({ copied: { ...this.state.copied, [key]: true } });
    setTimeout(() => {
      const copied = { ...this.state.copied };
      delete copied[key];
      this.patch({ copied });
    }, COPIED_MS);
    return true;
  }

  // null while another save runs.
  async save(input: FormInput, editing: Tunnel | null): Promise<SaveOutcome | null> {
    if (this.saving) return null;
    const req = saveRequest(input, editing);
    if (!req.ok) return req;
    this.saving = true;
    const known = new Set((this.state.list?.tunnels ?? []).map((t) => t.id));
    try {
      const list = await this.api.call<TunnelList>(req.command, req.args);
      this.patch({ list });
      // The new address goes to the clipboard, ready to share.
      const made = editing ? undefined : list.tunnels.find((t) => t.this_device && !known.has(t.id));
      if (made?.url) void this.copy(made.id, made.url);
      return { ok: true, list };
    } catch (err) {
      return { ok: false, ...failedSave(err) };
    } finally {
      this.saving = false;
    }
  }

  log(t: Tunnel): Promise<unknown> {
    return this.api.call("tunnel_log", { id: t.id });
  }
}
