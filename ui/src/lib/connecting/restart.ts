// The host restart wait: ask a connected host to restart its application,
// watch it go away and come back, and connect the same target in the same
// mode again by itself. `apply` is the whole rule of one wait; the waiter
// only feeds it events on its clock and carries out its connects.

import type { ConnectMode, RestartBinding, RestartPhase, RestartWait } from "../root/services";
import { messageOf } from "../root/observable";
import { translate } from "../texts";

export const ANSWER_TIMEOUT_MS = 10_000;
export const TICK_MS = 4_000;
export const RETRY_MS = 15_000;
export const OVERALL_LIMIT_MS = 600_000;
export const LIVE_LIMIT_MS = 180_000;
export const UNKNOWN_WAIT_MS = 45_000;
export const ONLINE_WAIT_MS = 120_000;
export const ONLINE_HOLD_MS = 3_000;

export type Presence = boolean | "unknown";

export type WaitRecord = RestartWait & {
  startedAt: number;
  onlineAt: number | null;
  endedAt: number | null;
  nextTryAt: number;
  attempts: number;
  // Which wait this is: a `start` for the same target makes a new one.
  serial: number;
};

export type WaitEvent =
  | { kind: "cancel" }
  | { kind: "host-error"; error: string }
  | { kind: "connected" }
  | { kind: "connect-failed"; now: number; error: string }
  | { kind: "tick"; now: number; online: Presence; sessionLive: boolean };

export type Step = { record: WaitRecord; connect: boolean };

const ACTIVE: readonly RestartPhase[] = ["leaving", "offline", "connecting"];
export const isActive = (r: { phase: RestartPhase }): boolean => ACTIVE.includes(r.phase);

export const stripSpaces = (id: string): string => id.replace(/\s+/g, "");
export const isAccountId = (id: string): boolean => /^\d{9}$/.test(id);

export function newWait(target: { id: string; name: string }, mode: ConnectMode, now: number, serial = 0): WaitRecord {
  return {
    target: { id: stripSpaces(target.id), name: target.name },
    mode,
    startedAt: now,
    phase: "leaving",
    onlineAt: null,
    endedAt: null,
    nextTryAt: now,
    attempts: 0,
    reason: "none",
    error: "",
    serial,
  };
}

const stay = (record: WaitRecord): Step => ({ record, connect: false });
const connectNow = (r: WaitRecord): Step => ({ record: { ...r, phase: "connecting", attempts: r.attempts + 1 }, connect: true });

export function apply(r: WaitRecord, e: WaitEvent): Step {
  if (!isActive(r)) return stay(r);
  switch (e.kind) {
    case "cancel":
      return stay({ ...r, phase: "canceled" });
    case "host-error":
      return stay({ ...r, phase: "failed", reason: "host", error: e.error });
    case "connected":
      return r.phase === "connecting" ? stay({ ...r, phase: "done", error: "" }) : stay(r);
    case "connect-failed":
      if (r.phase !== "connecting") return stay(r);
      if (e.now - r.startedAt >= OVERALL_LIMIT_MS) return stay({ ...r, phase: "failed", reason: "timeout", error: e.error });
      return stay({ ...r, phase: "offline", nextTryAt: e.now + RETRY_MS, onlineAt: null, error: e.error });
    case "tick":
      return tick(r, e.now, e.online, e.sessionLive);
  }
}

function tick(r0: WaitRecord, now: number, online: Presence, live: boolean): Step {
  if (r0.phase === "connecting") return stay(r0);
  if (now - r0.startedAt >= OVERALL_LIMIT_MS) return stay({ ...r0, phase: "failed", reason: "timeout" });
  const r: WaitRecord = { ...r0, endedAt: live ? null : (r0.endedAt ?? now) };
  if (r.phase === "leaving") {
    if (live && now - r.startedAt >= LIVE_LIMIT_MS) return stay({ ...r, phase: "failed", reason: "noRestart" });
    if (live && online !== false) return stay(r);
    if (online === false) return stay({ ...r, phase: "offline", onlineAt: null });
    if (online === "unknown") return r.endedAt !== null && now - r.endedAt >= UNKNOWN_WAIT_MS ? connectNow(r) : stay(r);
    return now - r.startedAt >= ONLINE_WAIT_MS ? connectNow(r) : stay(r);
  }
  // offline
  if (online === false) return stay({ ...r, onlineAt: null });
  if (online === "unknown") return now >= r.nextTryAt ? connectNow(r) : stay(r);
  const onlineAt = r.onlineAt ?? now;
  const held = { ...r, onlineAt };
  return now - onlineAt >= ONLINE_HOLD_MS && now >= r.nextTryAt ? connectNow(held) : stay(held);
}

// ---- the waiter ----

type Timer = unknown;

export type WaiterDeps = {
  now(): number;
  setTimer(run: () => void, ms: number): Timer;
  clearTimer(t: Timer): void;
  hostRestart(playId: number): Promise<unknown>;
  accountPresence(ids: string[]): Promise<unknown>;
  // Subscribes to the hosts' answers (`play-restart`); called once, by the first request.
  follow?(onAnswer: (p: RestartAnswer) => void): Promise<unknown> | unknown;
};

export type RestartAnswer = { id?: unknown; error?: unknown };

type Pending = { resolve(): void; reject(e: Error): void; timer: Timer };

// The presence answer is the list of the asked ids that are online.
function onlineIds(answer: unknown): Set<string> {
  if (!Array.isArray(answer)) throw new Error("unreadable presence answer");
  return new Set(answer.filter((v): v is string => typeof v === "string").map(stripSpaces));
}

export class RestartWaiter {
  #deps: WaiterDeps;
  #list: WaitRecord[] = [];
  #watchers = new Set<(w: WaitRecord[]) => void>();
  #binding: RestartBinding | null = null;
  #pending = new Map<number, Pending>();
  #playTargets = new Map<number, string>();
  #timer: Timer | null = null;
  #ticking = false;
  #serial = 0;
  #following: Promise<unknown> | null = null;

  readonly waits = {
    subscribe: (run: (w: WaitRecord[]) => void): (() => void) => {
      this.#watchers.add(run);
      run(this.#list);
      return () => {
        this.#watchers.delete(run);
      };
    },
  };

  constructor(deps: WaiterDeps) {
    this.#deps = deps;
  }

  get list(): readonly WaitRecord[] {
    return this.#list;
  }

  get tickRunning(): boolean {
    return this.#timer !== null || this.#ticking;
  }

  bind(binding: RestartBinding | null): void {
    this.#binding = binding;
    if (binding) this.#schedule();
    else this.#stopTimer();
  }

  // Asks the host behind `playId` to restart; resolves once it agreed and the
  // wait has started.
  async request(playId: number, target: { id: string; name: string }, mode: ConnectMode): Promise<void> {
    // Nobody hears the answers before the first request: a page that never restarts a host never listens.
    const follow = this.#deps.follow;
    if (follow && !this.#following) {
      this.#following = Promise.resolve(follow((p) => this.onPlayRestart(p))).catch(() => {
        this.#following = null;
      });
    }
    await this.#following;
    // Registered before the command goes: the host's answer may come before the command's own.
    const answered = new Promise<void>((resolve, reject) => {
      const timer = this.#deps.setTimer(() => {
        if (this.#pending.get(playId)?.timer !== timer) return;
        this.#pending.delete(playId);
        reject(new Error(translate("restart.noAnswer")));
      }, ANSWER_TIMEOUT_MS);
      this.#pending.get(playId)?.reject(new Error(translate("restart.noAnswer")));
      this.#pending.set(playId, { resolve, reject, timer });
    });
    // A failure of the command is told below; the answer's own rejection must not go unheard.
    answered.catch(() => {});
    try {
      await this.#deps.hostRestart(playId);
    } catch (e) {
      const p = this.#pending.get(playId);
      if (p) {
        this.#deps.clearTimer(p.timer);
        this.#pending.delete(playId);
      }
      throw new Error(messageOf(e));
    }
    await answered;
    this.#playTargets.set(playId, stripSpaces(target.id));
    this.start(target, mode);
  }

  // A `play-restart` {id, error?} from the host.
  onPlayRestart(p: RestartAnswer | null | undefined): void {
    if (!p || typeof p.id !== "number") return;
    const error = typeof p.error === "string" ? p.error : "";
    const pending = this.#pending.get(p.id);
    if (pending) {
      this.#deps.clearTimer(pending.timer);
      this.#pending.delete(p.id);
      if (error) pending.reject(new Error(error));
      else pending.resolve();
      return;
    }
    const id = this.#playTargets.get(p.id);
    if (id === undefined || !error) return;
    this.#update(id, (r) => apply(r, { kind: "host-error", error }).record);
  }

  start(target: { id: string; name: string }, mode: ConnectMode): void {
    const rec = newWait(target, mode, this.#deps.now(), ++this.#serial);
    this.#list = [...this.#list.filter((w) => w.target.id !== rec.target.id), rec];
    this.#changed();
    this.#schedule();
  }

  cancel(id: string): void {
    const key = stripSpaces(id);
    this.#update(key, (r) => apply(r, { kind: "cancel" }).record);
    this.#sweep(key);
  }

  dismiss(id: string): void {
    const key = stripSpaces(id);
    const before = this.#list.length;
    this.#list = this.#list.filter((w) => w.target.id !== key || isActive(w));
    if (this.#list.length !== before) this.#changed();
  }

  // One tick; the timer calls it, tests may too.
  async tick(): Promise<void> {
    if (this.#ticking) return;
    this.#ticking = true;
    try {
      await this.#tickOnce();
    } finally {
      this.#ticking = false;
      this.#schedule();
    }
  }

  async #tickOnce(): Promise<void> {
    const binding = this.#binding;
    if (!binding) return;
    const due = this.#list.filter((w) => w.phase === "leaving" || w.phase === "offline");
    if (due.length === 0) return;
    const ids = [...new Set(due.map((w) => w.target.id).filter(isAccountId))];
    let online: Set<string> | null = null;
    if (ids.length > 0) {
      try {
        online = onlineIds(await this.#deps.accountPresence(ids));
      } catch {
        online = null;
      }
    }
    const now = this.#deps.now();
    for (const asked of due) {
      const presence: Presence = online === null || !isAccountId(asked.target.id) ? "unknown" : online.has(asked.target.id);
      const current = this.#list.find((w) => w.serial === asked.serial);
      if (!current) continue;
      const step = apply(current, { kind: "tick", now, online: presence, sessionLive: binding.isLive(current.target.id, current.mode) });
      this.#replace(step.record);
      if (step.connect) void this.#reconnect(binding, step.record);
    }
  }

  async #reconnect(binding: RestartBinding, rec: WaitRecord): Promise<void> {
    let ok = false;
    try {
      binding.endSessions(rec.target.id, rec.mode);
      ok = await binding.connect(rec.target, rec.mode);
    } catch {
      ok = false;
    }
    // The answer belongs to the wait that asked: one replaced meanwhile is not touched.
    const current = this.#list.find((w) => w.serial === rec.serial);
    if (!current) return;
    const ev: WaitEvent = ok ? { kind: "connected" } : { kind: "connect-failed", now: this.#deps.now(), error: "" };
    this.#replace(apply(current, ev).record);
    if (ok) this.#sweep(rec.target.id);
    this.#schedule();
  }

  // Done and canceled waits of the target leave the list; failed ones stay.
  #sweep(id: string): void {
    const before = this.#list.length;
    this.#list = this.#list.filter((w) => w.target.id !== id || (w.phase !== "done" && w.phase !== "canceled"));
    if (this.#list.length !== before) this.#changed();
    if (!this.#list.some(isActive)) this.#stopTimer();
  }

  #update(id: string, f: (r: WaitRecord) => WaitRecord): void {
    const cur = this.#list.find((w) => w.target.id === id);
    if (cur) this.#replace(f(cur));
  }

  #replace(rec: WaitRecord): void {
    const i = this.#list.findIndex((w) => w.serial === rec.serial);
    if (i < 0 || this.#list[i] === rec) return;
    this.#list = this.#list.map((w, j) => (j === i ? rec : w));
    this.#changed();
  }

  #schedule(): void {
    if (this.#timer !== null || this.#ticking) return;
    if (!this.#binding || !this.#list.some(isActive)) return;
    this.#timer = this.#deps.setTimer(() => {
      this.#timer = null;
      void this.tick();
    }, TICK_MS);
  }

  #stopTimer(): void {
    if (this.#timer === null) return;
    this.#deps.clearTimer(this.#timer);
    this.#timer = null;
  }

  #changed(): void {
    for (const run of [...this.#watchers]) run(this.#list);
  }
}
