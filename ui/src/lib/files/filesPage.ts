// The files view's rules: who is in a session with this computer, which one
// is shown, and how a received file's line reads.

import type { OutgoingRow } from "../chrome/frame";
import { formatId } from "../home/target";
import { translate } from "../texts";

export const RECEIVED_REFRESH_MS = 30_000;

export type FilesPeer = {
  key: string;
  name: string;
  id: string;
  avatar: string | null;
  incoming: boolean;
  viewOnly: boolean;
  tabId: number | null;
  playId: number | null;
  sid: number | null;
  waiting: number;
};

export type IncomingPeer = { sid: number; peer: string; viewOnly?: boolean };
export type ReceivedFile = { name: string; bytes: number; ok: boolean; peer: string; time: number };

export type PeerSources = {
  outgoing: readonly OutgoingRow[];
  incoming: readonly IncomingPeer[];
  names: Readonly<Record<string, string>>;
  avatarOf?: (id: string) => string | null | undefined;
  // The peer's items not yet taken: host side by session id, viewer side by play id.
  waiting?: (host: boolean, id: number) => number;
};

const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 0);

// The outgoing sessions that are not KVMs, then the incoming ones.
export function filesPeers(src: PeerSources): FilesPeer[] {
  const out: FilesPeer[] = src.outgoing
    .filter((s) => !s.kvm)
    .map((s) => ({
      key: `c:${s.playId}`,
      name: s.name,
      id: formatId(s.id),
      avatar: src.avatarOf?.(s.id) ?? null,
      incoming: false,
      viewOnly: false,
      tabId: s.tabId,
      playId: s.playId,
      sid: null,
      waiting: count(src.waiting?.(false, s.playId)),
    }));
  const inc: FilesPeer[] = src.incoming.map((s) => ({
    key: `h:${s.sid}`,
    name: src.names[s.peer] || translate("home.remoteDevice"),
    id: formatId(s.peer),
    avatar: src.avatarOf?.(s.peer) ?? null,
    incoming: true,
    viewOnly: s.viewOnly === true,
    tabId: null,
    playId: null,
    sid: s.sid,
    waiting: s.viewOnly === true ? 0 : count(src.waiting?.(true, s.sid)),
  }));
  return [...out, ...inc];
}

// The remembered one while it is still there, else the first.
export function selectedPeer(peers: readonly FilesPeer[], remembered: string | null | undefined): FilesPeer | null {
  return peers.find((p) => p.key === remembered) ?? peers[0] ?? null;
}

export function receivedWhen(time: number, now: number): string {
  const s = Math.max(0, (now - time) / 1000);
  if (s < 60) return translate("filesPage.justNow");
  if (s < 3600) return translate("filesPage.minAgo", { n: Math.floor(s / 60) });
  const d = new Date(time);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function binarySize(bytes: number): string {
  let n = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  let u = 0;
  while (n >= 1024 && u < UNITS.length - 1) {
    n /= 1024;
    u++;
  }
  return u === 0 ? `${n} B` : `${n < 10 ? n.toFixed(1) : Math.round(n)} ${UNITS[u]}`;
}

// Who sent it: the outgoing session's name, the incoming side's name, else its id.
export function senderName(peer: string, src: Pick<PeerSources, "outgoing" | "names">): string {
  const out = src.outgoing.find((s) => s.id === peer || String(s.playId) === peer);
  return out?.name || src.names[peer] || formatId(peer);
}

export function receivedLine(file: ReceivedFile, src: Pick<PeerSources, "outgoing" | "names">, now: number): string {
  const size = file.ok ? binarySize(file.bytes) : translate("filesPage.receivedFailed");
  return [senderName(file.peer, src), size, receivedWhen(file.time, now)].join(" · ");
}
