import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { writable } from "svelte/store";
import type { AccountStatus } from "../stores/account";
import { resetStorageState } from "../stores/storage";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";
import { AccountSync, bookSource, PUSH_DEBOUNCE_MS, type SyncKey, type SyncSource } from "./accountSync";
import { DeviceBook } from "./book";

type Entry = { value: unknown; version: number };
type Put = { user: string; key: SyncKey; value: unknown; baseVersion: number };

// The account's versioned store, one per user, with the rules a real server
// keeps: a base version other than the stored one loses with 409 and the
// stored entry as the conflict.
function accounts() {
  const stores = new Map<string, Map<string, Entry>>();
  const of = (user: string) => stores.get(user) ?? stores.set(user, new Map()).get(user)!;
  return {
    of,
    get: (user: string, key: string) => of(user).get(key) ?? null,
    put(user: string, key: string, value: unknown, baseVersion: number) {
      const had = of(user).get(key);
      if (baseVersion !== (had?.version ?? 0)) {
        return Promise.reject({ status: 409, detail: "The value changed on another device.", conflict: had ?? null });
      }
      const version = (had?.version ?? 0) + 1;
      of(user).set(key, { value, version });
      return Promise.resolve({ version });
    },
  };
}

// The settings side, small and counted, so the book is what these cases watch.
function uiDouble(): SyncSource & { value: Record<string, unknown>; taken: unknown[]; change(): void } {
  const listeners = new Set<() => void>();
  const d = {
    value: { hdr: false } as Record<string, unknown>,
    taken: [] as unknown[],
    localText: () => JSON.stringify(d.value),
    remoteText: () => JSON.stringify(d.value),
    take: (v: unknown) => {
      d.taken.push(v);
      d.value = { ...(v as object) };
    },
    onlyNewer: true,
    onChange: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    change: () => listeners.forEach((l) => l()),
  };
  return d;
}

const signedIn = (id: string): AccountStatus => ({ signed_in: true, guest: false, user: { id, email: `${id}@x`, name: null } });
const signedOut: AccountStatus = { signed_in: false, guest: false };

let storage: ReturnType<typeof fakeStorage>;
let shell: ReturnType<typeof fakeShell>;

beforeEach(() => {
  vi.useFakeTimers();
  storage = fakeStorage();
  resetStorageState();
  shell = fakeShell();
});
afterEach(() => {
  vi.useRealTimers();
  shell.restore();
});

function rig(opts: { hold?: boolean } = {}) {
  const acc = accounts();
  const status = writable<AccountStatus | null>(null);
  const book = new DeviceBook({ now: () => Date.now() });
  const ui = uiDouble();
  const puts: Put[] = [];
  const gets: { user: string; key: SyncKey }[] = [];
  const held: (() => void)[] = [];
  let user = "";
  status.subscribe((s) => (user = s?.user?.id ?? ""));
  let changed: (p: unknown) => void = () => {};
  let failGets = false;
  const sync = new AccountSync({
    sources: { peers: bookSource(book), ui },
    dataGet: (key) => {
      const asker = user;
      gets.push({ user: asker, key });
      if (failGets) return Promise.reject({ status: null, detail: "not available in this build" });
      if (!opts.hold) return Promise.resolve(acc.get(asker, key));
      return new Promise((resolve) => held.push(() => resolve(acc.get(asker, key))));
    },
    dataPut: (key, value, baseVersion) => {
      puts.push({ user, key, value, baseVersion });
      // A sync that retries without end fails here instead of hanging the run.
      if (puts.length > 50) return Promise.reject({ status: 500, detail: "too many puts" });
      return acc.put(user, key, value, baseVersion);
    },
    onDataChanged: (h) => {
      changed = h;
      return () => {};
    },
    status,
    follow: () => Promise.resolve(null),
  });
  sync.start();
  sync.start();
  return { acc, status, book, ui, puts, gets, held, sync, fire: (p: unknown) => changed(p), failGets: (on: boolean) => (failGets = on) };
}

const peerPuts = (puts: Put[]) => puts.filter((p) => p.key === "peers");
const seenStored = () => JSON.parse(storage.data.get("kestrune.account.seen.v1") ?? "null");

describe("account sync", () => {
  test("a first sign-in with nothing stored pushes both keys at once, sorted, without avatars", async () => {
    const r = rig();
    r.book.save("Zed", "z.lan");
    r.book.save("Ann", "a.lan");
    r.book.noteSeen("a.lan", { avatar: "data:image/png;base64,AAAA" });
    r.status.set(signedIn("u1"));
    await settle();
    expect(r.gets.map((g) => g.key).sort()).toEqual(["peers", "ui"]);
    expect(r.puts.map((p) => [p.key, p.baseVersion]).sort()).toEqual([["peers", 0], ["ui", 0]]);
    const value = peerPuts(r.puts)[0].value as { id: string }[];
    expect(value.map((v) => v.id)).toEqual(["a.lan", "z.lan"]);
    expect(JSON.stringify(value)).not.toContain("avatar");
    expect(seenStored()).toEqual({ user: "u1", v: { peers: 1, ui: 1 } });
  });

  test("a change is pushed 2 s after the last of a burst; a change that leaves the synchronised form alone sends nothing", async () => {
    const r = rig();
    r.status.set(signedIn("u1"));
    await settle();
    r.puts.length = 0;
    r.book.save("A", "a.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS - 500);
    r.book.save("B", "b.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS - 1);
    await settle();
    expect(r.puts).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(peerPuts(r.puts)).toHaveLength(1);
    expect((r.puts[0].value as { id: string }[]).map((v) => v.id)).toEqual(["a.lan", "b.lan"]);
    expect(r.puts[0].baseVersion).toBe(1);
    r.book.noteSeen("plain.lan", { name: "Plain" });
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    expect(r.puts).toHaveLength(1);
  });

  test("a pull merges the account's book, stores it, and pushes the union back only when it differs", async () => {
    const r = rig();
    r.acc.of("u1").set("peers", { value: [{ id: "r.lan", name: "Remote", saved: true, lastConnected: null }], version: 4 });
    r.acc.of("u1").set("ui", { value: { hdr: true }, version: 2 });
    r.status.set(signedIn("u1"));
    await settle();
    expect(r.book.find("r.lan")?.name).toBe("Remote");
    expect(JSON.parse(storage.data.get("kestrune.peers.v1")!)[0].id).toBe("r.lan");
    expect(r.ui.taken).toEqual([{ hdr: true }]);
    expect(r.puts).toEqual([]);
    // A local device makes the union differ: it goes back with the seen version.
    r.book.save("L", "l.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    expect(peerPuts(r.puts).map((p) => p.baseVersion)).toEqual([4]);
  });

  test("a second account on the same machine starts from version 0 for both keys", async () => {
    const r = rig();
    r.status.set(signedIn("u1"));
    await settle();
    r.book.save("A", "a.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    expect(seenStored()).toEqual({ user: "u1", v: { peers: 2, ui: 1 } });
    r.puts.length = 0;
    r.status.set(signedIn("u2"));
    await settle();
    expect(r.puts.map((p) => [p.user, p.key, p.baseVersion]).sort()).toEqual([
      ["u2", "peers", 0],
      ["u2", "ui", 0],
    ]);
    expect(seenStored()).toEqual({ user: "u2", v: { peers: 1, ui: 1 } });
  });

  test("a 409 with the stored value merges it and pushes once more; a second 409 stops", async () => {
    const r = rig();
    r.status.set(signedIn("u1"));
    await settle();
    r.puts.length = 0;
    // Another machine wrote in between.
    r.acc.of("u1").set("peers", { value: [{ id: "other.lan", name: "Other", saved: true }], version: 5 });
    r.book.save("Mine", "mine.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    expect(peerPuts(r.puts).map((p) => p.baseVersion)).toEqual([1, 5]);
    expect(r.book.find("other.lan")?.saved).toBe(true);
    expect((r.acc.get("u1", "peers")!.value as { id: string }[]).map((v) => v.id)).toEqual(["mine.lan", "other.lan"]);

    // Now every put loses: one retry, then nothing more.
    r.puts.length = 0;
    const put = r.acc.put;
    r.acc.put = (user, key, value) => {
      const had = r.acc.of(user).get(key)!;
      r.acc.of(user).set(key, { value: had.value, version: had.version + 10 });
      return put(user, key, value, -1);
    };
    r.book.save("Third", "third.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle(30);
    expect(peerPuts(r.puts)).toHaveLength(2);
  });

  test("a 409 without a stored value pulls instead of guessing", async () => {
    const r = rig();
    r.status.set(signedIn("u1"));
    await settle();
    r.acc.put = () => Promise.reject({ status: 409, detail: "The value changed on another device.", conflict: null });
    r.gets.length = 0;
    r.book.save("A", "a.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    expect(r.gets.map((g) => g.key)).toEqual(["peers"]);
  });

  test("signed out: the waiting push is dropped, later changes push nothing, and the pushed values are forgotten", async () => {
    const r = rig();
    r.status.set(signedIn("u1"));
    await settle();
    r.puts.length = 0;
    r.book.save("A", "a.lan");
    r.status.set(signedOut);
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS * 2);
    r.book.save("B", "b.lan");
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS * 2);
    await settle();
    expect(r.puts).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);

    // Back in with the store unreachable: the first change sends the whole
    // book again, since nothing counts as pushed any more.
    r.failGets(true);
    r.status.set(signedIn("u1"));
    await settle();
    r.ui.change();
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    expect(r.puts.map((p) => p.key)).toEqual(["ui"]);
  });

  test("a pull answer that arrives after another user signed in changes nothing", async () => {
    const r = rig({ hold: true });
    r.acc.of("u1").set("peers", { value: [{ id: "secret.lan", name: "U1 only", saved: true }], version: 3 });
    r.status.set(signedIn("u1"));
    await settle();
    r.status.set(signedIn("u2"));
    await settle();
    // u1's answers come back late, then u2's.
    for (const release of r.held.splice(0, 2)) release();
    await settle();
    expect(r.book.find("secret.lan")).toBeUndefined();
    expect(r.puts).toEqual([]);
    for (const release of r.held.splice(0)) release();
    await settle();
    expect(r.puts.every((p) => p.user === "u2")).toBe(true);
    expect(JSON.stringify(r.acc.of("u2").get("peers")?.value)).not.toContain("secret.lan");
  });

  test.each([
    [{ key: "peers", version: 1 }, 0],
    [{ key: "peers", version: 0 }, 0],
    [{ key: "peers", version: 2 }, 1],
    [{ key: "ui", version: 2 }, 1],
    [{ key: "vault_key", version: 9 }, 0],
    [{ key: "peers", version: null }, 0],
    [null, 0],
  ])("account-data-changed %j pulls %i times", async (payload, pulls) => {
    const r = rig();
    r.status.set(signedIn("u1"));
    await settle();
    r.gets.length = 0;
    r.fire(payload);
    await settle();
    expect(r.gets).toHaveLength(pulls);
  });

  test("account-data-changed while signed out is ignored", async () => {
    const r = rig();
    r.status.set(signedOut);
    r.fire({ key: "peers", version: 5 });
    await settle();
    expect(r.gets).toEqual([]);
  });
});

describe("the synchronised settings through the page's settings store", () => {
  test("a newer received version is applied without echo; an older one is not; a local change pushes only the synchronised subset", async () => {
    const settings = await import("../stores/settings");
    const { settingsSource } = await import("./accountSync");
    const acc = accounts();
    const status = writable<AccountStatus | null>(null);
    const puts: Put[] = [];
    let changed: (p: unknown) => void = () => {};
    const sync = new AccountSync({
      sources: { peers: bookSource(new DeviceBook()), ui: settingsSource },
      dataGet: (key) => Promise.resolve(acc.get("u1", key)),
      dataPut: (key, value, baseVersion) => {
        puts.push({ user: "u1", key, value, baseVersion });
        return acc.put("u1", key, value, baseVersion);
      },
      onDataChanged: (h) => ((changed = h), () => {}),
      status,
      follow: () => Promise.resolve(null),
    });
    sync.start();
    acc.of("u1").set("ui", { value: { hdr: true, statsHud: true, encoder: "nvenc", bitrate: 500 }, version: 3 });
    status.set(signedIn("u1"));
    await settle();
    const now = settings.uiSettings.current();
    expect([now.hdr, now.statsHud, now.encoder, now.bitrate]).toEqual([true, true, "auto", 0]);
    expect(puts.filter((p) => p.key === "ui")).toEqual([]);

    // Version 3 again (an echo of what this machine saw) is not taken.
    acc.of("u1").set("ui", { value: { hdr: false }, version: 3 });
    changed({ key: "ui", version: 3 });
    await settle();
    expect(settings.uiSettings.current().hdr).toBe(true);

    settings.uiSettings.set("encoder", "vaapi");
    settings.uiSettings.set("debug", true);
    vi.advanceTimersByTime(PUSH_DEBOUNCE_MS);
    await settle();
    const sent = puts.filter((p) => p.key === "ui");
    expect(sent).toHaveLength(1);
    expect(sent[0].baseVersion).toBe(3);
    expect(sent[0].value).toMatchObject({ debug: true, hdr: true });
    expect(sent[0].value).not.toHaveProperty("encoder");
    expect(sent[0].value).not.toHaveProperty("controllerOrder");
    sync.stop();
  });
});
