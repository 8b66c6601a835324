import { describe, expect, test } from "vitest";
import { DRAG_OUT_SUPPRESS_MS, DragOutState, type DragOutPhase } from "./drag_out";

function inPhase(phase: DragOutPhase): DragOutState {
  const s = new DragOutState();
  if (phase === "idle") return s;
  expect(s.shouldAsk(true, true, true)).toBe(true);
  if (phase === "armed") s.answer(true);
  if (phase === "none") s.answer(false);
  if (phase === "native") s.started();
  expect(s.state).toBe(phase);
  return s;
}

const P = { x: 0.25, y: 0.75 };
type Step = [string, (s: DragOutState) => unknown];
const STEPS: Record<string, Step> = {
  press: ["press", (s) => s.press()],
  ask: ["shouldAsk(all true)", (s) => s.shouldAsk(true, true, true)],
  askInside: ["shouldAsk(inside)", (s) => s.shouldAsk(true, false, true)],
  askNoButton: ["shouldAsk(no primary)", (s) => s.shouldAsk(false, true, true)],
  askImpossible: ["shouldAsk(not possible)", (s) => s.shouldAsk(true, true, false)],
  yes: ["answer(true)", (s) => s.answer(true)],
  no: ["answer(false)", (s) => s.answer(false)],
  started: ["started", (s) => s.started()],
  upOutside: ["release(outside)", (s) => s.release(true, 0)],
  upInside: ["release(inside)", (s) => s.release(false, 0)],
  blur: ["blur", (s) => s.blur()],
  endedKept: ["ended(not dropped, point)", (s) => s.ended(false, P, 0)],
  endedDropped: ["ended(dropped)", (s) => s.ended(true, P, 0)],
  endedNoPoint: ["ended(not dropped, no point)", (s) => s.ended(false, null, 0)],
};
const LIST = [{ kind: "move", x: 0.25, y: 0.75 }, { kind: "up" }];

// from, step, result, state after
const TABLE: [DragOutPhase, keyof typeof STEPS, unknown, DragOutPhase][] = [
  ["idle", "press", undefined, "idle"],
  ["asking", "press", undefined, "idle"],
  ["armed", "press", undefined, "idle"],
  ["native", "press", undefined, "idle"],
  ["none", "press", undefined, "idle"],

  ["idle", "ask", true, "asking"],
  ["idle", "askInside", false, "idle"],
  ["idle", "askNoButton", false, "idle"],
  ["idle", "askImpossible", false, "idle"],
  ["asking", "ask", false, "asking"],
  ["armed", "ask", false, "armed"],
  ["native", "ask", false, "native"],
  ["none", "ask", false, "none"],

  ["idle", "yes", undefined, "idle"],
  ["asking", "yes", undefined, "armed"],
  ["asking", "no", undefined, "none"],
  ["armed", "no", undefined, "armed"],
  ["native", "no", undefined, "native"],
  ["none", "yes", undefined, "none"],

  ["idle", "started", undefined, "idle"],
  ["asking", "started", undefined, "native"],
  ["armed", "started", undefined, "native"],
  ["native", "started", undefined, "native"],
  ["none", "started", undefined, "none"],

  ["idle", "upOutside", "nothing", "idle"],
  ["idle", "upInside", "nothing", "idle"],
  ["asking", "upOutside", "cancel", "idle"],
  ["asking", "upInside", "nothing", "idle"],
  ["armed", "upOutside", "cancel", "idle"],
  ["armed", "upInside", "nothing", "idle"],
  ["native", "upOutside", "swallow", "idle"],
  ["native", "upInside", "swallow", "idle"],
  ["none", "upOutside", "nothing", "idle"],
  ["none", "upInside", "nothing", "idle"],

  ["idle", "blur", "nothing", "idle"],
  ["asking", "blur", "cancel", "idle"],
  ["armed", "blur", "cancel", "idle"],
  ["native", "blur", "defer", "native"],
  ["none", "blur", "nothing", "none"],

  ["idle", "endedKept", LIST, "idle"],
  ["asking", "endedKept", LIST, "idle"],
  ["armed", "endedKept", LIST, "idle"],
  ["native", "endedKept", LIST, "idle"],
  ["none", "endedKept", LIST, "idle"],
  ["native", "endedDropped", "cancel", "idle"],
  ["native", "endedNoPoint", "cancel", "idle"],
  ["idle", "endedDropped", "cancel", "idle"],
];

describe("DragOutState", () => {
  test.each(TABLE.map(([from, step, result, to]) => [from, STEPS[step][0], result, to, step] as const))(
    "%s + %s gives %j and goes to %s",
    (from, _label, result, to, step) => {
      const s = inPhase(from);
      expect(STEPS[step][1](s)).toEqual(result);
      expect(s.state).toBe(to);
    },
  );

  test("the first release within the suppression time after a drag out is swallowed, the next one is not", () => {
    const s = inPhase("native");
    s.ended(false, P, 5000);
    expect(s.suppressUntil).toBe(5000 + DRAG_OUT_SUPPRESS_MS);
    expect(s.release(false, 5999)).toBe("swallow");
    expect(s.release(false, 6000 - 500)).toBe("nothing");
  });

  test.each([
    [5999, "swallow"],
    [6000, "nothing"],
    [7000, "nothing"],
  ])("a release at %d ms after an end at 5000 ms gives %s", (at, want) => {
    const s = inPhase("native");
    s.ended(true, null, 5000);
    expect(s.release(true, at)).toBe(want);
  });

  test("a release swallowed during the native drag leaves no suppression for the end", () => {
    const s = inPhase("native");
    expect(s.release(true, 100)).toBe("swallow");
    expect(s.releaseSwallowed).toBe(true);
    s.ended(false, P, 200);
    expect(s.suppressUntil).toBe(0);
    expect(s.releaseSwallowed).toBe(false);
    // The next drag's release reaches the host.
    s.press();
    expect(s.release(false, 300)).toBe("nothing");
  });

  test("a press clears a suppression and the swallowed mark", () => {
    const s = inPhase("native");
    s.release(true, 0);
    s.press();
    expect(s.releaseSwallowed).toBe(false);
    s.ended(false, P, 1000);
    s.press();
    expect(s.suppressUntil).toBe(0);
    expect(s.release(false, 1001)).toBe("nothing");
  });

  test("blur during the native drag defers and the drag still ends by its own event", () => {
    const s = inPhase("native");
    expect(s.blur()).toBe("defer");
    expect(s.ended(false, P, 10)).toEqual(LIST);
    expect(s.state).toBe("idle");
  });
});
