import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { afterFirstPaint, BOOT_FALLBACK_MS, bootWindow, type Frames } from "./boot";
import { windowRole } from "./role";
import { resetErrorCount } from "../native/log";
import { withShell, type Recorded } from "../testing/shell";

// Frames that come only when the test says so.
function manualFrames() {
  const queued: (() => void)[] = [];
  const frames: Frames = {
    requestFrame: (cb) => queued.push(cb),
    setTimer: (cb, ms) => setTimeout(cb, ms),
  };
  const frame = () => queued.splice(0).forEach((cb) => cb());
  return { frames, frame };
}

beforeEach(() => {
  vi.useFakeTimers();
  resetErrorCount();
});
afterEach(() => vi.useRealTimers());

describe("after the first paint", () => {
  test("two frames are enough, well before the fallback", async () => {
    const { frames, frame } = manualFrames();
    let done = false;
    void afterFirstPaint(frames).then(() => (done = true));
    frame();
    await Promise.resolve();
    expect(done).toBe(false);
    frame();
    await Promise.resolve();
    expect(done).toBe(true);
  });

  test("without frames (a hidden window) 150 ms are", async () => {
    const { frames } = manualFrames();
    let done = false;
    void afterFirstPaint(frames).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(BOOT_FALLBACK_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});

describe("the boot of a window", () => {
  let calls: Recorded[];
  let restore: () => void = () => {};
  afterEach(() => restore());

  const boot = async (globals: Parameters<typeof windowRole>[0], query = "") => {
    const { frames } = manualFrames();
    const done = bootWindow(windowRole(globals, query), frames);
    await vi.advanceTimersByTimeAsync(BOOT_FALLBACK_MS);
    await done;
  };

  test.each([
    { what: "the main window", globals: {}, query: "" },
    { what: "a files window", globals: { __FILES__: { id: 7, peer: "p" } }, query: "" },
    { what: "a detached session window", globals: {}, query: "?session=4" },
  ])("$what shows and focuses itself, then says so", async ({ globals, query }) => {
    ({ calls, restore } = withShell());
    await boot(globals, query);
    expect(calls).toEqual([
      { cmd: "plugin:window|show", args: {} },
      { cmd: "plugin:window|set_focus", args: {} },
      { cmd: "ui_log", args: { level: "info", msg: "boot: the page showed the window" } },
    ]);
  });

  test.each([
    { what: "the agent badge", globals: { __AGENT_BADGE__: "working" } },
    { what: "the annotation overlay", globals: { __ANNOT_OVERLAY__: true } },
  ])("$what is left to native code", async ({ globals }) => {
    ({ calls, restore } = withShell());
    await boot(globals);
    expect(calls).toEqual([]);
  });

  test("a refused show is logged as an error, and nothing is focused", async () => {
    ({ calls, restore } = withShell((cmd) => (cmd === "plugin:window|show" ? Promise.reject("no such window") : Promise.resolve(null))));
    await boot({});
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:window|show", "ui_log"]);
    expect(calls[1].args).toEqual({ level: "error", msg: "boot: show failed: no such window" });
  });

  test("outside the shell the page does nothing", async () => {
    await expect(boot({})).resolves.toBeUndefined();
  });
});
