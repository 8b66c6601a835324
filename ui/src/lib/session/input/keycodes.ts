// A key's physical code name to the Linux input event code the host injects
// (the host adds 8 for the X key code). Keys not listed here are not sent.

const LETTERS_ROW_Q = "QWERTYUIOP";
const LETTERS_ROW_A = "ASDFGHJKL";
const LETTERS_ROW_Z = "ZXCVBNM";

function buildTable(): Map<string, number> {
  const t = new Map<string, number>();
  t.set("Escape", 1);
  for (let d = 1; d <= 9; d++) t.set(`Digit${d}`, 1 + d);
  t.set("Digit0", 11);
  t.set("Minus", 12);
  t.set("Equal", 13);
  t.set("Backspace", 14);
  t.set("Tab", 15);
  [...LETTERS_ROW_Q].forEach((c, i) => t.set(`Key${c}`, 16 + i));
  t.set("BracketLeft", 26);
  t.set("BracketRight", 27);
  t.set("Enter", 28);
  t.set("ControlLeft", 29);
  [...LETTERS_ROW_A].forEach((c, i) => t.set(`Key${c}`, 30 + i));
  t.set("Semicolon", 39);
  t.set("Quote", 40);
  t.set("Backquote", 41);
  t.set("ShiftLeft", 42);
  t.set("Backslash", 43);
  [...LETTERS_ROW_Z].forEach((c, i) => t.set(`Key${c}`, 44 + i));
  t.set("Comma", 51);
  t.set("Period", 52);
  t.set("Slash", 53);
  t.set("ShiftRight", 54);
  t.set("NumpadMultiply", 55);
  t.set("AltLeft", 56);
  t.set("Space", 57);
  t.set("CapsLock", 58);
  for (let f = 1; f <= 10; f++) t.set(`F${f}`, 58 + f);
  t.set("NumLock", 69);
  t.set("ScrollLock", 70);
  t.set("Numpad7", 71);
  t.set("Numpad8", 72);
  t.set("Numpad9", 73);
  t.set("NumpadSubtract", 74);
  t.set("Numpad4", 75);
  t.set("Numpad5", 76);
  t.set("Numpad6", 77);
  t.set("NumpadAdd", 78);
  t.set("Numpad1", 79);
  t.set("Numpad2", 80);
  t.set("Numpad3", 81);
  t.set("Numpad0", 82);
  t.set("NumpadDecimal", 83);
  t.set("F11", 87);
  t.set("F12", 88);
  t.set("NumpadEnter", 96);
  t.set("ControlRight", 97);
  t.set("NumpadDivide", 98);
  t.set("AltRight", 100);
  t.set("Home", 102);
  t.set("ArrowUp", 103);
  t.set("PageUp", 104);
  t.set("ArrowLeft", 105);
  t.set("ArrowRight", 106);
  t.set("End", 107);
  t.set("ArrowDown", 108);
  t.set("PageDown", 109);
  t.set("Insert", 110);
  t.set("Delete", 111);
  t.set("MetaLeft", 125);
  t.set("MetaRight", 126);
  t.set("ContextMenu", 127);
  return t;
}

const TABLE: ReadonlyMap<string, number> = buildTable();

// Every code name this map covers, in the table's order.
export const COVERED_CODES: readonly string[] = [...TABLE.keys()];

// 0 for any key this map does not cover.
export function linuxKeyCode(code: string): number {
  return TABLE.get(code) ?? 0;
}
