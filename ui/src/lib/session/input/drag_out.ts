// The primary-button drag that leaves the video: whether to ask the host for a
// drag out, whether the native side took it over, and which release the page
// must keep from the host afterwards.

import type { Point } from "../geometry";

export type DragOutPhase = "idle" | "asking" | "armed" | "native" | "none";

// What the page sends when a native drag ended without a drop: the pointer to
// where the drag ended, then the primary button up, so that the host's drag ends.
export type DragOutStep = { kind: "move"; x: number; y: number } | { kind: "up" };

export type ReleaseResult = "swallow" | "cancel" | "nothing";
export type BlurResult = "defer" | "cancel" | "nothing";
export type EndedResult = DragOutStep[] | "cancel";

// The operating system delivers the release of a finished drag late, or not
// at all; the first release within this time after the drag ended is its own.
export const DRAG_OUT_SUPPRESS_MS = 1000;

export class DragOutState {
  state: DragOutPhase = "idle";
  releaseSwallowed = false;
  suppressUntil = 0;

  press(): void {
    this.state = "idle";
    this.releaseSwallowed = false;
    this.suppressUntil = 0;
  }

  shouldAsk(primaryHeld: boolean, outside: boolean, possible: boolean): boolean {
    if (this.state !== "idle" || !primaryHeld || !outside || !possible) return false;
    this.state = "asking";
    return true;
  }

  answer(ok: boolean): void {
    if (this.state !== "asking") return;
    this.state = ok ? "armed" : "none";
  }

  started(): void {
    if (this.state === "asking" || this.state === "armed") this.state = "native";
  }

  release(outside: boolean, now: number): ReleaseResult {
    const was = this.state;
    this.state = "idle";
    if (was === "native") {
      this.releaseSwallowed = true;
      return "swallow";
    }
    if (now < this.suppressUntil) {
      this.suppressUntil = 0;
      return "swallow";
    }
    if ((was === "asking" || was === "armed") && outside) return "cancel";
    return "nothing";
  }

  blur(): BlurResult {
    if (this.state === "native") return "defer";
    if (this.state === "asking" || this.state === "armed") {
      this.state = "idle";
      return "cancel";
    }
    return "nothing";
  }

  ended(dropped: boolean, point: Point | null, now: number): EndedResult {
    this.state = "idle";
    this.suppressUntil = this.releaseSwallowed ? 0 : now + DRAG_OUT_SUPPRESS_MS;
    this.releaseSwallowed = false;
    if (!dropped && point) return [{ kind: "move", x: point.x, y: point.y }, { kind: "up" }];
    return "cancel";
  }
}
