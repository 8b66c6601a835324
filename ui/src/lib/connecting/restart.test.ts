// The restart wait's rule as a table of (record, event) → (record, connect),
// at and just below each limit, and the waiter on fake timers: the host's
// answer racing the command's, the answer's time-out, a refusal, a slow
// presence call, the tick's life and a replaced wait.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { RestartBinding } from "../root/services";
import { translate } from "../texts";
import {
  apply,
  newWait,
  RestartWaiter,
  type Presence,
  type WaitEvent,
  type WaitRecord,
} from "./restart";

const T = { id: "123 456 789", name: "Lab" };
const rw = (over: Partial<WaitRecord> = {}): WaitRecord => ({ ...newWait(T, "remote", 0), ...over });
const tick = (now: number, online: Presence, sessionLive = false): WaitEvent => ({ kind: "tick", now, online, sessionLive });

describe("apply", () => {
  type Row = [string, Partial<WaitRecord>, WaitEvent, Partial<WaitRecord>, boolean];
  const rows: Row[] = [
    // cancel, host error, connected
    ["cancel while leaving", {}, { kind: "cancel" }, { phase: "canceled" }, false],
    ["cancel while connecting", { phase: "connecting" }, { kind: "cancel" }, { phase: "canceled" }, false],
    ["host error", { phase: "offline" }, { kind: "host-error", error: "busy" }, { phase: "failed", reason: "host", error: "busy" }, false],
    ["connected clears the error", { phase: "connecting", error: "x" }, { kind: "connected" }, { phase: "done", error: "" }, false],
    ["connected outside connecting", { phase: "offline" }, { kind: "connected" }, { phase: "offline" }, false],
    // connect-failed around the overall limit
    ["connect failed below 10 min", { phase: "connecting", onlineAt: 5 }, { kind: "connect-failed", now: 599_999, error: "e" }, { phase: "offline", nextTryAt: 614_999, onlineAt: null, error: "e" }, false],
    ["connect failed at 10 min", { phase: "connecting" }, { kind: "connect-failed", now: 600_000, error: "e" }, { phase: "failed", reason: "timeout", error: "e" }, false],
    ["connect failed outside connecting", { phase: "leaving" }, { kind: "connect-failed", now: 5, error: "e" }, { phase: "leaving", error: "" }, false],
    // tick: connecting waits, and the overall limit
    ["tick in connecting", { phase: "connecting" }, tick(700_000, true), { phase: "connecting" }, false],
    ["tick at 10 min", { phase: "offline" }, tick(600_000, true), { phase: "failed", reason: "timeout" }, false],
    ["tick below 10 min, offline, unknown, due", { phase: "offline", nextTryAt: 599_999 }, tick(599_999, "unknown"), { phase: "connecting", attempts: 1 }, true],
    // leaving with the old session live
    ["live below 3 min", {}, tick(179_999, "unknown", true), { phase: "leaving", endedAt: null }, false],
    ["live at 3 min", {}, tick(180_000, "unknown", true), { phase: "failed", reason: "noRestart" }, false],
    ["live at 3 min though listed online", {}, tick(180_000, true, true), { phase: "failed", reason: "noRestart" }, false],
    ["live, listed online after 2 min stays", {}, tick(150_000, true, true), { phase: "leaving" }, false],
    ["live but listed offline goes offline", { onlineAt: 7 }, tick(10_000, false, true), { phase: "offline", onlineAt: null, endedAt: null }, false],
    ["a live session forgets its end", { endedAt: 4_000 }, tick(8_000, "unknown", true), { endedAt: null }, false],
    // leaving with the old session gone
    ["gone: end time set", {}, tick(8_000, "unknown"), { phase: "leaving", endedAt: 8_000 }, false],
    ["gone: the earlier end time is kept", { endedAt: 4_000 }, tick(8_000, "unknown"), { endedAt: 4_000 }, false],
    ["unknown just below 45 s after the end", { endedAt: 4_000 }, tick(48_999, "unknown"), { phase: "leaving" }, false],
    ["unknown 45 s after the end", { endedAt: 4_000 }, tick(49_000, "unknown"), { phase: "connecting", attempts: 1 }, true],
    ["listed online just below 2 min", { endedAt: 4_000 }, tick(119_999, true), { phase: "leaving" }, false],
    ["listed online at 2 min", { endedAt: 4_000 }, tick(120_000, true), { phase: "connecting", attempts: 1 }, true],
    ["listed offline", {}, tick(8_000, false), { phase: "offline", onlineAt: null, endedAt: 8_000 }, false],
    // offline
    ["offline, still offline", { phase: "offline", onlineAt: 9 }, tick(20_000, false), { phase: "offline", onlineAt: null }, false],
    ["offline, unknown before nextTryAt", { phase: "offline", nextTryAt: 20_000 }, tick(19_999, "unknown"), { phase: "offline" }, false],
    ["offline, unknown at nextTryAt", { phase: "offline", nextTryAt: 20_000, attempts: 2 }, tick(20_000, "unknown"), { phase: "connecting", attempts: 3 }, true],
    ["offline, first seen online", { phase: "offline" }, tick(20_000, true), { phase: "offline", onlineAt: 20_000 }, false],
    ["offline, online just below 3 s", { phase: "offline", onlineAt: 20_000 }, tick(22_999, true), { phase: "offline", onlineAt: 20_000 }, false],
    ["offline, online 3 s", { phase: "offline", onlineAt: 20_000 }, tick(23_000, true), { phase: "connecting", onlineAt: 20_000, attempts: 1 }, true],
    ["offline, online 3 s but before nextTryAt", { phase: "offline", onlineAt: 20_000, nextTryAt: 30_000 }, tick(29_999, true), { phase: "offline" }, false],
    ["offline, online 3 s and at nextTryAt", { phase: "offline", onlineAt: 20_000, nextTryAt: 30_000 }, tick(30_000, true), { phase: "connecting" }, true],
  ];
  test.each(rows)("%s", (_name, from, ev, want, connect) => {
    const got = apply(rw(from), ev);
    expect(got.record).toMatchObject(want);
    expect(got.connect).toBe(connect);
  });

  const finished: Partial<WaitRecord>[] = [{ phase: "done" }, { phase: "failed", reason: "host", error: "no" }, { phase: "canceled" }];
  const allEvents: WaitEvent[] = [
    { kind: "cancel" },
    { kind: "host-error", error: "late" },
    { kind: "connected" },
    { kind: "connect-failed", now: 1, error: "x" },
    tick(700_000, true),
    tick(1, false, true),
  ];
  test.each(finished.flatMap((f) => allEvents.map((e) => [f.phase, e.kind, f, e] as const)))("%s ignores %s", (_p, _k, f, e) => {
    const r = rw(f);
    expect(apply(r, e)).toEqual({ record: r, connect: false });
  });

  test("a host whose old session never ends fails at 3 minutes, ticking every 4 s", () => {
    let r = rw();
    let t = 0;
    for (; r.phase === "leaving"; t += 4_000) r = apply(r, tick(t, true, true)).record;
    expect(r).toMatchObject({ phase: "failed", reason: "noRestart" });
    expect(t - 4_000).toBe(180_000);
  });

  test("the road: gone, offline, back online, a failed connect, then done", () => {
    let r = rw();
    r = apply(r, tick(4_000, false)).record;
    expect(r.phase).toBe("offline");
    r = apply(r, tick(8_000, true)).record;
    let s = apply(r, tick(11_000, true));
    expect(s.connect).toBe(true);
    s = apply(s.record, { kind: "connect-failed", now: 12_000, error: "" });
    expect(s.record).toMatchObject({ phase: "offline", nextTryAt: 27_000, onlineAt: null });
    // online again at once, but the retry waits its 15 s
    r = apply(s.record, tick(16_000, true)).record;
    expect(apply(r, tick(26_999, true)).connect).toBe(false);
    s = apply(r, tick(27_000, true));
    expect(s.record).toMatchObject({ phase: "connecting", attempts: 2 });
    expect(apply(s.record, { kind: "connected" }).record.phase).toBe("done");
  });
});

// ---- the waiter ----

type Harness = ReturnType<typeof harness>;

function harness(opts: { presence?: (ids: string[]) => Promise<unknown>; restart?: (id: number) => Promise<unknown> } = {}) {
  const calls: unknown[] = [];
  const live = new Set<string>();
  let connectAnswer: (target: { id: string }) => Promise<boolean> = async () => true;
  const presence = vi.fn(opts.presence ?? (async () => []));
  const waiter = new RestartWaiter({
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    hostRestart: opts.restart ?? (async () => null),
    accountPresence: presence,
  });
  const binding: RestartBinding = {
    isLive: (id) => live.has(id),
    endSessions: (id, mode) => calls.push(["end", id, mode]),
    connect: (target, mode) => {
      calls.push(["connect", target.id, mode]);
      return connectAnswer(target);
    },
  };
  return {
    waiter,
    calls,
    live,
    presence,
    binding,
    setConnect: (f: typeof connectAnswer) => (connectAnswer = f),
    phases: () => waiter.list.map((w) => [w.target.id, w.phase]),
  };
}

describe("RestartWaiter", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  test("a play-restart that comes before host_restart answers still starts the wait", async () => {
    let h!: Harness;
    h = harness({
      restart: async (id) => {
        h.waiter.onPlayRestart({ id, error: null });
        return null;
      },
    });
    await h.waiter.request(7, T, "game");
    expect(h.phases()).toEqual([["123456789", "leaving"]]);
    expect(h.waiter.list[0]).toMatchObject({ mode: "game", startedAt: 1_000_000, attempts: 0 });
    expect(vi.getTimerCount()).toBe(0); // no binding yet: no tick, and the answer's timer is gone
  });

  test("the answers are followed from the first request on, once, before host_restart goes", async () => {
    const order: string[] = [];
    let deliver: ((p: { id: number; error?: string }) => void) | null = null;
    const waiter = new RestartWaiter({
      now: () => Date.now(),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      hostRestart: async (id) => {
        order.push(`host_restart ${id}`);
        deliver!({ id });
        return null;
      },
      accountPresence: async () => [],
      follow: async (on) => {
        order.push("follow");
        deliver = on;
      },
    });
    expect(order).toEqual([]);
    await waiter.request(3, T, "remote");
    await waiter.request(4, { id: "host.lan", name: "" }, "remote");
    expect(order).toEqual(["follow", "host_restart 3", "host_restart 4"]);
    expect(waiter.list.map((w) => w.target.id)).toEqual(["123456789", "host.lan"]);
  });

  test("no answer within 10 s fails with restart.noAnswer and starts no wait", async () => {
    const h = harness();
    const p = h.waiter.request(7, T, "remote");
    const seen = p.then(
      () => "resolved",
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(9_999);
    h.waiter.onPlayRestart({ id: 8 }); // another session's answer
    await vi.advanceTimersByTimeAsync(1);
    expect(await seen).toBe(translate("restart.noAnswer"));
    expect(h.waiter.list).toEqual([]);
    // a late answer finds nothing to resolve and no wait to touch
    h.waiter.onPlayRestart({ id: 7, error: "late" });
    expect(h.waiter.list).toEqual([]);
  });

  test("the command's own failure drops the pending answer and fails with its text", async () => {
    const h = harness({ restart: async () => Promise.reject("not available in this build") });
    await expect(h.waiter.request(7, T, "remote")).rejects.toThrow("not available in this build");
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a refusal in the answer fails the request; a later refusal fails the wait with reason host", async () => {
    const h = harness();
    const p = h.waiter.request(7, T, "remote");
    await vi.advanceTimersByTimeAsync(0);
    h.waiter.onPlayRestart({ id: 7, error: "a restart is already running" });
    await expect(p).rejects.toThrow("a restart is already running");
    expect(h.waiter.list).toEqual([]);

    const q = h.waiter.request(9, T, "remote");
    await vi.advanceTimersByTimeAsync(0);
    h.waiter.onPlayRestart({ id: 9 });
    await q;
    h.waiter.onPlayRestart({ id: 9, error: "the restart task failed" });
    expect(h.waiter.list[0]).toMatchObject({ phase: "failed", reason: "host", error: "the restart task failed" });
    // failed waits stay until dismissed
    h.waiter.cancel(T.id);
    expect(h.waiter.list).toHaveLength(1);
    h.waiter.dismiss(T.id);
    expect(h.waiter.list).toEqual([]);
  });

  test("a 6 s presence call never makes two ticks overlap; the next tick waits for it", async () => {
    const started: number[] = [];
    const h = harness({
      presence: (ids) => {
        started.push(Date.now());
        expect(ids).toEqual(["123456789"]);
        return new Promise((resolve) => setTimeout(() => resolve([]), 6_000));
      },
    });
    h.waiter.bind(h.binding);
    h.waiter.start(T, "remote");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(started.map((t) => t - 1_000_000)).toEqual([4_000, 14_000, 24_000]);
  });

  test("presence is asked for nine-digit ids only; an address never asks and reconnects 45 s after its session ended", async () => {
    const h = harness({ presence: async () => ["123456789"] });
    h.waiter.bind(h.binding);
    h.live.add("10.0.0.7");
    h.waiter.start({ id: "10.0.0.7", name: "" }, "remote");
    await vi.advanceTimersByTimeAsync(8_000);
    h.live.clear(); // the old session goes at the 3rd tick (12 s)
    await vi.advanceTimersByTimeAsync(48_000); // ticks 12 … 56 s
    expect(h.presence).not.toHaveBeenCalled();
    expect(h.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(4_000); // 60 s: 48 s after the end
    expect(h.calls).toEqual([
      ["end", "10.0.0.7", "remote"],
      ["connect", "10.0.0.7", "remote"],
    ]);
    expect(h.waiter.list).toEqual([]); // done waits leave the list
    expect(h.waiter.tickRunning).toBe(false);
  });

  test("a host still listed online is reconnected at 2 minutes; presence failure counts as unknown", async () => {
    const h = harness({ presence: async () => ["123456789"] });
    h.waiter.bind(h.binding);
    h.waiter.start(T, "remote");
    await vi.advanceTimersByTimeAsync(116_000);
    expect(h.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(h.calls.map((c) => (c as string[])[0])).toEqual(["end", "connect"]);
    expect(h.presence).toHaveBeenCalledWith(["123456789"]);

    const g = harness({ presence: async () => Promise.reject({ status: 502, detail: "down" }) });
    g.waiter.bind(g.binding);
    g.waiter.start(T, "remote");
    await vi.advanceTimersByTimeAsync(44_000); // ended at the first tick (4 s): 40 s after
    expect(g.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(8_000); // 48 s and later: 45 s after the end passed
    expect(g.calls).toHaveLength(2);
  });

  test("the tick runs only while a wait is active and the binding exists", async () => {
    const h = harness();
    h.waiter.start(T, "remote");
    expect(h.waiter.tickRunning).toBe(false);
    h.waiter.bind(h.binding);
    expect(h.waiter.tickRunning).toBe(true);
    h.waiter.bind(null);
    expect(vi.getTimerCount()).toBe(0);
    h.waiter.bind(h.binding);
    h.waiter.cancel(T.id);
    expect(h.waiter.list).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.presence).not.toHaveBeenCalled();
  });

  test("a failed reconnect retries 15 s later until it connects", async () => {
    const h = harness({ presence: async () => [] });
    h.waiter.bind(h.binding);
    h.setConnect(async () => false);
    h.waiter.start({ id: "host.lan", name: "" }, "remote");
    await vi.advanceTimersByTimeAsync(52_000); // gone at 4 s, connect at 52 s (48 s after)
    expect(h.waiter.list[0]).toMatchObject({ phase: "offline", attempts: 1, nextTryAt: 1_000_000 + 52_000 + 15_000 });
    h.setConnect(async () => true);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.waiter.list[0].phase).toBe("offline");
    await vi.advanceTimersByTimeAsync(4_000); // 68 s ≥ 67 s
    expect(h.waiter.list).toEqual([]);
    expect(h.calls.filter((c) => (c as string[])[0] === "connect")).toHaveLength(2);
  });

  test("a second start replaces the first; the first's late connect answer changes nothing", async () => {
    const h = harness();
    let answerFirst!: (ok: boolean) => void;
    h.setConnect(() => new Promise<boolean>((resolve) => (answerFirst = resolve)));
    h.waiter.bind(h.binding);
    h.waiter.start({ id: "host.lan", name: "A" }, "remote");
    await vi.advanceTimersByTimeAsync(52_000);
    expect(h.waiter.list[0]).toMatchObject({ phase: "connecting", attempts: 1 });
    h.waiter.start({ id: "host.lan", name: "B" }, "game");
    expect(h.waiter.list).toHaveLength(1);
    expect(h.waiter.list[0]).toMatchObject({ phase: "leaving", attempts: 0, target: { name: "B" }, mode: "game" });
    answerFirst(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.waiter.list[0]).toMatchObject({ phase: "leaving", target: { name: "B" } });
    expect(h.waiter.tickRunning).toBe(true);
  });

  test("the waits are observable", () => {
    const h = harness();
    const seen: string[][] = [];
    const stop = h.waiter.waits.subscribe((w) => seen.push(w.map((x) => x.phase)));
    h.waiter.start(T, "remote");
    h.waiter.cancel(T.id);
    stop();
    h.waiter.start(T, "remote");
    expect(seen).toEqual([[], ["leaving"], ["canceled"], []]);
  });
});
