// This machine's list and the account's copy made one, the same way on
// every machine, so they settle on one book.

import {
  activityOf,
  isTombstone,
  maxOpt,
  maxTime,
  pruneTombstones,
  readRecord,
  tombstone,
  trimRecent,
  type PeerRecord,
} from "./record";

// A connection time survives only when newer than the user's clearing of it.
const unlessCleared = (t: number | null, cleared: number | undefined) =>
  t === null || cleared === undefined || t > cleared ? t : null;

function mergeOne(local: PeerRecord, remote: PeerRecord): PeerRecord {
  if (isTombstone(local) || isTombstone(remote)) {
    const removed = Math.max(local.removed ?? -Infinity, remote.removed ?? -Infinity);
    const living = [local, remote].filter((r) => !isTombstone(r));
    const newest = living.sort((a, b) => activityOf(b) - activityOf(a))[0];
    if (newest && activityOf(newest) > removed) {
      const kept = { ...newest };
      delete kept.removed;
      if (local.avatar !== undefined && !isTombstone(local)) kept.avatar = local.avatar;
      else delete kept.avatar;
      return kept;
    }
    return tombstone(local.id, removed);
  }
  const remoteWins = (remote.lastConnected ?? -Infinity) > (local.lastConnected ?? -Infinity);
  const [winner, loser] = remoteWins ? [remote, local] : [local, remote];
  const out: PeerRecord = { ...loser, ...winner };
  out.fav = local.fav || remote.fav;
  out.saved = local.saved || remote.saved;
  const lastCleared = maxOpt(local.lastCleared, remote.lastCleared);
  const gameCleared = maxOpt(local.gameCleared, remote.gameCleared);
  const added = maxOpt(local.added, remote.added);
  if (lastCleared !== undefined) out.lastCleared = lastCleared;
  if (gameCleared !== undefined) out.gameCleared = gameCleared;
  if (added !== undefined) out.added = added;
  out.lastConnected = unlessCleared(winner.lastConnected, lastCleared);
  out.gameConnected = unlessCleared(maxTime(local.gameConnected, remote.gameConnected), gameCleared);
  if (local.avatar !== undefined) out.avatar = local.avatar;
  else delete out.avatar;
  return out;
}

// `remote` is whatever the account holds: records without an id are skipped,
// missing fields take their defaults, avatars are never taken from it.
export function mergeBooks(local: readonly PeerRecord[], remote: unknown, now: number): PeerRecord[] {
  const out = local.map((r) => ({ ...r }));
  const index = new Map(out.map((r, i) => [r.id, i]));
  for (const raw of Array.isArray(remote) ? remote : []) {
    const rec = readRecord(raw);
    if (!rec) continue;
    delete rec.avatar;
    const at = index.get(rec.id);
    if (at === undefined) {
      index.set(rec.id, out.length);
      out.push(rec);
    } else {
      out[at] = mergeOne(out[at], rec);
    }
  }
  return pruneTombstones(trimRecent(trimRecent(out, "lastConnected"), "gameConnected"), now);
}
