// What of the book goes to the account: saved devices, devices with a
// connection time and tombstones, never a device's own avatar. The text is
// canonical so that equal books give equal text on every machine.

import { MEMBER_ORDER, isTombstone, readRecord, type PeerRecord } from "./record";

export function syncRecords(records: readonly PeerRecord[]): PeerRecord[] {
  const out: PeerRecord[] = [];
  for (const r of records) {
    if (!(r.saved || r.lastConnected !== null || r.gameConnected !== null || isTombstone(r))) continue;
    const ordered: Record<string, unknown> = {};
    for (const k of MEMBER_ORDER) {
      if (k === "avatar" || r[k] === undefined) continue;
      ordered[k] = r[k];
    }
    out.push(ordered as PeerRecord);
  }
  return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function canonicalJson(records: readonly PeerRecord[]): string {
  return JSON.stringify(syncRecords(records));
}

// The canonical text of a list as the account holds it (read as the book would).
export function canonicalOfRemote(remote: unknown): string {
  const recs = (Array.isArray(remote) ? remote : []).map(readRecord).filter((r): r is PeerRecord => r !== null);
  return canonicalJson(recs);
}
