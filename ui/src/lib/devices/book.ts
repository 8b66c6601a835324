// The page's list of known devices, kept in local storage. Every view reads
// and writes this one list; the account sync merges other machines' copies in.

import { STORAGE_NAMES } from "../stores/settings";
import { readStored, writeStored } from "../stores/storage";
import { displayId, isRealName, normalizeId } from "./ids";
import { mergeBooks } from "./merge";
import {
  PLAIN_LIMIT,
  isPlain,
  isTombstone,
  maxOpt,
  maxTime,
  parseStoredList,
  tombstone,
  trimRecent,
  usableAvatar,
  type PeerCategory,
  type PeerRecord,
} from "./record";

export const PEERS_STORAGE_NAME = STORAGE_NAMES.peers;

export type ConnectionMode = "remote" | "game";
export type BookEdit = { name?: string; image?: string; newId?: string };

export type DeviceBookOptions = { now?: () => number; storageName?: string };

export class DeviceBook {
  private records: PeerRecord[];
  private readonly now: () => number;
  private readonly storageName: string;
  // Told of the user's changes (the account sync pushes them).
  private readonly changeListeners = new Set<() => void>();
  // Told of every change, merges included (the views redraw).
  private readonly viewers = new Set<() => void>();

  constructor(opts: DeviceBookOptions = {}) {
    this.now = opts.now ?? (() => Date.now());
    this.storageName = opts.storageName ?? PEERS_STORAGE_NAME;
    this.records = parseStoredList(readStored(this.storageName));
  }

  // Another window wrote the list: read it again.
  reload(): void {
    this.records = parseStoredList(readStored(this.storageName));
    this.tellViewers();
  }

  find(id: string): PeerRecord | undefined {
    const n = normalizeId(id);
    const r = this.records.find((x) => x.id === n);
    return r ? { ...r } : undefined;
  }

  all(): PeerRecord[] {
    return this.records.map((r) => ({ ...r }));
  }

  saved(): PeerRecord[] {
    return this.records.filter((r) => r.saved && !isTombstone(r)).map((r) => ({ ...r }));
  }

  recent(n?: number): PeerRecord[] {
    const list = this.records
      .filter((r) => r.lastConnected !== null && !isTombstone(r))
      .sort((a, b) => (b.lastConnected as number) - (a.lastConnected as number))
      .map((r) => ({ ...r }));
    return n === undefined ? list : list.slice(0, Math.max(0, n));
  }

  isSaved(id: string): boolean {
    const r = this.find(id);
    return r !== undefined && r.saved && !isTombstone(r);
  }

  avatarOf(id: string): string | null {
    return this.find(id)?.avatar ?? null;
  }

  recordConnection(id: string, name?: string, cat: PeerCategory = "pc", mode: ConnectionMode = "remote"): void {
    const n = normalizeId(id);
    if (n === "") return;
    const field = mode === "game" ? "gameConnected" : "lastConnected";
    const given = (name ?? "").trim();
    const at = this.indexOf(n);
    if (at < 0) {
      this.records.push({
        id: n,
        name: given || displayId(n),
        cat,
        fav: false,
        saved: false,
        lastConnected: null,
        gameConnected: null,
        [field]: this.now(),
      });
    } else {
      const r = { ...this.records[at] };
      if (isTombstone(r)) {
        delete r.removed;
        r.cat = cat;
      }
      r[field] = this.now();
      if (given !== "" && !isRealName(r.name, n)) r.name = given;
      else if (r.name === "") r.name = displayId(n);
      this.records[at] = r;
    }
    this.records = trimRecent(this.records, field);
    this.commit();
  }

  clearRecent(id: string): void {
    const at = this.indexOf(normalizeId(id));
    if (at < 0) return;
    const r = { ...this.records[at], lastConnected: null };
    this.records[at] = !r.saved && r.gameConnected === null ? tombstone(r.id, this.now()) : { ...r, lastCleared: this.now() };
    this.commit();
  }

  save(name: string | undefined, id: string, cat: PeerCategory = "pc", image?: string): void {
    const n = normalizeId(id);
    if (n === "") return;
    const given = (name ?? "").trim();
    const at = this.indexOf(n);
    if (at < 0) {
      const r: PeerRecord = {
        id: n,
        name: given || displayId(n),
        cat,
        fav: false,
        saved: true,
        lastConnected: null,
        gameConnected: null,
        added: this.now(),
      };
      if (image) r.image = image;
      this.records.push(r);
    } else {
      const r = { ...this.records[at], saved: true, added: this.now() };
      if (isTombstone(r)) {
        delete r.removed;
        r.cat = cat;
      }
      r.name = given || r.name || displayId(n);
      if (image) r.image = image;
      this.records[at] = r;
    }
    this.commit();
  }

  edit(id: string, change: BookEdit): void {
    const old = this.indexOf(normalizeId(id));
    if (old < 0) return;
    const r = { ...this.records[old] };
    const name = (change.name ?? "").trim();
    if (name !== "") r.name = name;
    if (typeof change.image === "string") {
      if (change.image === "") delete r.image;
      else r.image = change.image;
    }
    const newId = change.newId === undefined ? "" : normalizeId(change.newId);
    if (newId === "" || newId === r.id) {
      this.records[old] = r;
      this.commit();
      return;
    }
    const other = this.indexOf(newId);
    if (other < 0) {
      this.records[old] = { ...r, id: newId };
      this.commit();
      return;
    }
    const o = { ...this.records[other] };
    // The user just named this id: it is a living device again.
    delete o.removed;
    o.saved = o.saved || r.saved;
    o.fav = o.fav || r.fav;
    const added = maxOpt(o.added, r.added);
    if (added !== undefined) o.added = added;
    if (!isRealName(o.name, o.id) && isRealName(r.name, r.id)) o.name = r.name;
    if (o.name === "") o.name = displayId(o.id);
    if (o.image === undefined && r.image !== undefined) o.image = r.image;
    o.lastConnected = maxTime(o.lastConnected, r.lastConnected);
    o.gameConnected = maxTime(o.gameConnected, r.gameConnected);
    this.records[other] = o;
    this.records.splice(old, 1);
    this.commit();
  }

  remove(id: string): void {
    const at = this.indexOf(normalizeId(id));
    if (at < 0) return;
    this.records[at] = tombstone(this.records[at].id, this.now());
    this.commit();
  }

  toggleFav(id: string): void {
    const at = this.indexOf(normalizeId(id));
    if (at < 0 || isTombstone(this.records[at])) return;
    this.records[at] = { ...this.records[at], fav: !this.records[at].fav };
    this.commit();
  }

  noteSeen(id: string, seen: { name?: string; avatar?: string } = {}): void {
    const n = normalizeId(id);
    if (n === "") return;
    const name = (seen.name ?? "").trim();
    let at = this.indexOf(n);
    if (at < 0) {
      this.records.push({
        id: n,
        name: name || displayId(n),
        cat: "pc",
        fav: false,
        saved: false,
        lastConnected: null,
        gameConnected: null,
      });
      const added = this.records[this.records.length - 1];
      const plain = this.records.filter((r) => r !== added && isPlain(r));
      const drop = new Set(plain.slice(0, Math.max(0, plain.length - PLAIN_LIMIT)));
      if (drop.size > 0) this.records = this.records.filter((r) => !drop.has(r));
      at = this.records.indexOf(added);
    }
    const r = { ...this.records[at] };
    // A removed device stays removed until the user connects to it or saves it.
    if (isTombstone(r)) return;
    if (name !== "" && !r.saved) r.name = name;
    if (usableAvatar(seen.avatar)) r.avatar = seen.avatar;
    this.records[at] = r;
    this.commit();
  }

  // The account's copy merged in and stored; the views redraw, but the
  // change listeners are not told (that would send it straight back).
  mergeRemote(remote: unknown): void {
    this.records = mergeBooks(this.records, remote, this.now());
    this.store();
    this.tellViewers();
  }

  // The account sync's listener: told of every change but a merge.
  onChange(listener: () => void): () => void {
    this.changeListeners.add(listener);
    return () => this.changeListeners.delete(listener);
  }

  subscribe(run: () => void): () => void {
    this.viewers.add(run);
    run();
    return () => this.viewers.delete(run);
  }

  private indexOf(id: string): number {
    return id === "" ? -1 : this.records.findIndex((r) => r.id === id);
  }

  private store(): void {
    // A failed write keeps the change in memory; the storage helper logs it once.
    writeStored(this.storageName, JSON.stringify(this.records));
  }

  private commit(): void {
    this.store();
    for (const l of [...this.changeListeners]) l();
    this.tellViewers();
  }

  private tellViewers(): void {
    for (const v of [...this.viewers]) v();
  }
}
