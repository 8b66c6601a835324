import { existsSync, readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { COVERED_CODES, linuxKeyCode } from "./keycodes";

const HEADER = "/usr/include/linux/input-event-codes.h";

// Page code name ↔ the kernel's name for the same key.
const PAIRS: [string, string][] = [
  ["Escape", "KEY_ESC"],
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9, 0].map((d): [string, string] => [`Digit${d}`, `KEY_${d}`]),
  ["Minus", "KEY_MINUS"],
  ["Equal", "KEY_EQUAL"],
  ["Backspace", "KEY_BACKSPACE"],
  ["Tab", "KEY_TAB"],
  ...[..."ABCDEFGHIJKLMNOPQRSTUVWXYZ"].map((c): [string, string] => [`Key${c}`, `KEY_${c}`]),
  ["BracketLeft", "KEY_LEFTBRACE"],
  ["BracketRight", "KEY_RIGHTBRACE"],
  ["Enter", "KEY_ENTER"],
  ["ControlLeft", "KEY_LEFTCTRL"],
  ["Semicolon", "KEY_SEMICOLON"],
  ["Quote", "KEY_APOSTROPHE"],
  ["Backquote", "KEY_GRAVE"],
  ["ShiftLeft", "KEY_LEFTSHIFT"],
  ["Backslash", "KEY_BACKSLASH"],
  ["Comma", "KEY_COMMA"],
  ["Period", "KEY_DOT"],
  ["Slash", "KEY_SLASH"],
  ["ShiftRight", "KEY_RIGHTSHIFT"],
  ["NumpadMultiply", "KEY_KPASTERISK"],
  ["AltLeft", "KEY_LEFTALT"],
  ["Space", "KEY_SPACE"],
  ["CapsLock", "KEY_CAPSLOCK"],
  ...Array.from({ length: 12 }, (_, i): [string, string] => [`F${i + 1}`, `KEY_F${i + 1}`]),
  ["NumLock", "KEY_NUMLOCK"],
  ["ScrollLock", "KEY_SCROLLLOCK"],
  ...[0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((d): [string, string] => [`Numpad${d}`, `KEY_KP${d}`]),
  ["NumpadSubtract", "KEY_KPMINUS"],
  ["NumpadAdd", "KEY_KPPLUS"],
  ["NumpadDecimal", "KEY_KPDOT"],
  ["NumpadEnter", "KEY_KPENTER"],
  ["ControlRight", "KEY_RIGHTCTRL"],
  ["NumpadDivide", "KEY_KPSLASH"],
  ["AltRight", "KEY_RIGHTALT"],
  ["Home", "KEY_HOME"],
  ["ArrowUp", "KEY_UP"],
  ["PageUp", "KEY_PAGEUP"],
  ["ArrowLeft", "KEY_LEFT"],
  ["ArrowRight", "KEY_RIGHT"],
  ["End", "KEY_END"],
  ["ArrowDown", "KEY_DOWN"],
  ["PageDown", "KEY_PAGEDOWN"],
  ["Insert", "KEY_INSERT"],
  ["Delete", "KEY_DELETE"],
  ["MetaLeft", "KEY_LEFTMETA"],
  ["MetaRight", "KEY_RIGHTMETA"],
  ["ContextMenu", "KEY_COMPOSE"],
];

function kernelCodes(text: string): Map<string, number> {
  const out = new Map<string, number>();
  for (const m of text.matchAll(/^#define\s+(KEY_\w+)\s+(0x[0-9a-fA-F]+|\d+)\b/gm)) {
    out.set(m[1], Number(m[2]));
  }
  return out;
}

describe("key codes", () => {
  test.skipIf(!existsSync(HEADER))(`every covered key matches its constant in ${HEADER} (skipped when the kernel header is not installed)`, () => {
    const kernel = kernelCodes(readFileSync(HEADER, "utf8"));
    for (const [code, name] of PAIRS) {
      expect(kernel.has(name), name).toBe(true);
      expect({ code, value: linuxKeyCode(code) }).toEqual({ code, value: kernel.get(name) });
    }
  });

  test("the table covers exactly the listed keys", () => {
    expect([...COVERED_CODES].sort()).toEqual(PAIRS.map(([c]) => c).sort());
    expect(new Set(COVERED_CODES.map(linuxKeyCode)).size).toBe(COVERED_CODES.length);
  });

  test.each(["IntlBackslash", "F13", "Fn", "IntlRo", "NumpadEqual", "", "keya", "KEYA", "Unidentified"])(
    "%j is not covered and maps to 0",
    (code) => {
      expect(linuxKeyCode(code)).toBe(0);
    },
  );

  test("inherited object names are not keys", () => {
    expect(linuxKeyCode("constructor")).toBe(0);
    expect(linuxKeyCode("__proto__")).toBe(0);
  });
});
