import { afterEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import { fakeShell, settle, type Call } from "../../testing/fakeShell";
import type { InputContext, InputController as Controller } from "./controller";

const PLAY = 7;
// The canvas: 800 × 600 at the origin; a 4:3 stream fills it exactly unless a test says otherwise.
const RECT = { left: 0, top: 0, width: 800, height: 600 };

type Deferred = { resolve: (v?: unknown) => void; reject: (e?: unknown) => void };

type Rig = {
  ctl: Controller;
  shell: ReturnType<typeof fakeShell>;
  canvas: HTMLCanvasElement;
  ctx: InputContext;
  clock: { t: number };
  frame: () => void;
  frames: () => number;
  // Commands answered later, by name, in call order.
  waiting: Map<string, Deferred[]>;
  sent: (...names: string[]) => Call[];
  inputs: () => [string, Record<string, unknown>][];
};

let rigs: Rig[] = [];

afterEach(async () => {
  for (const r of rigs) {
    await r.ctl.destroy();
    r.canvas.remove();
    r.shell.restore();
  }
  rigs = [];
});

type RigOptions = Partial<Record<keyof InputContext, unknown>> & {
  hold?: string[];
  fail?: string[];
  answers?: Record<string, unknown>;
  platform?: string;
  rect?: typeof RECT;
};

async function rig(opts: RigOptions = {}): Promise<Rig> {
  const waiting = new Map<string, Deferred[]>();
  const shell = fakeShell((cmd) => {
    if (opts.fail?.includes(cmd)) throw "err.session";
    if (opts.hold?.includes(cmd)) {
      return new Promise((resolve, reject) => {
        if (!waiting.has(cmd)) waiting.set(cmd, []);
        waiting.get(cmd)!.push({ resolve, reject });
      });
    }
    return opts.answers?.[cmd] ?? null;
  });
  vi.resetModules();
  const { InputController } = await import("./controller");
  const canvas = document.createElement("canvas");
  document.body.appendChild(canvas);
  const rect = opts.rect ?? RECT;
  canvas.getBoundingClientRect = () =>
    ({ ...rect, x: rect.left, y: rect.top, right: rect.left + rect.width, bottom: rect.top + rect.height, toJSON: () => rect }) as DOMRect;
  const value = <T>(key: keyof InputContext, fallback: T) => () => (key in opts ? (opts[key] as T) : fallback);
  const ctx: InputContext = {
    playId: value("playId", PLAY),
    canControl: value("canControl", true),
    wsPort: value("wsPort", 9000),
    native: value("native", false),
    mode: value("mode", "remote" as const),
    canvas: () => canvas,
    streamW: value("streamW", 800),
    streamH: value("streamH", 600),
    fitMode: value("fitMode", "fit"),
    dragOut: value("dragOut", false),
    immersiveAvailable: value("immersiveAvailable", false),
    onToggleImmersive: vi.fn(),
    onExitImmersive: vi.fn(),
  };
  const clock = { t: 1000 };
  let queue: (() => void)[] = [];
  const ctl = new InputController(ctx, {
    now: () => clock.t,
    requestFrame: (cb) => queue.push(cb),
    cancelFrame: () => {
      queue = [];
    },
    platform: () => (opts.platform ?? "linux") as "linux",
  });
  const sent = (...names: string[]) => shell.calls.filter((c) => names.includes(c.cmd));
  const INPUTS = ["input_pointer", "input_button", "input_scroll", "input_key", "input_char"];
  const r: Rig = {
    ctl,
    shell,
    canvas,
    ctx,
    clock,
    waiting,
    sent,
    frame: () => {
      const run = queue;
      queue = [];
      run.forEach((cb) => cb());
    },
    frames: () => queue.length,
    inputs: () => sent(...INPUTS).map((c) => [c.cmd, c.args]),
  };
  await settle();
  rigs.push(r);
  return r;
}

const at = (x: number, y: number, button = 0) => ({ clientX: x, clientY: y, button, pointerId: 1, preventDefault: () => {} });

type KeyInit = { key: string; code: string; ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean; altGraph?: boolean; repeat?: boolean };

function key(type: "keydown" | "keyup", k: KeyInit, target: EventTarget = window): KeyboardEvent {
  const e = new KeyboardEvent(type, {
    key: k.key,
    code: k.code,
    ctrlKey: !!k.ctrl,
    shiftKey: !!k.shift,
    altKey: !!k.alt,
    metaKey: !!k.meta,
    repeat: !!k.repeat,
    bubbles: true,
    cancelable: true,
  });
  Object.defineProperty(e, "getModifierState", { value: (m: string) => m === "AltGraph" && !!k.altGraph });
  target.dispatchEvent(e);
  return e;
}
const tap = (k: KeyInit) => {
  key("keydown", k);
  key("keyup", k);
};

async function controlling(opts: RigOptions = {}): Promise<Rig> {
  const r = await rig(opts);
  expect(r.ctl.startControl()).toBe(true);
  await settle();
  r.shell.calls.length = 0;
  return r;
}

describe("starting and stopping control", () => {
  test("the press that starts control is not sent, nor its release; the next press is", async () => {
    const r = await rig();
    r.ctl.onDown(at(400, 300));
    r.ctl.onUp(at(400, 300));
    await settle();
    expect(r.ctl.controllingNow).toBe(true);
    expect(get(r.ctl.controlling)).toBe(true);
    expect(r.sent("input_button")).toEqual([]);
    expect(r.sent("kbd_capture_start").map((c) => c.args)).toEqual([{ id: PLAY, mouse: false }]);
    expect(r.sent("confine_pointer").map((c) => c.args)).toEqual([{ on: true }]);
    // The place of that press reaches the host with the next frame.
    r.frame();
    expect(r.inputs()).toEqual([["input_pointer", { id: PLAY, x: 0.5, y: 0.5 }]]);
    r.ctl.onDown(at(200, 150, 0));
    r.ctl.onUp(at(200, 150, 0));
    expect(r.inputs().slice(1)).toEqual([
      ["input_pointer", { id: PLAY, x: 0.25, y: 0.25 }],
      ["input_button", { id: PLAY, button: 0, down: true }],
      ["input_button", { id: PLAY, button: 0, down: false }],
    ]);
  });

  test.each([
    ["the host keeps the view only", { canControl: false }],
    ["no in-page video and no native video", { wsPort: 0, native: false }],
    ["native video in game mode", { wsPort: 0, native: true, mode: "game" }],
  ])("no control when %s", async (_name, opts) => {
    const r = await rig(opts);
    expect(r.ctl.controllable()).toBe(false);
    expect(r.ctl.startControl()).toBe(false);
    r.ctl.onDown(at(10, 10));
    r.ctl.onUp(at(10, 10));
    await settle();
    expect(r.shell.calls).toEqual([]);
  });

  test("native video in remote mode is controllable and engages the native keyboard", async () => {
    const r = await rig({ wsPort: 0, native: true });
    expect(r.ctl.startControl()).toBe(true);
    await settle();
    expect(r.sent("kbd_engage")).toHaveLength(1);
  });

  test("stopControl resolves only once the capture stop has answered, and frees the pointer", async () => {
    const r = await controlling({ hold: ["kbd_capture_stop"] });
    let done = false;
    const p = r.ctl.stopControl().then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    expect(get(r.ctl.controlling)).toBe(false);
    expect(r.sent("confine_pointer").map((c) => c.args)).toEqual([{ on: false }]);
    r.waiting.get("kbd_capture_stop")![0].resolve(null);
    await p;
    expect(done).toBe(true);
  });

  test("a capture start that answers after control ended is stopped", async () => {
    const r = await rig({ hold: ["kbd_capture_start"] });
    r.ctl.startControl();
    await r.ctl.stopControl();
    expect(r.sent("kbd_capture_stop")).toHaveLength(1);
    r.waiting.get("kbd_capture_start")![0].resolve(null);
    await settle();
    expect(r.sent("kbd_capture_stop").map((c) => c.args)).toEqual([{ id: PLAY }, { id: PLAY }]);
  });

  test("a failing capture start ends control at once", async () => {
    const r = await rig({ fail: ["kbd_capture_start"] });
    r.ctl.onDown(at(400, 300));
    expect(r.ctl.controllingNow).toBe(true);
    await settle();
    expect(r.ctl.controllingNow).toBe(false);
    expect(r.sent("kbd_capture_stop")).toHaveLength(1);
    // Its release belongs to the press that tried to start control.
    r.ctl.onUp(at(400, 300));
    r.frame();
    expect(r.inputs()).toEqual([]);
  });

  test("a late failure of an earlier start does not end a later control", async () => {
    const r = await rig({ hold: ["kbd_capture_start"] });
    r.ctl.startControl();
    await r.ctl.stopControl();
    r.ctl.startControl();
    r.waiting.get("kbd_capture_start")![0].reject("err.session");
    await settle();
    expect(r.ctl.controllingNow).toBe(true);
  });

  test("the capture area goes now and on every window resize; pointer presence on enter and leave", async () => {
    const r = await rig();
    r.ctl.startControl();
    expect(r.sent("kbd_capture_area").map((c) => c.args)).toContainEqual({ x: 0, y: 0, w: 800, h: 600 });
    const before = r.sent("kbd_capture_area").length;
    window.dispatchEvent(new Event("resize"));
    expect(r.sent("kbd_capture_area").length).toBe(before + 1);
    r.canvas.dispatchEvent(new Event("pointerenter"));
    r.canvas.dispatchEvent(new Event("pointerleave"));
    expect(r.sent("kbd_capture_pointer").map((c) => c.args)).toEqual([{ inside: true }, { inside: false }]);
    await r.ctl.stopControl();
    r.shell.calls.length = 0;
    window.dispatchEvent(new Event("resize"));
    r.canvas.dispatchEvent(new Event("pointerenter"));
    expect(r.shell.calls).toEqual([]);
  });
});

describe("pointer", () => {
  test("moves faster than the send interval wait for the frame, which sends the last one", async () => {
    const r = await controlling();
    // 60 moves within 3 ms: the first goes at once, the rest coalesce.
    for (let i = 0; i < 60; i++) {
      r.clock.t += 0.05;
      r.ctl.onMove(at(i * 10, 300));
    }
    expect(r.sent("input_pointer")).toHaveLength(1);
    r.frame();
    const sends = r.sent("input_pointer");
    expect(sends).toHaveLength(2);
    expect(sends[1].args).toEqual({ id: PLAY, x: 590 / 800, y: 0.5 });
    // Nothing waits now: the next frame sends nothing.
    r.frame();
    expect(r.sent("input_pointer")).toHaveLength(2);
  });

  test("60 moves spread over 10 ms send at most one position per 4 ms and end on the last", async () => {
    const r = await controlling();
    const times: number[] = [];
    for (let i = 0; i < 60; i++) {
      r.clock.t += 10 / 60;
      const n = r.sent("input_pointer").length;
      r.ctl.onMove(at(100 + i, 200));
      if (r.sent("input_pointer").length > n) times.push(r.clock.t);
    }
    r.frame();
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(4 - 1e-9);
    expect(times.length).toBeLessThanOrEqual(3);
    expect(r.sent("input_pointer").at(-1)!.args).toEqual({ id: PLAY, x: 159 / 800, y: 200 / 600 });
  });

  test("a press on the black bar of a letterboxed stream counts at the nearest edge", async () => {
    // 16:9 in the 4:3 canvas: the picture spans y 75..525.
    const r = await controlling({ streamW: 1920, streamH: 1080 });
    r.ctl.onDown(at(200, 20));
    expect(r.inputs()).toEqual([
      ["input_pointer", { id: PLAY, x: 0.25, y: 0 }],
      ["input_button", { id: PLAY, button: 0, down: true }],
    ]);
  });

  test("a picture without size ignores presses", async () => {
    const r = await controlling({ rect: { left: 0, top: 0, width: 0, height: 0 } });
    r.ctl.onDown(at(0, 0));
    r.ctl.onMove(at(0, 0));
    r.frame();
    expect(r.inputs()).toEqual([]);
  });

  test.each([
    [0, 0],
    [2, 1],
    [1, 2],
  ])("page button %d is host button %d", async (page, host) => {
    const r = await controlling();
    r.ctl.onDown(at(400, 300, page));
    r.ctl.onUp(at(400, 300, page));
    expect(r.sent("input_button").map((c) => c.args)).toEqual([
      { id: PLAY, button: host, down: true },
      { id: PLAY, button: host, down: false },
    ]);
  });

  test("a back or forward button moves the pointer but presses nothing", async () => {
    const r = await controlling();
    r.ctl.onDown(at(400, 300, 3));
    r.ctl.onUp(at(400, 300, 3));
    expect(r.inputs()).toEqual([["input_pointer", { id: PLAY, x: 0.5, y: 0.5 }]]);
  });

  test.each([
    ["pixels", [{ deltaX: 3, deltaY: -5, deltaMode: 0 }], { dx: 3, dy: -5 }, RECT],
    ["3 lines", [{ deltaX: 0, deltaY: 3, deltaMode: 1 }], { dx: 0, dy: 120 }, RECT],
    ["a page is the canvas height", [{ deltaX: 0, deltaY: 1, deltaMode: 2 }], { dx: 0, dy: 600 }, RECT],
    ["a page of an unknown height is 800", [{ deltaX: 0, deltaY: -1, deltaMode: 2 }], { dx: 0, dy: -800 }, { left: 0, top: 0, width: 800, height: 0 }],
    ["turns between frames add up", [{ deltaX: 1, deltaY: 1, deltaMode: 1 }, { deltaX: 0, deltaY: 10, deltaMode: 0 }], { dx: 40, dy: 50 }, RECT],
  ])("wheel in %s", async (_name, turns, want, rect) => {
    const r = await controlling({ rect });
    for (const t of turns) r.ctl.onWheel({ ...t, preventDefault: () => {} });
    expect(r.sent("input_scroll")).toEqual([]);
    r.frame();
    r.frame();
    expect(r.sent("input_scroll").map((c) => c.args)).toEqual([{ id: PLAY, ...want }]);
  });

  test("wheel turns that cancel out send nothing; none go while not controlling", async () => {
    const r = await controlling();
    r.ctl.onWheel({ deltaX: 0, deltaY: 5, deltaMode: 0 });
    r.ctl.onWheel({ deltaX: 0, deltaY: -5, deltaMode: 0 });
    r.frame();
    await r.ctl.stopControl();
    r.ctl.onWheel({ deltaX: 0, deltaY: 5, deltaMode: 0 });
    r.frame();
    expect(r.sent("input_scroll")).toEqual([]);
    expect(r.frames()).toBe(0);
  });
});

describe("keyboard", () => {
  const SHIFT = { key: "Shift", code: "ShiftLeft" };
  const CTRL = { key: "Control", code: "ControlLeft" };

  test("a dead key then E types one character in remote mode and nothing else", async () => {
    const r = await controlling();
    tap({ key: "Dead", code: "BracketLeft" });
    const down = key("keydown", { key: "ê", code: "KeyE" });
    key("keyup", { key: "e", code: "KeyE" });
    expect(down.defaultPrevented).toBe(true);
    expect(r.inputs()).toEqual([["input_char", { id: PLAY, ch: "ê" }]]);
  });

  test("the same keys in game mode go as key codes only", async () => {
    const r = await controlling({ mode: "game" });
    tap({ key: "Dead", code: "BracketLeft" });
    tap({ key: "e", code: "KeyE" });
    expect(r.inputs()).toEqual([
      ["input_key", { id: PLAY, code: 26, down: true }],
      ["input_key", { id: PLAY, code: 26, down: false }],
      ["input_key", { id: PLAY, code: 18, down: true }],
      ["input_key", { id: PLAY, code: 18, down: false }],
    ]);
  });

  test("Shift keeps a dead key pending; Space types while one is pending, else goes as a key", async () => {
    const r = await controlling();
    tap({ key: "Dead", code: "Quote" });
    key("keydown", SHIFT);
    tap({ key: " ", code: "Space", shift: true });
    key("keyup", SHIFT);
    tap({ key: " ", code: "Space" });
    expect(r.inputs()).toEqual([
      ["input_key", { id: PLAY, code: 42, down: true }],
      ["input_char", { id: PLAY, ch: " " }],
      ["input_key", { id: PLAY, code: 42, down: false }],
      ["input_key", { id: PLAY, code: 57, down: true }],
      ["input_key", { id: PLAY, code: 57, down: false }],
    ]);
  });

  test("an arrow key ends a pending dead key", async () => {
    const r = await controlling();
    tap({ key: "Dead", code: "Quote" });
    tap({ key: "ArrowLeft", code: "ArrowLeft" });
    tap({ key: " ", code: "Space" });
    expect(r.inputs().map(([, a]) => a.code)).toEqual([105, 105, 57, 57]);
  });

  // name, events, what reaches the host
  test.each([
    ["a letter", [{ key: "a", code: "KeyA" }], [["input_char", "a"]]],
    ["Shift+A", [{ key: "A", code: "KeyA", shift: true }], [["input_char", "A"]]],
    ["AltGraph+Q giving @", [{ key: "@", code: "KeyQ", ctrl: true, alt: true, altGraph: true }], [["input_char", "@"]]],
    ["Tab is never a character", [{ key: "Tab", code: "Tab" }], [["input_key", 15, true], ["input_key", 15, false]]],
    ["Enter", [{ key: "Enter", code: "Enter" }], [["input_key", 28, true], ["input_key", 28, false]]],
    ["Ctrl+C goes as a code", [{ key: "c", code: "KeyC", ctrl: true }], [["input_key", 46, true], ["input_key", 46, false]]],
    ["Alt+F goes as a code", [{ key: "f", code: "KeyF", alt: true }], [["input_key", 33, true], ["input_key", 33, false]]],
    ["a character without a key code", [{ key: "<", code: "IntlBackslash" }], [["input_char", "<"]]],
    ["an uncovered key without a character", [{ key: "F13", code: "F13" }], []],
    ["an emoji is one character", [{ key: "😀", code: "" }], [["input_char", "😀"]]],
  ])("%s", async (_name, keys, want) => {
    const r = await controlling();
    for (const k of keys) tap(k as KeyInit);
    const got = r.inputs().map(([cmd, a]) => (cmd === "input_char" ? [cmd, a.ch] : [cmd, a.code, a.down]));
    expect(got).toEqual(want);
  });

  test("in immersive mode every key goes as a code", async () => {
    const r = await rig({ immersiveAvailable: true });
    await r.ctl.startImmersive();
    await settle();
    r.shell.calls.length = 0;
    tap({ key: "a", code: "KeyA" });
    expect(r.inputs()).toEqual([
      ["input_key", { id: PLAY, code: 30, down: true }],
      ["input_key", { id: PLAY, code: 30, down: false }],
    ]);
  });

  test("a text key first releases its own held code, and its key up is swallowed", async () => {
    const r = await controlling();
    key("keydown", CTRL);
    key("keydown", { key: "a", code: "KeyA", ctrl: true });
    key("keyup", CTRL);
    key("keydown", { key: "a", code: "KeyA", repeat: true });
    const up = key("keyup", { key: "a", code: "KeyA" });
    expect(up.defaultPrevented).toBe(true);
    expect(r.inputs()).toEqual([
      ["input_key", { id: PLAY, code: 29, down: true }],
      ["input_key", { id: PLAY, code: 30, down: true }],
      ["input_key", { id: PLAY, code: 29, down: false }],
      ["input_key", { id: PLAY, code: 30, down: false }],
      ["input_char", { id: PLAY, ch: "a" }],
    ]);
    // Nothing is left held: a focus loss releases nothing.
    r.shell.calls.length = 0;
    window.dispatchEvent(new Event("blur"));
    expect(r.inputs()).toEqual([]);
  });

  test.each([
    ["Ctrl+Shift+F12", { key: "F12", code: "F12", ctrl: true, shift: true }, false],
    ["Cmd+Shift+F12", { key: "F12", code: "F12", meta: true, shift: true }, false],
    ["Ctrl+Alt+Z", { key: "z", code: "KeyZ", ctrl: true, alt: true }, false],
    ["Ctrl+Alt+Z on a layout with Z elsewhere", { key: "z", code: "KeyY", ctrl: true, alt: true }, false],
    ["Ctrl+Shift+Q", { key: "Q", code: "KeyQ", ctrl: true, shift: true }, true],
  ])("%s stops control, sends nothing and goes no further", async (_name, k, leaves) => {
    const r = await controlling();
    const later = vi.fn();
    window.addEventListener("keydown", later);
    const e = key("keydown", k as KeyInit, document.body);
    window.removeEventListener("keydown", later);
    await settle();
    expect(e.defaultPrevented).toBe(true);
    expect(later).not.toHaveBeenCalled();
    expect(r.ctl.controllingNow).toBe(false);
    expect(r.inputs()).toEqual([]);
    expect(r.sent("kbd_capture_stop")).toHaveLength(1);
    expect(r.shell.emitted.filter((x) => x.event === "kbd-leave")).toHaveLength(leaves ? 1 : 0);
  });

  test("the modifiers pressed on the way to Ctrl+Shift+F12 are released on the host, F12 never reaches it", async () => {
    const r = await controlling();
    key("keydown", CTRL);
    key("keydown", { ...SHIFT, ctrl: true });
    key("keydown", { key: "F12", code: "F12", ctrl: true, shift: true });
    key("keyup", { key: "F12", code: "F12", ctrl: true, shift: true });
    key("keyup", CTRL);
    key("keyup", SHIFT);
    const codes = r.inputs().map(([, a]) => [a.code, a.down]);
    expect(codes).toEqual([
      [29, true],
      [42, true],
      [29, false],
      [42, false],
    ]);
  });

  test("keys do nothing while not controlling", async () => {
    const r = await rig();
    const e = key("keydown", { key: "a", code: "KeyA" });
    expect(e.defaultPrevented).toBe(false);
    expect(r.shell.calls).toEqual([]);
  });

  test("no key, character or position is written to the console or the log", async () => {
    const spies = (["log", "info", "warn", "error", "debug"] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
    const r = await controlling({ fail: ["input_key", "input_char", "input_pointer", "input_button"] });
    tap({ key: "Dead", code: "Quote" });
    tap({ key: "é", code: "KeyE" });
    tap({ key: "s", code: "KeyS" });
    tap({ key: "Enter", code: "Enter" });
    r.ctl.onDown(at(123, 456));
    r.ctl.onUp(at(123, 456));
    await settle();
    for (const s of spies) expect(s).not.toHaveBeenCalled();
    expect(r.sent("ui_log")).toEqual([]);
  });
});

describe("immersive hot key", () => {
  // platform, key, whether it toggles
  test.each([
    ["linux", { key: "I", code: "KeyI", ctrl: true, shift: true }, true],
    ["linux", { key: "I", code: "KeyI", meta: true, shift: true }, false],
    ["linux", { key: "I", code: "KeyI", ctrl: true, shift: true, alt: true }, false],
    ["linux", { key: "i", code: "KeyI", ctrl: true }, false],
    ["macos", { key: "I", code: "KeyI", meta: true, shift: true }, true],
    ["macos", { key: "I", code: "KeyI", ctrl: true, shift: true }, false],
    ["macos", { key: "I", code: "KeyI", meta: true, ctrl: true, shift: true }, false],
  ])("on %s %j toggles: %s", async (platform, k, toggles) => {
    const r = await rig({ immersiveAvailable: true, platform });
    const e = key("keydown", k as KeyInit);
    expect(r.ctx.onToggleImmersive).toHaveBeenCalledTimes(toggles ? 1 : 0);
    expect(e.defaultPrevented).toBe(toggles);
  });

  test("a held hot key toggles once, goes no further, and never in an editable field", async () => {
    const r = await rig({ immersiveAvailable: true });
    const k = { key: "I", code: "KeyI", ctrl: true, shift: true };
    key("keydown", k);
    const rep = key("keydown", { ...k, repeat: true });
    expect(rep.defaultPrevented).toBe(true);
    expect(r.ctx.onToggleImmersive).toHaveBeenCalledTimes(1);
    const field = document.createElement("input");
    document.body.appendChild(field);
    field.focus();
    key("keydown", k, field);
    field.remove();
    expect(r.ctx.onToggleImmersive).toHaveBeenCalledTimes(1);
  });

  test("without immersive mode here the chord is an ordinary key press", async () => {
    const r = await controlling({ immersiveAvailable: false });
    key("keydown", { key: "I", code: "KeyI", ctrl: true, shift: true });
    expect(r.ctx.onToggleImmersive).not.toHaveBeenCalled();
    expect(r.inputs()).toEqual([["input_key", { id: PLAY, code: 23, down: true }]]);
  });

  test("immersive control captures the mouse natively, ignores page pointers and ends on focus loss", async () => {
    const r = await rig({ immersiveAvailable: true });
    expect(await r.ctl.startImmersive()).toBe(true);
    expect(get(r.ctl.immersive)).toBe(true);
    expect(r.sent("kbd_capture_start").map((c) => c.args)).toEqual([{ id: PLAY, mouse: true }]);
    r.ctl.onDown(at(10, 10));
    r.ctl.onMove(at(20, 20));
    r.ctl.onWheel({ deltaX: 0, deltaY: 3, deltaMode: 1 });
    r.frame();
    expect(r.inputs()).toEqual([]);
    window.dispatchEvent(new Event("blur"));
    await settle();
    expect(r.ctl.controllingNow).toBe(false);
    expect(get(r.ctl.immersive)).toBe(false);
    expect(r.ctx.onExitImmersive).toHaveBeenCalledTimes(1);
  });

  test("immersive mode is cleared when control cannot start", async () => {
    const r = await rig({ immersiveAvailable: true, canControl: false });
    expect(await r.ctl.startImmersive()).toBe(false);
    expect(r.ctl.immersiveNow).toBe(false);
  });
});

describe("focus loss", () => {
  test("releases every held button, then every held key, then frees the pointer; focus confines it again", async () => {
    const r = await controlling();
    r.ctl.onDown(at(100, 100, 0));
    r.ctl.onDown(at(100, 100, 2));
    key("keydown", { key: "Shift", code: "ShiftLeft" });
    key("keydown", { key: "Control", code: "ControlRight", shift: true });
    key("keydown", { key: "ArrowDown", code: "ArrowDown", shift: true, ctrl: true });
    r.shell.calls.length = 0;
    window.dispatchEvent(new Event("blur"));
    window.dispatchEvent(new Event("focus"));
    expect(r.shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["input_button", { id: PLAY, button: 0, down: false }],
      ["input_button", { id: PLAY, button: 1, down: false }],
      ["input_key", { id: PLAY, code: 42, down: false }],
      ["input_key", { id: PLAY, code: 97, down: false }],
      ["input_key", { id: PLAY, code: 108, down: false }],
      ["confine_pointer", { on: false }],
      ["confine_pointer", { on: true }],
    ]);
    // Released once: a second loss of focus has nothing left to release.
    r.shell.calls.length = 0;
    window.dispatchEvent(new Event("blur"));
    expect(r.inputs()).toEqual([]);
  });

  test("stopping control releases what is held too", async () => {
    const r = await controlling();
    r.ctl.onDown(at(100, 100, 1));
    key("keydown", { key: "Alt", code: "AltLeft" });
    r.shell.calls.length = 0;
    await r.ctl.stopControl();
    expect(r.shell.calls.map((c) => c.cmd)).toEqual(["kbd_capture_stop", "input_button", "input_key", "confine_pointer"]);
  });

  test("tearing the controller down stops control and then hears no keys", async () => {
    const r = await controlling();
    key("keydown", { key: "a", code: "KeyA", ctrl: true });
    await r.ctl.destroy();
    expect(r.sent("input_key").map((c) => c.args.down)).toEqual([true, false]);
    r.shell.calls.length = 0;
    tap({ key: "b", code: "KeyB" });
    window.dispatchEvent(new Event("blur"));
    expect(r.shell.calls).toEqual([]);
  });
});

describe("drag out", () => {
  // The primary button goes down in the picture and the pointer leaves it.
  async function dragging(opts: RigOptions = {}) {
    const r = await controlling({ dragOut: true, ...opts });
    r.ctl.onDown(at(400, 300));
    r.clock.t += 10;
    r.ctl.onMove(at(900, 300));
    await settle();
    return r;
  }

  test("leaving the picture with the button held asks the host once", async () => {
    const r = await dragging({ answers: { drag_out: true } });
    r.clock.t += 10;
    r.ctl.onMove(at(950, 300));
    expect(r.sent("drag_out").map((c) => c.args)).toEqual([{ id: PLAY }]);
    expect(r.ctl.dragOut.state).toBe("armed");
  });

  test("no drag out is asked when the view cannot drag out", async () => {
    const r = await dragging({ dragOut: false });
    expect(r.sent("drag_out")).toEqual([]);
  });

  test("a release outside before the native drag began cancels the drag out instead of releasing", async () => {
    const r = await dragging({ answers: { drag_out: true } });
    r.shell.calls.length = 0;
    r.ctl.onUp(at(900, 300));
    expect(r.shell.calls.map((c) => [c.cmd, c.args])).toEqual([["drag_out_cancel", { id: PLAY, release: true }]]);
  });

  test("a failing drag out counts as no: the release reaches the host", async () => {
    const r = await dragging({ fail: ["drag_out"] });
    expect(r.ctl.dragOut.state).toBe("none");
    r.shell.calls.length = 0;
    r.ctl.onUp(at(900, 300));
    expect(r.inputs()).toEqual([["input_button", { id: PLAY, button: 0, down: false }]]);
  });

  test("a native drag swallows the release; its end inside the picture moves there and releases after the end answered", async () => {
    const r = await dragging({ answers: { drag_out: true }, hold: ["drag_out_end"] });
    r.shell.fire("drag-out-started", { id: PLAY + 1 });
    expect(r.ctl.dragOut.state).toBe("armed");
    r.shell.fire("drag-out-started", { id: PLAY });
    expect(r.ctl.dragOut.state).toBe("native");
    r.shell.calls.length = 0;
    r.ctl.onUp(at(900, 300));
    expect(r.shell.calls).toEqual([]);
    r.shell.fire("drag-out-ended", { id: PLAY, x: 200, y: 450, dropped: false, seq: 3 });
    expect(r.shell.calls.map((c) => [c.cmd, c.args])).toEqual([["drag_out_end", { id: PLAY, seq: 3, dropped: false, release: false }]]);
    r.waiting.get("drag_out_end")![0].resolve(null);
    await settle();
    expect(r.shell.calls.slice(1).map((c) => [c.cmd, c.args])).toEqual([
      ["input_pointer", { id: PLAY, x: 0.25, y: 0.75 }],
      ["input_button", { id: PLAY, button: 0, down: false }],
    ]);
  });

  test("a drop outside ends with a release asked of the native side and nothing sent after", async () => {
    const r = await dragging({ answers: { drag_out: true } });
    r.shell.fire("drag-out-started", { id: PLAY });
    r.shell.calls.length = 0;
    r.shell.fire("drag-out-ended", { id: PLAY, x: 2000, y: 300, dropped: false, seq: 4 });
    await settle();
    expect(r.shell.calls.map((c) => [c.cmd, c.args])).toEqual([["drag_out_end", { id: PLAY, seq: 4, dropped: false, release: true }]]);
    // The late release of that drag is swallowed, one a second later is not.
    r.ctl.onUp(at(400, 300));
    r.ctl.onDown(at(400, 300));
    r.shell.calls.length = 0;
    r.clock.t += 1000;
    r.ctl.onUp(at(400, 300));
    expect(r.inputs()).toEqual([["input_button", { id: PLAY, button: 0, down: false }]]);
  });

  test.each([
    ["during the native drag leaves the button to the drag", true, [["confine_pointer", { on: false }]]],
    [
      "while the host is asked cancels the drag out",
      false,
      [
        ["drag_out_cancel", { id: PLAY, release: true }],
        ["confine_pointer", { on: false }],
      ],
    ],
  ])("focus loss %s", async (_name, native, want) => {
    const r = await dragging(native ? { answers: { drag_out: true } } : { hold: ["drag_out"] });
    if (native) r.shell.fire("drag-out-started", { id: PLAY });
    r.shell.calls.length = 0;
    window.dispatchEvent(new Event("blur"));
    expect(r.shell.calls.map((c) => [c.cmd, c.args])).toEqual(want);
  });

  test("drag-out events are ignored while the play id is unknown", async () => {
    const r = await controlling({ playId: -1 });
    r.shell.fire("drag-out-ended", { id: -1, x: 1, y: 1, dropped: false, seq: 1 });
    await settle();
    expect(r.sent("drag_out_end")).toEqual([]);
  });
});
