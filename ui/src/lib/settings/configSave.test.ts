import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import { translate } from "../texts";
import { APPLIED_FAILED, clampPort, createConfigSave, reconnectKey, SAVED_TOAST_MS, type Config } from "./configSave";

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function cfgsave_deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
const cfgsave_flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

const BASE: Config = { relay: "relay.example:21117", network_mode: "auto", node_port: 0, device_name: "Desk", avatar_mode: "user" };

// A fake native side: get_config answers from a list of deferreds, each
// set_config call waits for the test to settle it, and events go to handlers.
function cfgsave_rig() {
  const order: string[] = [];
  const gets: Deferred<unknown>[] = [];
  const sets: { config: Config; d: Deferred<unknown> }[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  let reconnects = 0;
  let saved = 0;
  const logged: string[] = [];
  const ctl = createConfigSave({
    getConfig: () => {
      order.push("get_config");
      const d = cfgsave_deferred<unknown>();
      gets.push(d);
      return d.promise;
    },
    setConfig: (config) => {
      order.push("set_config");
      const d = cfgsave_deferred<unknown>();
      sets.push({ config: structuredClone(config), d });
      return d.promise;
    },
    listen: async (name, h) => {
      order.push(`listen:${name}`);
      handlers.set(name, h);
      return () => handlers.delete(name);
    },
    onReconnect: () => {
      reconnects++;
    },
    onSaved: () => {
      saved++;
    },
    log: (msg) => logged.push(msg),
  });
  return {
    ctl,
    order,
    gets,
    sets,
    logged,
    emit: (name: string, p: unknown) => handlers.get(name)?.(p),
    get reconnects() {
      return reconnects;
    },
    get saved() {
      return saved;
    },
    async loaded(config: Config = BASE) {
      const started = ctl.start();
      await cfgsave_flush();
      gets[gets.length - 1].resolve(structuredClone(config));
      await started;
    },
    // Settles the set_config calls in order with the given outcomes.
    async settle(...outcomes: ("ok" | "fail")[]) {
      for (const o of outcomes) {
        await cfgsave_flush();
        const next = sets.find((c) => !(c as { done?: boolean }).done)!;
        (next as { done?: boolean }).done = true;
        if (o === "ok") next.d.resolve(null);
        else next.d.reject("config.json: Is a directory");
      }
      await cfgsave_flush();
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the settings record's save queue", () => {
  test("subscribes to renames before it reads the record", async () => {
    const r = cfgsave_rig();
    await r.loaded();
    expect(r.order.slice(0, 2)).toEqual(["listen:device-name", "get_config"]);
  });

  type Change = (r: ReturnType<typeof cfgsave_rig>) => void;
  const cases: { name: string; changes: Change[]; outcomes: ("ok" | "fail")[]; reconnects: number }[] = [
    { name: "avatar only", changes: [(r) => r.ctl.set("avatar_mode", "anon")], outcomes: ["ok"], reconnects: 0 },
    { name: "display name", changes: [(r) => r.ctl.set("device_name", "Bar Host 42")], outcomes: ["ok"], reconnects: 1 },
    { name: "node port", changes: [(r) => r.ctl.set("node_port", 40123)], outcomes: ["ok"], reconnects: 1 },
    {
      name: "two quick changes",
      changes: [(r) => r.ctl.set("network_mode", "relay-only"), (r) => r.ctl.set("node_port", 40123)],
      outcomes: ["ok", "ok"],
      reconnects: 1,
    },
    {
      name: "a rename elsewhere, then another change",
      changes: [(r) => r.emit("device-name", "Renamed"), (r) => r.ctl.set("avatar_mode", "wallpaper")],
      outcomes: ["ok"],
      reconnects: 0,
    },
    {
      name: "first fails, second succeeds",
      changes: [(r) => r.ctl.set("avatar_mode", "anon"), (r) => r.ctl.set("node_port", 5000)],
      outcomes: ["fail", "ok"],
      reconnects: 1,
    },
    {
      name: "both fail",
      changes: [(r) => r.ctl.set("avatar_mode", "anon"), (r) => r.ctl.set("node_port", 5000)],
      outcomes: ["fail", "fail"],
      reconnects: 0,
    },
  ];
  test.each(cases)("$name", async ({ changes, outcomes, reconnects }) => {
    const r = cfgsave_rig();
    await r.loaded();
    changes.forEach((c) => c(r));
    await cfgsave_flush();
    // Strictly one after another: the second waits for the first.
    expect(r.sets.length).toBe(Math.min(1, outcomes.length));
    await r.settle(...outcomes);
    expect(r.sets.length).toBe(outcomes.length);
    expect(r.reconnects).toBe(reconnects);
    expect(r.saved).toBe(outcomes.filter((o) => o === "ok").length);
  });

  test("the applied step runs once, after the batch, with the last saved copy", async () => {
    const r = cfgsave_rig();
    await r.loaded();
    r.ctl.set("node_port", 5000);
    r.ctl.set("node_port", 6000);
    await r.settle("ok");
    expect(r.reconnects).toBe(0);
    await r.settle("fail");
    expect(r.reconnects).toBe(1);
    // The snapshot is the 5000 copy: saving 5000 again changes nothing.
    r.ctl.set("node_port", 5000);
    await r.settle("ok");
    expect(r.reconnects).toBe(1);
  });

  test("a failure shows the error, keeps the value, and the retry sends the record on screen", async () => {
    const r = cfgsave_rig();
    await r.loaded();
    r.ctl.set("device_name", "Bar Host 42");
    await r.settle("fail");
    const s = get(r.ctl);
    expect(s.error).toBe(`${translate("settings.saveFailed")} · config.json: Is a directory`);
    expect(s.saveError).toBe(true);
    expect(s.config?.device_name).toBe("Bar Host 42");
    r.ctl.set("avatar_mode", "anon");
    await r.settle("fail");
    r.ctl.retry();
    await r.settle("ok");
    expect(r.sets.at(-1)!.config).toMatchObject({ device_name: "Bar Host 42", avatar_mode: "anon" });
    expect(get(r.ctl).error).toBe("");
    expect(r.reconnects).toBe(1);
  });

  test.each([
    [70000, 65535],
    ["x", 0],
    [8080.6, 8081],
    [-5, 0],
    [null, 0],
    [40123, 40123],
  ])("node port %j is saved as %j", async (typed, stored) => {
    expect(clampPort(typed)).toBe(stored);
    const r = cfgsave_rig();
    await r.loaded();
    r.ctl.set("node_port", typed);
    await r.settle("ok");
    expect(r.sets[0].config.node_port).toBe(stored);
  });

  test("only the newest load counts", async () => {
    const r = cfgsave_rig();
    void r.ctl.start();
    await cfgsave_flush();
    void r.ctl.load();
    await cfgsave_flush();
    r.gets[1].resolve({ ...BASE, device_name: "newer" });
    await cfgsave_flush();
    r.gets[0].resolve({ ...BASE, device_name: "older" });
    await cfgsave_flush();
    expect(get(r.ctl).config?.device_name).toBe("newer");
  });

  test("a failed load shows its error", async () => {
    const r = cfgsave_rig();
    const started = r.ctl.start();
    await cfgsave_flush();
    r.gets[0].reject("no record");
    await started;
    expect(get(r.ctl)).toMatchObject({ config: null, error: "no record", saveError: false });
    r.ctl.set("avatar_mode", "anon");
    await cfgsave_flush();
    expect(r.sets.length).toBe(0);
  });

  test("a rename before the answer overrides the loaded name and causes no reconnect", async () => {
    const r = cfgsave_rig();
    const started = r.ctl.start();
    await cfgsave_flush();
    r.emit("device-name", "Early");
    r.gets[0].resolve(BASE);
    await started;
    expect(get(r.ctl).config?.device_name).toBe("Early");
    r.ctl.set("avatar_mode", "anon");
    await r.settle("ok");
    expect(r.sets[0].config.device_name).toBe("Early");
    expect(r.reconnects).toBe(0);
  });

  test("a rename after the answer updates the record and the key", async () => {
    const r = cfgsave_rig();
    await r.loaded();
    r.emit("device-name", "Later");
    expect(get(r.ctl).config?.device_name).toBe("Later");
    expect(reconnectKey(get(r.ctl).config)).toBe(JSON.stringify([BASE.relay, "auto", 0, "Later"]));
  });

  test("copies queued before a rename carry the new name, a typed name stays", async () => {
    const r = cfgsave_rig();
    await r.loaded();
    r.ctl.set("avatar_mode", "anon"); // sent at once
    r.ctl.set("avatar_mode", "wallpaper"); // queued with the old name
    r.emit("device-name", "Renamed Elsewhere");
    await r.settle("ok", "ok");
    expect(r.sets.map((c) => c.config.device_name)).toEqual(["Desk", "Renamed Elsewhere"]);
    expect(r.reconnects).toBe(0);

    r.ctl.set("avatar_mode", "user");
    r.ctl.set("device_name", "Typed");
    r.emit("device-name", "Third");
    await r.settle("ok", "ok");
    // The first was already sent; the queued one holds what the user typed.
    expect(r.sets.slice(2).map((c) => c.config.device_name)).toEqual(["Renamed Elsewhere", "Typed"]);
  });

  test("the toast shows for three seconds after the last success", async () => {
    const r = cfgsave_rig();
    await r.loaded();
    r.ctl.set("avatar_mode", "anon");
    await r.settle("ok");
    expect(get(r.ctl).saved).toBe(true);
    vi.advanceTimersByTime(SAVED_TOAST_MS - 1);
    expect(get(r.ctl).saved).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(r.ctl).saved).toBe(false);
  });

  test("a failing reconnect is only logged", async () => {
    const r = cfgsave_rig();
    const ctl = createConfigSave({
      getConfig: async () => BASE,
      setConfig: async () => null,
      listen: async () => () => {},
      onReconnect: () => Promise.reject(new Error("offline")),
      onSaved: () => {},
      log: (msg) => r.logged.push(msg),
    });
    await ctl.start();
    ctl.set("node_port", 1234);
    await ctl.idle();
    await cfgsave_flush();
    expect(r.logged).toEqual([APPLIED_FAILED]);
    expect(get(ctl).error).toBe("");
  });
});
