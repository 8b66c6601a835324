// What each host said about itself, by play id, heard from the page's start:
// a host names itself as the session opens, before its tab leaves the
// connecting screen and its session view exists to hear it.

import { events } from "../native/events";
import { usableAvatar } from "../devices/record";

export type PeerIdentity = { name: string; avatar: string };

// Sessions of one page are few; the oldest are forgotten past this.
const KEEP = 32;
const known = new Map<string, PeerIdentity>();

function note(peer: unknown, change: Partial<PeerIdentity>): void {
  const key = String(peer);
  const was = known.get(key) ?? { name: "", avatar: "" };
  known.delete(key);
  known.set(key, { ...was, ...change });
  while (known.size > KEEP) known.delete(known.keys().next().value as string);
}

void events.peerName((p: { peer?: unknown; name?: unknown } | null) => {
  if (!p || typeof p.name !== "string" || p.name.trim() === "") return;
  note(p.peer, { name: p.name.trim() });
});
void events.peerAvatar((p: { peer?: unknown; dataUrl?: unknown } | null) => {
  if (p && usableAvatar(p.dataUrl)) note(p.peer, { avatar: p.dataUrl });
});

// Viewer-side peers are play ids written as text.
export function peerIdentity(playId: number): PeerIdentity | null {
  return playId >= 0 ? (known.get(String(playId)) ?? null) : null;
}
