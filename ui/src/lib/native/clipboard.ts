// The clipboard and the current window, as every view uses them.

import { closeWindow, invoke, minimizeWindow, toggleMaximizeWindow } from "../shell/ipc";
import { isShell } from "./shell";

// Far above the top edge, so the fallback's text area never shows.
const HIDDEN_AREA_TOP_PX = -1000;

function copyWithTextArea(text: string): boolean {
  let area: HTMLTextAreaElement | undefined;
  try {
    area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.setAttribute("aria-hidden", "true");
    area.style.position = "fixed";
    area.style.top = `${HIDDEN_AREA_TOP_PX}px`;
    area.style.left = "0";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area?.remove();
  }
}

// True when the text reached the clipboard: the shell first, then the
// browser's clipboard, then the copy command on a hidden text area.
export async function copyText(text: string): Promise<boolean> {
  if (isShell) {
    try {
      await invoke("write_clipboard_text", { text });
      return true;
    } catch {
      // the browser's ways below
    }
  }
  try {
    if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // the text area below
  }
  return copyWithTextArea(text);
}

// The clipboard's text; the empty text when none can be read.
export async function readClipboardText(): Promise<string> {
  if (isShell) {
    try {
      const value = await invoke("read_clipboard_text");
      return typeof value === "string" ? value : "";
    } catch {
      // the browser's clipboard below
    }
  }
  try {
    if (typeof navigator !== "undefined" && navigator.clipboard?.readText) {
      return await navigator.clipboard.readText();
    }
  } catch {
    // nothing readable
  }
  return "";
}

// Window steering is fire-and-forget: a refusal changes nothing the page
// could act on.
export async function setWindowFullscreen(on: boolean): Promise<void> {
  if (!isShell) return;
  await invoke("set_window_fullscreen", { on }).catch(() => undefined);
}

// "minimize", "maximize" (toggles), anything else closes the window.
export async function windowControl(action: string): Promise<void> {
  if (!isShell) return;
  const op = action === "minimize" ? minimizeWindow : action === "maximize" ? toggleMaximizeWindow : closeWindow;
  await op().catch(() => undefined);
}

// {value} when `fn` succeeds, null when it fails; never rejects.
export async function tryValue<T>(fn: () => Promise<T> | T): Promise<{ value: T } | null> {
  try {
    return { value: await fn() };
  } catch {
    return null;
  }
}
