// What a session's terminal button calls: opens the session's terminal window
// and keeps, per session, the text of the last failure for the button to show.

import { writable, type Readable } from "svelte/store";
import { nativeApi } from "../native/commands";
import { failText } from "./panel";

const failures = writable<Record<number, string>>({});
export const terminalWindowErrors: Readable<Record<number, string>> = { subscribe: failures.subscribe };

// True once the window is open; false with the failure kept for `playId`.
export async function openTerminalWindow(playId: number, peer: string): Promise<boolean> {
  failures.update((f) => {
    const { [playId]: _gone, ...rest } = f;
    return rest;
  });
  try {
    await nativeApi.openTerminalWindow(playId, peer);
    return true;
  } catch (err) {
    failures.update((f) => ({ ...f, [playId]: failText(err) }));
    return false;
  }
}
