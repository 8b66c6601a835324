import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Splash } from "./splash";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function known() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe("the splash", () => {
  test("with caps known early: fades at 1.3 s and is gone 0.5 s later", async () => {
    const s = new Splash();
    const done = vi.fn();
    void s.done.then(done);
    void s.run(Promise.resolve());
    await vi.advanceTimersByTimeAsync(1299);
    expect(s.fading).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.fading).toBe(true);
    await vi.advanceTimersByTimeAsync(499);
    expect(s.gone).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.gone).toBe(true);
    expect(done).toHaveBeenCalledOnce();
  });

  test("caps known after 2 s: fades then", async () => {
    const caps = known();
    const s = new Splash();
    void s.run(caps.promise);
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.fading).toBe(false);
    caps.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.fading).toBe(true);
  });

  test("caps never known: fades at 5 s; a failed read counts as known", async () => {
    const s = new Splash();
    void s.run(new Promise(() => {}));
    await vi.advanceTimersByTimeAsync(4999);
    expect(s.fading).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.fading).toBe(true);
    const t = new Splash();
    void t.run(Promise.reject(new Error("no caps")));
    await vi.advanceTimersByTimeAsync(1300);
    expect(t.fading).toBe(true);
  });

  test("a pop-up hides it at once", async () => {
    const s = new Splash();
    s.hide();
    await s.done;
    expect(s.gone).toBe(true);
  });
});
