// Keeps the device book and the synchronised settings the same on every
// machine of a signed-in user, through the account's versioned data store.
// Each answer belongs to the sign-in that asked: one that comes back after a
// sign-out or another user's sign-in is dropped, so one account's devices
// never reach another's book.

import type { Readable } from "svelte/store";
import { nativeApi } from "../native/commands";
import { events, type Unlisten } from "../native/events";
import { accountStatus, followAccount, type AccountStatus } from "../stores/account";
import { applyReceived, STORAGE_NAMES, syncedSettings, uiSettings } from "../stores/settings";
import { readStored, writeStored } from "../stores/storage";
import type { DeviceBook } from "./book";
import { canonicalJson, canonicalOfRemote } from "./syncForm";

export const SYNC_KEYS = ["peers", "ui"] as const;
export type SyncKey = (typeof SYNC_KEYS)[number];
export const PUSH_DEBOUNCE_MS = 2_000;
export const SEEN_STORAGE_NAME = STORAGE_NAMES.accountSeen;

// One synchronised value: its canonical text here, the value to send, the
// canonical text of what the account holds, and how a received one is taken.
export type SyncSource = {
  localText(): string;
  remoteText(remote: unknown): string;
  // Merges or applies what the account holds; the peers merge stores without telling the sync.
  take(remote: unknown): void;
  // The ui key only applies a version it has not seen.
  onlyNewer: boolean;
  onChange(listener: () => void): () => void;
};

export type AccountSyncDeps = {
  sources: Record<SyncKey, SyncSource>;
  dataGet(key: SyncKey): Promise<unknown>;
  dataPut(key: SyncKey, value: unknown, baseVersion: number): Promise<unknown>;
  onDataChanged(handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
  status: Readable<AccountStatus | null>;
  follow(): Promise<unknown>;
};

export function bookSource(book: DeviceBook): SyncSource {
  return {
    localText: () => canonicalJson(book.all()),
    remoteText: (remote) => canonicalOfRemote(remote),
    take: (remote) => book.mergeRemote(remote),
    onlyNewer: false,
    onChange: (l) => book.onChange(l),
  };
}

export const settingsSource: SyncSource = {
  localText: () => JSON.stringify(syncedSettings()),
  remoteText: () => JSON.stringify(syncedSettings()),
  take: (remote) => void applyReceived(remote),
  onlyNewer: true,
  onChange: (l) => uiSettings.onChange(() => l()),
};

type Seen = { user: string; v: Record<string, number> };

function readSeen(): Seen | null {
  try {
    const s = JSON.parse(readStored(SEEN_STORAGE_NAME) ?? "null");
    if (s && typeof s.user === "string" && s.v && typeof s.v === "object") return s as Seen;
  } catch {
    // unreadable: nothing seen yet
  }
  return null;
}

// A value stored as JSON text is read as the value it holds.
function decoded(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

const versionOf = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export class AccountSync {
  private started = false;
  private user: string | null = null;
  // Raised by every sign-out and change of user; answers carry the one they were asked under.
  private generation = 0;
  private readonly pushed = new Map<SyncKey, string>();
  private readonly timers = new Map<SyncKey, ReturnType<typeof setTimeout>>();
  private readonly pushing = new Map<SyncKey, { again: boolean }>();
  private readonly stops: (() => void)[] = [];

  constructor(private readonly deps: AccountSyncDeps) {}

  start(): void {
    if (this.started) return;
    this.started = true;
    void this.deps.follow().catch(() => {});
    this.stops.push(this.deps.status.subscribe((s) => this.statusChanged(s)));
    for (const key of SYNC_KEYS) this.stops.push(this.deps.sources[key].onChange(() => this.schedule(key)));
    const unlisten = this.deps.onDataChanged((p) => this.dataChanged(p));
    this.stops.push(() => void Promise.resolve(unlisten).then((f) => f()).catch(() => {}));
  }

  stop(): void {
    for (const s of this.stops.splice(0)) s();
    this.signedOut();
    this.started = false;
  }

  seenVersion(key: SyncKey): number {
    const seen = readSeen();
    return seen && seen.user === this.user ? (versionOf(seen.v[key]) ?? 0) : 0;
  }

  private noteVersion(key: SyncKey, version: number | null): void {
    if (version === null || this.user === null) return;
    const seen = readSeen();
    const next: Seen = seen && seen.user === this.user ? seen : { user: this.user, v: {} };
    next.v[key] = version;
    writeStored(SEEN_STORAGE_NAME, JSON.stringify(next));
  }

  private statusChanged(status: AccountStatus | null): void {
    if (status === null) return;
    const id = status.signed_in && status.user && typeof status.user.id === "string" ? status.user.id : null;
    if (id === null) {
      if (this.user !== null) this.signedOut();
      return;
    }
    if (id === this.user) return;
    this.signedOut();
    this.user = id;
    for (const key of SYNC_KEYS) this.pull(key);
  }

  private signedOut(): void {
    this.generation++;
    this.user = null;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.pushed.clear();
    this.pushing.clear();
  }

  private dataChanged(payload: unknown): void {
    if (this.user === null || payload === null || typeof payload !== "object") return;
    const { key, version } = payload as { key?: unknown; version?: unknown };
    if (key !== "peers" && key !== "ui") return;
    const v = versionOf(version);
    if (v !== null && v > this.seenVersion(key)) this.pull(key);
  }

  private schedule(key: SyncKey): void {
    if (this.user === null) return;
    const had = this.timers.get(key);
    if (had !== undefined) clearTimeout(had);
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        this.push(key);
      }, PUSH_DEBOUNCE_MS),
    );
  }

  private current(gen: number): boolean {
    return gen === this.generation && this.user !== null;
  }

  private pull(key: SyncKey, retry = true): void {
    const gen = this.generation;
    Promise.resolve()
      .then(() => this.deps.dataGet(key))
      .then(
        (answer) => {
          if (!this.current(gen)) return;
          const a = answer as { value?: unknown; version?: unknown } | null | undefined;
          if (a === null || a === undefined || typeof a !== "object" || a.value === undefined || a.value === null) {
            this.push(key, retry);
            return;
          }
          this.take(key, decoded(a.value), versionOf(a.version), retry);
        },
        () => {
          // The account store is unreachable or not built: the book works locally.
        },
      );
  }

  private take(key: SyncKey, value: unknown, version: number | null, retry: boolean): void {
    const source = this.deps.sources[key];
    if (source.onlyNewer) {
      if (version === null || version <= this.seenVersion(key)) return;
      source.take(value);
      this.pushed.set(key, source.remoteText(value));
      this.noteVersion(key, version);
      return;
    }
    source.take(value);
    const remote = source.remoteText(value);
    this.pushed.set(key, remote);
    this.noteVersion(key, version);
    if (source.localText() !== remote) this.push(key, retry);
  }

  private push(key: SyncKey, retry = true): void {
    if (this.user === null) return;
    const running = this.pushing.get(key);
    if (running) {
      // One put per key at a time, so each carries the version the last one answered.
      running.again = true;
      return;
    }
    const source = this.deps.sources[key];
    const text = source.localText();
    if (text === this.pushed.get(key)) return;
    const gen = this.generation;
    const state = { again: false };
    this.pushing.set(key, state);
    const done = () => {
      if (!this.current(gen) || this.pushing.get(key) !== state) return false;
      this.pushing.delete(key);
      return true;
    };
    Promise.resolve()
      .then(() => this.deps.dataPut(key, JSON.parse(text), this.seenVersion(key)))
      .then(
        (answer) => {
          if (!done()) return;
          this.pushed.set(key, text);
          this.noteVersion(key, versionOf((answer as { version?: unknown } | null)?.version));
          if (state.again) this.push(key);
        },
        (err) => {
          if (!done()) return;
          const e = err as { status?: unknown; conflict?: unknown } | null;
          if (!e || e.status !== 409 || !retry) {
            if (state.again) this.push(key, retry);
            return;
          }
          const conflict = e.conflict as { value?: unknown; version?: unknown } | null | undefined;
          if (conflict && typeof conflict === "object" && conflict.value !== undefined && conflict.value !== null) {
            if (key === "peers") source.take(decoded(conflict.value));
            this.noteVersion(key, versionOf(conflict.version));
            this.push(key, false);
          } else {
            this.noteVersion(key, versionOf(conflict?.version));
            this.pull(key, false);
          }
        },
      );
  }
}

export function nativeSyncDeps(book: DeviceBook): AccountSyncDeps {
  return {
    sources: { peers: bookSource(book), ui: settingsSource },
    dataGet: (key) => nativeApi.accountDataGet(key),
    dataPut: (key, value, baseVersion) => nativeApi.accountDataPut(key, value, baseVersion),
    onDataChanged: (h) => events.accountDataChanged(h),
    status: accountStatus,
    follow: () => followAccount(),
  };
}
