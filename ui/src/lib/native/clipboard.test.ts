import { afterEach, describe, expect, it, vi } from "vitest";
import { withShell } from "../testing/shell";

let restore: (() => void) | undefined;
afterEach(() => {
  restore?.();
  restore = undefined;
  vi.unstubAllGlobals();
});

async function load(shell?: Parameters<typeof withShell>[0]) {
  let calls: { cmd: string; args: Record<string, unknown> }[] = [];
  if (shell) {
    const s = withShell(shell);
    calls = s.calls;
    restore = s.restore;
  }
  vi.resetModules();
  return { mod: await import("./clipboard"), calls };
}

function stubClipboard(clip: Partial<Clipboard> | undefined) {
  vi.stubGlobal("navigator", { ...navigator, clipboard: clip, userAgent: navigator.userAgent });
}

// The copy command as the page would run it, with what it saw.
function stubCopyCommand(result: boolean | "throw") {
  const seen: { value: string; readOnly: boolean; top: string; opacity: string; selected: boolean }[] = [];
  const exec = vi.fn(() => {
    const area = document.querySelector("textarea")!;
    seen.push({
      value: area.value, readOnly: area.readOnly, top: area.style.top, opacity: area.style.opacity,
      selected: area.selectionStart === 0 && area.selectionEnd === area.value.length,
    });
    if (result === "throw") throw new Error("no copy here");
    return result;
  });
  (document as unknown as { execCommand: unknown }).execCommand = exec;
  return { exec, seen };
}

describe("copyText", () => {
  it("uses write_clipboard_text first in the shell", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    stubClipboard({ writeText });
    const { mod, calls } = await load(() => Promise.resolve(null));
    await expect(mod.copyText("hello")).resolves.toBe(true);
    expect(calls).toEqual([{ cmd: "write_clipboard_text", args: { text: "hello" } }]);
    expect(writeText).not.toHaveBeenCalled();
  });

  it("falls to the browser clipboard when the shell refuses", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    stubClipboard({ writeText });
    const { mod, calls } = await load(() => Promise.reject("not available in this build"));
    await expect(mod.copyText("hello")).resolves.toBe(true);
    expect(calls.map((c) => c.cmd)).toEqual(["write_clipboard_text"]);
    expect(writeText).toHaveBeenCalledWith("hello");
  });

  it.each([
    ["refused", { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) }],
    ["missing", undefined],
  ])("falls to the hidden text area when the browser clipboard is %s", async (_, clip) => {
    stubClipboard(clip as Partial<Clipboard> | undefined);
    const { exec, seen } = stubCopyCommand(true);
    const { mod } = await load();
    await expect(mod.copyText("line one\nline two")).resolves.toBe(true);
    expect(exec).toHaveBeenCalledWith("copy");
    expect(seen).toEqual([{ value: "line one\nline two", readOnly: true, top: "-1000px", opacity: "0", selected: true }]);
    expect(document.querySelector("textarea")).toBeNull();
  });

  it.each([
    [false, false],
    ["throw", false],
  ] as [boolean | "throw", boolean][])("gives the copy command's answer (%s → %s) and removes the area", async (result, want) => {
    stubClipboard(undefined);
    stubCopyCommand(result);
    const { mod } = await load();
    await expect(mod.copyText("x")).resolves.toBe(want);
    expect(document.querySelector("textarea")).toBeNull();
  });
});

describe("readClipboardText", () => {
  it.each([
    ["the shell's text", () => Promise.resolve("from shell"), "from browser", "from shell"],
    ["the shell's empty text", () => Promise.resolve(""), "from browser", ""],
    ["the browser's text when the shell refuses", () => Promise.reject("no"), "from browser", "from browser"],
  ])("gives %s", async (_, shell, browser, want) => {
    stubClipboard({ readText: () => Promise.resolve(browser) });
    const { mod } = await load(shell);
    await expect(mod.readClipboardText()).resolves.toBe(want);
  });

  it("gives the empty text when nothing can be read", async () => {
    stubClipboard({ readText: () => Promise.reject(new Error("denied")) });
    const { mod } = await load();
    await expect(mod.readClipboardText()).resolves.toBe("");
  });
});

describe("window helpers", () => {
  it("sends set_window_fullscreen and the window operations in the shell", async () => {
    const { mod, calls } = await load(() => Promise.resolve(null));
    await mod.setWindowFullscreen(true);
    await mod.windowControl("minimize");
    await mod.windowControl("maximize");
    await mod.windowControl("close");
    await mod.windowControl("anything");
    expect(calls).toEqual([
      { cmd: "set_window_fullscreen", args: { on: true } },
      { cmd: "plugin:window|minimize", args: {} },
      { cmd: "plugin:window|toggle_maximize", args: {} },
      { cmd: "plugin:window|close", args: {} },
      { cmd: "plugin:window|close", args: {} },
    ]);
  });

  it("swallows a refusal", async () => {
    const { mod } = await load(() => Promise.reject("no window"));
    await expect(mod.setWindowFullscreen(false)).resolves.toBeUndefined();
    await expect(mod.windowControl("minimize")).resolves.toBeUndefined();
  });

  it("does nothing outside the shell", async () => {
    const { mod } = await load();
    await expect(mod.setWindowFullscreen(true)).resolves.toBeUndefined();
    await expect(mod.windowControl("close")).resolves.toBeUndefined();
  });

  it.each([
    ["a value", () => Promise.resolve(5), { value: 5 }],
    ["a plain value", () => "x", { value: "x" }],
    ["a rejection", () => Promise.reject(new Error("x")), null],
    ["a throw", () => { throw new Error("x"); }, null],
  ])("tryValue of %s", async (_, fn, want) => {
    const { mod } = await load();
    await expect(mod.tryValue(fn as () => Promise<unknown>)).resolves.toEqual(want);
  });
});
