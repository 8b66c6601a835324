// The boot of every window: windows are created hidden so that nothing
// half-drawn shows; once the page has drawn (two animation frames, or 150 ms
// where frames do not come, as in a hidden window) the window shows and
// focuses itself. The agent badge and the annotation overlay are shown by
// native code. Native code's safety net shows a window whose page never did.

import { errorText, uiLog } from "../native/log";
import { focusWindow, insideShell, showWindow } from "../shell/ipc";
import type { WindowRole } from "./role";

export const BOOT_FALLBACK_MS = 150;

export type Frames = {
  requestFrame: (cb: () => void) => unknown;
  setTimer: (cb: () => void, ms: number) => unknown;
};

const browserFrames: Frames = {
  requestFrame: (cb) => requestAnimationFrame(() => cb()),
  setTimer: (cb, ms) => setTimeout(cb, ms),
};

export function afterFirstPaint(frames: Frames = browserFrames): Promise<void> {
  return new Promise((resolve) => {
    frames.requestFrame(() => frames.requestFrame(resolve));
    frames.setTimer(resolve, BOOT_FALLBACK_MS);
  });
}

export function showsItself(role: WindowRole): boolean {
  return role.badge === null && role.annot !== "overlay" && role.annot !== "overlayPreview";
}

// Resolves once the window was shown (or was not to be); never rejects.
export async function bootWindow(role: WindowRole, frames: Frames = browserFrames): Promise<void> {
  await afterFirstPaint(frames);
  if (!insideShell() || !showsItself(role)) return;
  try {
    await showWindow();
    await focusWindow();
    await uiLog("info", "boot: the page showed the window");
  } catch (e) {
    await uiLog("error", "boot: show failed: " + errorText(e));
  }
}
