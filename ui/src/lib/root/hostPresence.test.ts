import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { HostPresence, OFFLINE_ID, presenceFailure, type HostPresenceDeps } from "./hostPresence";
import { AutoOnline, RETRY_MAX_MS } from "./autoOnline";

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// Each dependency answers from a queue the test fills, or at once.
function harness(over: Partial<HostPresenceDeps> = {}) {
  const state = { allowed: true, registers: 0, passwords: 0 };
  const deps: HostPresenceDeps = {
    allowed: () => state.allowed,
    config: () => Promise.resolve({ n: 1 }),
    register: () => {
      state.registers++;
      return Promise.resolve("123456789");
    },
    password: () => {
      state.passwords++;
      return Promise.resolve("pw-1");
    },
    newPassword: () => Promise.resolve("pw-new"),
    failure: (e) => presenceFailure(e, true),
    ...over,
  };
  return { presence: new HostPresence(deps), state };
}

describe("HostPresence", () => {
  test("a round goes online with id, password and config", async () => {
    const { presence } = harness();
    const seen: boolean[] = [];
    presence.subscribe((p) => seen.push(p.connecting));
    await presence.goOnline();
    expect(presence).toMatchObject({ online: true, connecting: false, id: "123456789", password: "pw-1", config: { n: 1 }, error: "" });
    expect(seen).toContain(true);
  });

  test("offline during the password await drops the round", async () => {
    const pw = deferred<string>();
    const { presence } = harness({ password: () => pw.promise });
    const done = presence.goOnline();
    await flush();
    presence.offline("gone");
    pw.resolve("late");
    await done;
    expect(presence).toMatchObject({ online: false, connecting: false, id: OFFLINE_ID, password: "", error: "gone" });
  });

  test("the account stopping to allow it drops the round", async () => {
    const reg = deferred<string>();
    const { presence, state } = harness({ register: () => reg.promise });
    const done = presence.goOnline();
    await flush();
    state.allowed = false;
    reg.resolve("1");
    await done;
    expect(presence.online).toBe(false);
    expect(presence.connecting).toBe(false);
    expect(presence.id).toBe(OFFLINE_ID);
  });

  test("passwordChanged during the drain keeps the newer password", async () => {
    const pw = deferred<string>();
    const { presence } = harness({ password: () => pw.promise });
    const done = presence.goOnline();
    await flush();
    presence.passwordChanged("pushed");
    pw.resolve("stale");
    await done;
    expect(presence.online).toBe(true);
    expect(presence.password).toBe("pushed");
  });

  test("node-id and session-password while offline change nothing", () => {
    const { presence } = harness();
    presence.idChanged("999999999");
    presence.passwordChanged("x");
    expect(presence.id).toBe(OFFLINE_ID);
    expect(presence.password).toBe("");
  });

  test("node-id while online changes the id", async () => {
    const { presence } = harness();
    await presence.goOnline();
    presence.idChanged("987654321");
    expect(presence.id).toBe("987654321");
  });

  test("a second goOnline during a drain runs one more round, never two at once", async () => {
    let running = 0;
    let most = 0;
    const gates: Deferred<string>[] = [];
    const { presence, state } = harness({
      register: () => {
        state.registers++;
        running++;
        most = Math.max(most, running);
        const d = deferred<string>();
        gates.push(d);
        return d.promise.finally(() => running--);
      },
    });
    const first = presence.goOnline();
    await flush();
    const second = presence.goOnline();
    expect(second).toBe(first);
    gates[0].resolve("old");
    await flush();
    expect(gates).toHaveLength(2);
    gates[1].resolve("new");
    await first;
    expect(most).toBe(1);
    expect(presence.id).toBe("new");
    expect(presence.connecting).toBe(false);
  });

  test("failures: the wording inside the shell, in a preview and for an old protocol", async () => {
    const cases: [unknown, boolean, { incompatible: boolean; message: string }][] = [
      ["relay down", true, { incompatible: false, message: "relay down — Kestrune tries again soon." }],
      [new Error("relay down"), false, { incompatible: false, message: "relay down" }],
      ["server: incompatible protocol version 3", true, { incompatible: true, message: "Relay requires a newer version — please update Kestrune." }],
      ["not available in this build", true, { incompatible: false, message: "not available in this build — Kestrune tries again soon." }],
    ];
    for (const [e, shell, want] of cases) expect(presenceFailure(e, shell)).toEqual(want);
  });

  test("a failed round goes offline with the message", async () => {
    const { presence } = harness({ register: () => Promise.reject("not available in this build") });
    await presence.goOnline();
    expect(presence).toMatchObject({ online: false, connecting: false, versionBlocked: false, error: "not available in this build — Kestrune tries again soon." });
  });

  test("a failed config refresh keeps the last config and still goes online", async () => {
    let fail = false;
    const { presence } = harness({ config: () => (fail ? Promise.reject(new Error("read")) : Promise.resolve({ n: 7 })) });
    await presence.refreshConfig();
    fail = true;
    await presence.goOnline();
    expect(presence.online).toBe(true);
    expect(presence.config).toEqual({ n: 7 });
  });

  test("the newest config refresh wins", async () => {
    const answers = [deferred<Record<string, unknown>>(), deferred<Record<string, unknown>>()];
    let i = 0;
    const { presence } = harness({ config: () => answers[i++].promise });
    const a = presence.refreshConfig();
    const b = presence.refreshConfig();
    answers[1].resolve({ v: "new" });
    await b;
    answers[0].resolve({ v: "old" });
    await a;
    expect(presence.config).toEqual({ v: "new" });
  });

  test("refreshPassword only while online, and not after going offline", async () => {
    const np = deferred<string>();
    const { presence } = harness({ newPassword: () => np.promise });
    await presence.refreshPassword();
    expect(presence.password).toBe("");
    await presence.goOnline();
    const r = presence.refreshPassword();
    presence.offline();
    np.resolve("new");
    await r;
    expect(presence.password).toBe("");
  });

  test("refreshPassword keeps the answer, and ignores a refusal", async () => {
    let refuse = false;
    const { presence } = harness({ newPassword: () => (refuse ? Promise.reject("no") : Promise.resolve("fresh")) });
    await presence.goOnline();
    await presence.refreshPassword();
    expect(presence.password).toBe("fresh");
    refuse = true;
    await presence.refreshPassword();
    expect(presence.password).toBe("fresh");
  });

  test("dispose goes offline and drops a running round and config read", async () => {
    const cfg = deferred<Record<string, unknown>>();
    const { presence } = harness({ config: () => cfg.promise });
    const done = presence.goOnline();
    presence.dispose();
    cfg.resolve({ late: true });
    await done;
    expect(presence).toMatchObject({ online: false, config: null, active: false });
    await presence.goOnline();
    expect(presence.online).toBe(false);
  });
});

describe("going online automatically", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test("retries after 3 s, 6 s, 12 s and 12 s; once online the back-off starts again", async () => {
    let fail = true;
    const calls: number[] = [];
    const { presence } = harness({
      register: () => {
        calls.push(Date.now());
        return fail ? Promise.reject("down") : Promise.resolve("1");
      },
    });
    const auto = new AutoOnline(presence, true);
    const t0 = Date.now();
    await presence.goOnline();
    for (const wait of [3000, 6000, 12000, RETRY_MAX_MS]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      const before = calls.length;
      await vi.advanceTimersByTimeAsync(1);
      expect(calls.length).toBe(before + 1);
    }
    expect(calls.map((t) => t - t0)).toEqual([0, 3000, 9000, 21000, 33000]);
    fail = false;
    await vi.advanceTimersByTimeAsync(RETRY_MAX_MS);
    expect(presence.online).toBe(true);
    presence.offline("lost");
    expect(auto.nextDelay).toBe(3000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(presence.online).toBe(true);
    auto.dispose();
  });

  test("an incompatible version blocks the retries until the user goes online by hand", async () => {
    let answer: () => Promise<string> = () => Promise.reject("incompatible protocol version");
    const { presence, state } = harness({
      register: () => {
        state.registers++;
        return answer();
      },
    });
    const auto = new AutoOnline(presence, true);
    await presence.goOnline();
    expect(presence.versionBlocked).toBe(true);
    expect(presence.error).toBe("Relay requires a newer version — please update Kestrune.");
    await vi.advanceTimersByTimeAsync(60000);
    expect(state.registers).toBe(1);
    answer = () => Promise.reject("down");
    await presence.goOnline();
    expect(presence.versionBlocked).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(state.registers).toBe(3);
    auto.dispose();
  });

  test("the account's permission: off goes offline and stops retrying, on goes online", async () => {
    const { presence, state } = harness();
    const auto = new AutoOnline(presence, true);
    await presence.goOnline();
    state.allowed = false;
    auto.allowedChanged(false);
    expect(presence.online).toBe(false);
    await vi.advanceTimersByTimeAsync(30000);
    expect(state.registers).toBe(1);
    state.allowed = true;
    auto.allowedChanged(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(presence.online).toBe(true);
    expect(state.registers).toBe(2);
    auto.dispose();
  });
});
