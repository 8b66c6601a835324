// The one play id whose view holds the native keyboard capture, for the whole
// page. Several session views may be mounted (hidden tabs, split panes); only
// the one whose id is here may stop the capture, so a view going away never
// takes the keyboard from the view that holds it now.

import { nativeApi } from "../native/commands";

const NONE = -1;
let captured = NONE;

const ignore = () => undefined;

export function capturedPlayId(): number {
  return captured;
}

// Taken before the start is sent, so that a view that loses the keyboard
// while the start is under way sees at once that it no longer holds it.
// `then` runs when the start answers and this id still holds the capture.
export function takeCapture(id: number, then?: () => void): void {
  captured = id;
  nativeApi.kbdCaptureStart(id, true).then(
    () => {
      if (captured === id) then?.();
    },
    ignore,
  );
}

// Stops the capture only while `id` still holds it; true when it did.
export function releaseCapture(id: number): boolean {
  if (id < 0 || captured !== id) return false;
  captured = NONE;
  nativeApi.kbdCaptureStop(id).then(ignore, ignore);
  return true;
}

// For tests: forget whoever holds the capture, sending nothing.
export function resetCapture(): void {
  captured = NONE;
}
