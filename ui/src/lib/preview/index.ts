// Answers to commands when the page runs outside the shell, from a
// simulation held in the document's memory. Loaded only there: the shell
// never imports this folder.

import { accountCommands } from "./account";
import { GUEST_REFUSED, generalCommands } from "./general";
import { createState, fail, type PreviewState } from "./state";

let state: PreviewState | null = null;

const currentSearch = () => (typeof location === "undefined" ? "" : location.search);

// A fresh simulation, as a reload would give; the tests use it.
export function resetPreview(search: string = currentSearch(), now?: () => number): PreviewState {
  state = createState(search, now);
  return state;
}

export function previewState(): PreviewState {
  return state ?? resetPreview();
}

export async function previewCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const s = previewState();
  const own = Object.prototype.hasOwnProperty;
  if (s.account.guest && (name === "connect" || name === "start_remote_play")) fail(null, GUEST_REFUSED);
  const handler = own.call(generalCommands, name) ? generalCommands[name] : own.call(accountCommands, name) ? accountCommands[name] : null;
  if (!handler) throw `unknown command: ${name}`;
  return await handler(s, args ?? {});
}
