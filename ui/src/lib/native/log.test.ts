import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ERROR_REPORTS_PER_DOCUMENT, errorText, installErrorReporting, resetErrorCount, uiLog } from "./log";
import { withShell, type Recorded } from "../testing/shell";

let calls: Recorded[];
let restore: () => void;
beforeEach(() => {
  resetErrorCount();
  ({ calls, restore } = withShell());
});
afterEach(() => restore());

const logged = () => calls.filter((c) => c.cmd === "ui_log").map((c) => c.args);

describe("uiLog", () => {
  test("the 21st error report never reaches ui_log while info still does", async () => {
    for (let i = 1; i <= ERROR_REPORTS_PER_DOCUMENT + 5; i++) await uiLog("error", `e${i}`);
    await uiLog("info", "still here");
    const sent = logged();
    expect(sent.filter((a) => a.level === "error").map((a) => a.msg)).toEqual(
      Array.from({ length: ERROR_REPORTS_PER_DOCUMENT }, (_, i) => `e${i + 1}`),
    );
    expect(sent.at(-1)).toEqual({ level: "info", msg: "still here" });
  });

  test("a failing command is swallowed", async () => {
    restore();
    ({ calls, restore } = withShell(() => Promise.reject("not available in this build")));
    await expect(uiLog("error", "x")).resolves.toBeUndefined();
    restore();
    ({ calls, restore } = withShell(() => {
      throw new Error("the bridge threw");
    }));
    await expect(uiLog("info", "y")).resolves.toBeUndefined();
  });

  test("outside the shell nothing is sent or counted", async () => {
    restore();
    for (let i = 0; i < 30; i++) await uiLog("error", "outside");
    ({ calls, restore } = withShell());
    await uiLog("error", "inside");
    expect(logged()).toEqual([{ level: "error", msg: "inside" }]);
  });
});

describe("errorText", () => {
  test.each([
    {
      what: "a stack that holds the message",
      value: Object.assign(new Error("disk full"), { stack: "Error: disk full\n    at a (x.js:1:2)\n    at b (x.js:3:4)\n    at c (x.js:5:6)\n    at d (x.js:7:8)\n    at e (x.js:9:9)" }),
      text: "Error: disk full | at a (x.js:1:2) | at b (x.js:3:4) | at c (x.js:5:6)",
    },
    {
      what: "a stack without the message",
      value: Object.assign(new TypeError("bad thing"), { stack: "at a (x.js:1:2)\nat b (x.js:3:4)" }),
      text: "TypeError: bad thing | at a (x.js:1:2) | at b (x.js:3:4)",
    },
    { what: "no stack at all", value: Object.assign(new RangeError("too far"), { stack: undefined }), text: "RangeError: too far" },
    { what: "a text", value: "plain words", text: "plain words" },
    { what: "a number", value: 42, text: "42" },
    { what: "null", value: null, text: "null" },
    { what: "an object whose text throws", value: { toString: () => { throw new Error("no"); } }, text: "[object Object]" },
  ])("$what", ({ value, text }) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("installErrorReporting", () => {
  test("uncaught errors and unhandled rejections go out, and stop once removed", async () => {
    const target = new EventTarget() as unknown as Window;
    const remove = installErrorReporting(target);
    const err = Object.assign(new Error("boom"), { stack: "Error: boom\n    at f (page.js:3:1)" });
    target.dispatchEvent(Object.assign(new Event("error"), { error: err, message: "Uncaught Error: boom", filename: "/app.js", lineno: 12 }));
    target.dispatchEvent(Object.assign(new Event("error"), { error: null, message: "Script error.", filename: "", lineno: 0 }));
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "no answer" }));
    await vi.waitFor(() => expect(logged()).toHaveLength(3));
    expect(logged().map((a) => a.msg)).toEqual([
      "uncaught: Error: boom | at f (page.js:3:1) (/app.js:12)",
      "uncaught: Script error. (:0)",
      "unhandled rejection: no answer",
    ]);
    expect(logged().every((a) => a.level === "error")).toBe(true);
    remove();
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "after" }));
    await Promise.resolve();
    expect(logged()).toHaveLength(3);
  });
});
