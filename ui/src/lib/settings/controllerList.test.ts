import { afterEach, describe, expect, test, vi } from "vitest";
import { DEFAULT_SETTINGS, pushQueue, type Rumble, type UiSettings } from "../stores/settings";
import { appendMissing, canTestRumble, ControllerList, NOT_AVAILABLE_TEXT, sortPads, type Pad } from "./controllerList";

const ctl_pad = (uuid: string, connected = true, extra: Partial<Pad> = {}): Pad => ({ uuid, index: 0, name: uuid, label: "Xbox", connected, ...extra });

// A list over an in-memory settings record; every answer of `controllers` is scripted.
function ctl_rig(start: Partial<UiSettings> = {}) {
  let settings: UiSettings = { ...structuredClone(DEFAULT_SETTINGS as UiSettings), ...start };
  const saves: [string, unknown][] = [];
  let pushes = 0;
  let answer: () => Promise<unknown> = async () => [];
  const list = new ControllerList({
    list: () => answer(),
    settings: () => settings,
    set: (key, value) => {
      saves.push([key, structuredClone(value)]);
      settings = { ...settings, [key]: structuredClone(value) };
      return true;
    },
    push: () => pushes++,
    intervalMs: 60_000,
  });
  const shown = () => {
    let s = { pads: [] as Pad[], unavailable: "" };
    list.subscribe((v) => (s = v))();
    return s;
  };
  return {
    list,
    saves,
    pushes: () => pushes,
    settings: () => settings,
    shown,
    answer: (a: () => Promise<unknown>) => (answer = a),
    async see(pads: Pad[]) {
      answer = async () => pads;
      await list.refresh();
    },
  };
}

afterEach(() => vi.useRealTimers());

describe("the slot order", () => {
  test.each([
    // listed, order, shown
    [["a", "b", "c"], ["c", "a"], ["c", "a", "b"]],
    [["x", "y"], [], ["x", "y"]],
    [["b", "a"], ["a", "a", "b"], ["a", "b"]],
    [["n2", "n1", "k"], ["k"], ["k", "n2", "n1"]],
  ])("listed %j with order %j shows %j", (listed, order, shown) => {
    expect(sortPads(listed.map((u) => ctl_pad(u)), order).map((p) => p.uuid)).toEqual(shown);
  });

  test("appending keeps the same array when nothing is missing", () => {
    const order = ["a", "b"];
    expect(appendMissing(order, ["b", "a"])).toBe(order);
    expect(appendMissing(order, ["c", "a", "c"])).toEqual(["a", "b", "c"]);
  });
});

describe("the list", () => {
  test("an unplugged pad keeps its place and gets its slot back; a new one goes after the known ones", async () => {
    const r = ctl_rig({ controllerOrder: ["a", "b"] });
    await r.see([ctl_pad("a"), ctl_pad("b")]);
    expect(r.saves).toEqual([]);
    await r.see([ctl_pad("b")]);
    expect(r.shown().pads.map((p) => p.uuid)).toEqual(["b"]);
    expect(r.settings().controllerOrder).toEqual(["a", "b"]);
    await r.see([ctl_pad("c"), ctl_pad("b"), ctl_pad("a")]);
    expect(r.settings().controllerOrder).toEqual(["a", "b", "c"]);
    expect(r.shown().pads.map((p) => p.uuid)).toEqual(["a", "b", "c"]);
    expect(r.saves).toEqual([["controllerOrder", ["a", "b", "c"]]]);
    expect(r.pushes()).toBe(1);
    r.list.stop();
  });

  test("a disconnected pad in the list is not appended by the list, an equal answer saves nothing", async () => {
    const r = ctl_rig();
    await r.see([ctl_pad("a", false)]);
    await r.see([ctl_pad("a", false)]);
    expect(r.saves).toEqual([]);
    r.list.stop();
  });

  test.each([
    ["a failure", () => Promise.reject(new Error("boom")), ""],
    ["a build without controllers", () => Promise.reject(NOT_AVAILABLE_TEXT), NOT_AVAILABLE_TEXT],
    ["an answer that is no list", () => Promise.resolve({}), ""],
  ])("%s shows an empty list", async (_name, answer, unavailable) => {
    const r = ctl_rig();
    await r.see([ctl_pad("a")]);
    r.answer(answer);
    await r.list.refresh();
    expect(r.shown()).toEqual({ pads: [], unavailable });
    r.list.stop();
  });

  test("a tick while a call runs is skipped", async () => {
    vi.useFakeTimers();
    const r = ctl_rig();
    let calls = 0;
    let release: (v: unknown) => void = () => {};
    r.answer(() => {
      calls++;
      return new Promise((ok) => (release = ok));
    });
    r.list.start();
    await r.list.refresh();
    await vi.advanceTimersByTimeAsync(180_000);
    expect(calls).toBe(1);
    release([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toBe(2);
    r.list.stop();
  });
});

describe("moving", () => {
  test.each([
    // order, listed, moved, direction, saved order (null: nothing saved)
    [["a", "b"], ["a", "b"], "a", -1, null],
    [["a", "b"], ["a", "b"], "b", 1, null],
    [["a"], ["a", "b"], "a", -1, ["a", "b"]],
    [["a", "b"], ["a", "b"], "a", 1, ["b", "a"]],
    [["a", "gone", "b"], ["a", "b"], "b", -1, ["b", "gone", "a"]],
    [[], ["a", "b"], "b", -1, ["b", "a"]],
  ] as const)("order %j listing %j: %j by %j saves %j", async (order, listed, moved, dir, saved) => {
    const r = ctl_rig({ controllerOrder: [...order] });
    // Disconnected, so the list adds nothing itself: only the move appends.
    await r.see(listed.map((u) => ctl_pad(u, false)));
    r.list.move(moved, dir);
    expect(r.saves).toEqual(saved ? [["controllerOrder", saved]] : []);
    r.list.stop();
  });
});

describe("the per-controller settings", () => {
  test("disabling sets the entry, enabling removes it; each change saves and pushes", async () => {
    const r = ctl_rig({ controllerDisabled: { other: true } });
    r.list.setEnabled("a", false);
    expect(r.settings().controllerDisabled).toEqual({ other: true, a: true });
    r.list.setEnabled("a", true);
    expect(r.settings().controllerDisabled).toEqual({ other: true });
    r.list.setEmulation("a", "ds4");
    r.list.setRumble("a", "off");
    expect(r.settings().controllerEmulation).toEqual({ a: "ds4" });
    expect(r.settings().controllerRumble).toEqual({ a: "off" });
    expect(r.pushes()).toBe(4);
  });

  test.each([
    [true, undefined, true],
    [true, "weak", true],
    [true, "off", false],
    [false, "strong", false],
  ] as const)("connected %j with rumble %j can test: %j", (connected, rumble, can) => {
    const settings = { ...structuredClone(DEFAULT_SETTINGS as UiSettings), controllerRumble: (rumble ? { a: rumble } : {}) as Record<string, Rumble> };
    expect(canTestRumble(ctl_pad("a", connected), settings)).toBe(can);
  });
});

test("the push sends each table once per change, however often it is asked", async () => {
  const sent: string[][] = [];
  const sends: Record<string, number> = {};
  const queue = (name: string) =>
    pushQueue(async (v: unknown) => {
      sends[name] = (sends[name] ?? 0) + 1;
      sent.push([name, JSON.stringify(v)]);
    });
  const q = { order: queue("order"), emulation: queue("emulation"), rumble: queue("rumble"), disabled: queue("disabled") };
  const r = ctl_rig();
  const push = () => {
    const s = r.settings();
    q.order(s.controllerOrder);
    q.emulation(s.controllerEmulation);
    q.rumble(s.controllerRumble);
    q.disabled(Object.keys(s.controllerDisabled));
  };
  push();
  await new Promise((ok) => setTimeout(ok, 0));
  r.list.setRumble("a", "strong");
  push();
  push();
  await new Promise((ok) => setTimeout(ok, 0));
  expect(sends).toEqual({ order: 1, emulation: 1, rumble: 2, disabled: 1 });
  expect(sent.filter(([n]) => n === "rumble").map(([, v]) => v)).toEqual(["{}", '{"a":"strong"}']);
});
