import { describe, expect, test } from "vitest";
import { DevicesState, accountKey, presenceIds, type DevicesApi } from "./devicesState";

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

// Answers held until the test lets them go, so the order of events is the test's.
function heldApi() {
  const calls: string[] = [];
  const waiting: Record<string, Pending[]> = {};
  const held = (name: string) => () =>
    new Promise((resolve, reject) => {
      calls.push(name);
      (waiting[name] ??= []).push({ resolve, reject });
    });
  const api: DevicesApi = {
    accountDevices: held("accountDevices"),
    sharedDevices: held("sharedDevices"),
    guestMachines: held("guestMachines"),
    presence: held("presence"),
    alerts: held("alerts"),
    passwordIds: held("passwordIds"),
  };
  const answer = async (name: string, value: unknown) => {
    const p = waiting[name]?.shift();
    if (!p) throw new Error(`no call of ${name} waits`);
    p.resolve(value);
    await new Promise((r) => setTimeout(r, 0));
  };
  const fail = async (name: string, err: unknown) => {
    waiting[name]?.shift()?.reject(err);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { api, calls, answer, fail };
}

function makeState(saved: Record<string, string> = {}) {
  const h = heldApi();
  let closed = 0;
  const book = {
    savedIds: () => Object.keys(saved),
    nameOf: (id: string) => saved[id],
    rename: (id: string, name: string) => {
      saved[id] = name;
    },
  };
  const state = new DevicesState({ api: h.api, book, errorText: (e) => `worded ${String(e)}`, changed: () => {}, accountChanged: () => closed++ });
  return { state, h, saved, closedCount: () => closed };
}

const ADA = { signed_in: true, server: "https://acc.test", user: { id: "u1" } };
const OUT = { signed_in: false, server: "https://acc.test", user: null };

test.each([
  [ADA, JSON.stringify(["https://acc.test", "u1"])],
  [OUT, ""],
  [null, ""],
])("account key of %j", (status, key) => expect(accountKey(status)).toBe(key));

test("presence asks only for nine-digit saved ids and online Android devices", () => {
  expect(
    presenceIds(
      ["123456789", "10.0.0.7", "12345"],
      [
        { id: "a", name: "Phone", platform: "android", online: true, relay_id: "222333444" },
        { id: "b", name: "Tab", platform: "android", online: false, relay_id: "555666777" },
        { id: "c", name: "PC", platform: "windows", online: true, relay_id: "888999000" },
      ],
    ),
  ).toEqual(["123456789", "222333444"]);
});

describe("refresh", () => {
  test("order: devices, renames, the four lists together, then the password ids", async () => {
    const { state, h, saved } = makeState({ "987654321": "Old name" });
    state.setStatus(ADA);
    expect(h.calls).toEqual(["accountDevices"]);
    await h.answer("accountDevices", [
      { id: "d2", name: "Zed", online: false, relay_id: "111222333" },
      { id: "d1", name: "Study PC", online: true, relay_id: "987654321" },
      { id: "d0", name: "Me", current: true, relay_id: "444555666" },
    ]);
    expect(saved["987654321"]).toBe("Study PC");
    expect(state.accountDevices.map((d) => d.id)).toEqual(["d0", "d1", "d2"]);
    expect(h.calls.slice(1).sort()).toEqual(["alerts", "guestMachines", "presence", "sharedDevices"]);
    await h.answer("guestMachines", []);
    await h.answer("sharedDevices", []);
    await h.answer("presence", ["987654321"]);
    expect(h.calls).not.toContain("passwordIds");
    await h.answer("alerts", []);
    expect(h.calls.at(-1)).toBe("passwordIds");
    await h.answer("passwordIds", ["987654321"]);
    expect([...state.passwordIds]).toEqual(["987654321"]);
    expect([...state.presence]).toEqual(["987654321"]);
  });

  test("a device list failure is worded at the top; other lists keep their content on error", async () => {
    const { state, h } = makeState({ "123456789": "Saved" });
    state.setStatus(ADA);
    await h.answer("accountDevices", []);
    await h.answer("guestMachines", [{ relay_id: "123456789", online: true }]);
    await h.answer("sharedDevices", [{ id: "s", name: "Shared", relay_id: "777888999" }]);
    await h.answer("presence", ["123456789"]);
    await h.answer("alerts", [{ id: 1, kind: "offline", created_at: "x" }]);
    await h.answer("passwordIds", []);
    void state.refresh();
    await h.fail("accountDevices", "boom");
    expect(state.error).toBe("worded boom");
    await h.fail("guestMachines", "x");
    await h.fail("sharedDevices", "x");
    await h.fail("presence", "x");
    await h.fail("alerts", "x");
    expect(state.guestMachines).toHaveLength(1);
    expect(state.sharedDevices).toHaveLength(1);
    expect([...state.presence]).toEqual(["123456789"]);
    expect(state.alerts).toHaveLength(1);
    expect(state.accountIds().has("777888999")).toBe(true);
  });

  test("a saved device with the id of an account or shared device is left to their sections", async () => {
    const { state, h } = makeState();
    state.setStatus(ADA);
    await h.answer("accountDevices", [{ id: "d1", name: "Study PC", relay_id: "987654321" }]);
    await h.answer("sharedDevices", [{ id: "s1", name: "Shared", relay_id: "777 888 999" }]);
    await h.answer("guestMachines", []);
    await h.answer("alerts", []);
    const book = ["987 654 321", "777888999", "123456789", "10.0.0.7"].map((id) => ({ id }));
    expect(state.savedOnly(book).map((r) => r.id)).toEqual(["123456789", "10.0.0.7"]);
  });

  test("one refresh at a time: a second asked meanwhile runs after it", async () => {
    const { state, h } = makeState();
    state.setStatus(ADA);
    void state.refresh();
    void state.refresh();
    expect(h.calls.filter((c) => c === "accountDevices")).toHaveLength(1);
    await h.answer("accountDevices", []);
    for (const n of ["guestMachines", "sharedDevices", "alerts"]) await h.answer(n, []);
    await h.answer("passwordIds", []);
    expect(h.calls.filter((c) => c === "accountDevices")).toHaveLength(2);
  });

  test("sign-out empties the lists at once and a late answer changes nothing", async () => {
    const { state, h, closedCount } = makeState();
    state.setStatus(ADA);
    await h.answer("accountDevices", [{ id: "d1", name: "PC", relay_id: "987654321" }]);
    await h.answer("guestMachines", [{ relay_id: "1" }]);
    await h.answer("sharedDevices", [{ id: "s", name: "S" }]);
    await h.answer("alerts", [{ id: 1, kind: "offline", created_at: "x" }]);
    await h.answer("passwordIds", []);
    void state.refresh();
    const before = closedCount();
    state.setStatus(OUT);
    expect(closedCount()).toBe(before + 1);
    expect(state.accountDevices).toEqual([]);
    expect(state.sharedDevices).toEqual([]);
    expect(state.guestMachines).toEqual([]);
    expect(state.alerts).toEqual([]);
    expect(state.presence.size).toBe(0);
    await h.answer("accountDevices", [{ id: "late", name: "Late", relay_id: "111111111" }]);
    expect(state.accountDevices).toEqual([]);
  });

  test("nothing applies after the page was left", async () => {
    const { state, h } = makeState();
    state.setStatus(ADA);
    state.dispose();
    await h.answer("accountDevices", [{ id: "d1", name: "PC" }]);
    expect(state.accountDevices).toEqual([]);
  });
});

test("the LAN poll tells the view only of a different list", () => {
  let changes = 0;
  const state = new DevicesState({ api: heldApi().api, book: { savedIds: () => [], nameOf: () => undefined, rename: () => {} }, errorText: String, changed: () => changes++ });
  const table: [unknown, number][] = [
    [[{ id: "123456789", addr: "10.0.0.7:9000" }], 1],
    [[{ id: "123456789", addr: "10.0.0.7:9000" }], 1],
    [[{ id: "123456789", addr: "10.0.0.8:9000" }], 2],
    ["not a list", 2],
    [[], 3],
  ];
  for (const [answer, after] of table) {
    state.setLan(answer);
    expect(changes).toBe(after);
  }
  expect(state.lan).toEqual([]);
});
