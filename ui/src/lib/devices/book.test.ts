import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { resetErrorCount } from "../native/log";
import { resetStorageState } from "../stores/storage";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";
import { DeviceBook } from "./book";
import { displayId, normalizeId } from "./ids";
import { parseStoredList, type PeerRecord } from "./record";

let storage: ReturnType<typeof fakeStorage>;
let shell: ReturnType<typeof fakeShell>;
let clock = 1_000_000;
const KEY = "kestrune.peers.v1";

beforeEach(() => {
  storage = fakeStorage();
  resetStorageState();
  resetErrorCount();
  shell = fakeShell();
  clock = 1_000_000;
});
afterEach(() => shell.restore());

const newBook = () => new DeviceBook({ now: () => clock });
const stored = (): PeerRecord[] => JSON.parse(storage.data.get(KEY) ?? "[]");
const seed = (list: unknown) => storage.data.set(KEY, JSON.stringify(list));
const ids = (recs: { id: string }[]) => recs.map((r) => r.id);

describe("device identifiers", () => {
  test.each([
    [" 123 456 789 ", "123456789", "123 456 789"],
    ["123456789", "123456789", "123 456 789"],
    ["12345678", "12345678", "12345678"],
    ["1234567890", "1234567890", "1234567890"],
    [" host.lan ", "host.lan", "host.lan"],
    ["\t123\n456 789", "123456789", "123 456 789"],
    ["10.0.0.2:7000", "10.0.0.2:7000", "10.0.0.2:7000"],
    ["   ", "", ""],
  ])("%j → %j, shown %j", (raw, id, shown) => {
    expect(normalizeId(raw)).toBe(id);
    expect(displayId(raw)).toBe(shown);
  });
});

describe("loading the stored list", () => {
  test("duplicates by normalised id merge: saved and fav OR-ed, larger game time, newer remote time with its name", () => {
    seed([
      { id: "123 456 789", name: "Old", cat: "pc", fav: true, saved: false, lastConnected: 100, gameConnected: 900 },
      { id: "123456789", name: "New", cat: "pc", fav: false, saved: true, lastConnected: 500, gameConnected: 50 },
      { id: "123456789", name: "Stale", cat: "pc", fav: false, saved: false, lastConnected: 300, gameConnected: null },
    ]);
    const all = newBook().all();
    expect(all).toHaveLength(1);
    expect(all[0]).toMatchObject({ id: "123456789", name: "New", fav: true, saved: true, lastConnected: 500, gameConnected: 900 });
  });

  test.each([
    ["not json", "{oops"],
    ["an object", '{"id":"1"}'],
    ["a number", "42"],
  ])("unreadable data (%s) gives an empty list", (_, text) => {
    storage.data.set(KEY, text);
    expect(newBook().all()).toEqual([]);
  });

  test.each([
    [{ id: "1", lastConnected: null }, true],
    [{ id: "2", lastConnected: 5 }, false],
    [{ id: "3", lastConnected: 5, saved: true }, true],
    [{ id: "4", saved: "yes" }, true],
  ])("saved defaults to (lastConnected is null): %j", (rec, saved) => {
    expect(parseStoredList(JSON.stringify([rec]))[0].saved).toBe(saved);
  });

  test("records without an id and foreign avatars are dropped", () => {
    seed([{ name: "x" }, null, { id: "  " }, { id: "a", avatar: "javascript:alert(1)" }, { id: "b", avatar: "data:image/png;base64,AAAA" }]);
    const all = newBook().all();
    expect(ids(all)).toEqual(["a", "b"]);
    expect(all[0].avatar).toBeUndefined();
    expect(all[1].avatar).toBe("data:image/png;base64,AAAA");
  });
});

describe("connections", () => {
  test("a new connection adds an unsaved record named by the formatted id; a later real name replaces it", () => {
    const b = newBook();
    b.recordConnection(" 111 222 333 ");
    expect(b.find("111222333")).toMatchObject({ name: "111 222 333", saved: false, cat: "pc", lastConnected: clock });
    clock += 10;
    b.recordConnection("111222333", "Desk");
    expect(b.find("111222333")?.name).toBe("Desk");
    b.recordConnection("111222333", "Other");
    expect(b.find("111222333")?.name).toBe("Desk");
    b.recordConnection("111222333", "Pad", "console", "game");
    expect(b.find("111222333")).toMatchObject({ gameConnected: clock, lastConnected: clock, cat: "pc" });
  });

  test("the 21st remote connection drops the oldest from the list, and its record when unsaved", () => {
    const b = newBook();
    b.save("Kept", "900000000");
    for (let i = 0; i < 20; i++) {
      clock += 1;
      b.recordConnection(i === 0 ? "900000000" : `host${i}.lan`);
    }
    expect(b.recent()).toHaveLength(20);
    clock += 1;
    b.recordConnection("host20.lan");
    expect(b.recent()).toHaveLength(20);
    expect(b.find("900000000")).toMatchObject({ saved: true, lastConnected: null });
    clock += 1;
    b.recordConnection("host21.lan");
    expect(b.find("host1.lan")).toBeUndefined();
    expect(ids(b.recent(2))).toEqual(["host21.lan", "host20.lan"]);
  });

  test("an unsaved device pushed out of the remote list stays while it has game history", () => {
    const b = newBook();
    b.recordConnection("pad.lan", "Pad", "console", "game");
    clock += 1;
    b.recordConnection("pad.lan");
    for (let i = 0; i < 20; i++) {
      clock += 1;
      b.recordConnection(`h${i}.lan`);
    }
    expect(b.find("pad.lan")).toMatchObject({ lastConnected: null, gameConnected: 1_000_000 });
  });

  test("a connection revives a tombstone with the category of the connection", () => {
    const b = newBook();
    b.save("TV", "tv.lan");
    b.remove("tv.lan");
    clock += 5;
    b.recordConnection("tv.lan", "Living room", "console", "game");
    expect(b.find("tv.lan")).toMatchObject({ name: "Living room", cat: "console", gameConnected: clock });
    expect(b.find("tv.lan")?.removed).toBeUndefined();
  });
});

describe("clearing, saving, editing, removing", () => {
  test("clearing the recent of a saved device keeps it with lastCleared; of a plain one leaves a tombstone", () => {
    const b = newBook();
    b.save("Desk", "111111111");
    b.recordConnection("111111111");
    b.recordConnection("222222222");
    clock += 7;
    b.clearRecent("111 111 111");
    b.clearRecent("222222222");
    expect(b.find("111111111")).toMatchObject({ saved: true, lastConnected: null, lastCleared: clock });
    expect(b.find("222222222")).toEqual({
      id: "222222222", name: "", cat: "pc", fav: false, saved: false, lastConnected: null, gameConnected: null, removed: clock,
    });
    expect(b.recent()).toEqual([]);
  });

  test("remove writes exactly the tombstone record and drops the device from every list", () => {
    const b = newBook();
    b.save("Desk", "111111111", "pc", "data:image/png;base64,AA");
    b.toggleFav("111111111");
    b.recordConnection("111111111");
    b.remove("111111111");
    expect(stored()).toEqual([
      { id: "111111111", name: "", cat: "pc", fav: false, saved: false, lastConnected: null, gameConnected: null, removed: clock },
    ]);
    expect(b.saved()).toEqual([]);
    expect(b.isSaved("111111111")).toBe(false);
  });

  test("save keeps a real name when none is given and names a new device by its id", () => {
    const b = newBook();
    b.recordConnection("333333333", "Laptop");
    b.save("", "333333333");
    b.save(undefined, "444444444");
    expect(b.find("333333333")).toMatchObject({ name: "Laptop", saved: true, added: clock });
    expect(b.find("444444444")).toMatchObject({ name: "444 444 444", saved: true });
  });

  test("edit onto an existing id merges the two and drops the old record", () => {
    const b = newBook();
    clock = 100;
    b.save("Office", "old.lan", "pc", "img-old");
    b.toggleFav("old.lan");
    b.recordConnection("old.lan");
    clock = 200;
    b.recordConnection("555555555");
    clock = 300;
    b.recordConnection("555555555", undefined, "console", "game");
    b.edit("old.lan", { newId: "555 555 555", name: "  " });
    expect(b.find("old.lan")).toBeUndefined();
    expect(b.find("555555555")).toMatchObject({
      name: "Office", image: "img-old", saved: true, fav: true, added: 100, lastConnected: 200, gameConnected: 300,
    });
    expect(b.all()).toHaveLength(1);
  });

  test("edit with a free new id renames; a trimmed name and an image are taken", () => {
    const b = newBook();
    b.save("A", "a.lan");
    b.edit("a.lan", { newId: " b.lan ", name: " Bee ", image: "pic" });
    expect(b.find("a.lan")).toBeUndefined();
    expect(b.find("b.lan")).toMatchObject({ name: "Bee", image: "pic", saved: true });
  });
});

describe("devices seen on the network", () => {
  test("past 19 plain entries the oldest plain ones go; saved and recent devices stay", () => {
    const b = newBook();
    b.save("Saved", "saved.lan");
    b.recordConnection("recent.lan");
    for (let i = 0; i < 25; i++) b.noteSeen(`seen${i}.lan`, { name: `S${i}` });
    const plain = b.all().filter((r) => !r.saved && r.lastConnected === null);
    expect(plain).toHaveLength(20);
    expect(plain[0].id).toBe("seen5.lan");
    expect(plain[19].id).toBe("seen24.lan");
    expect(b.find("saved.lan")).toBeDefined();
    expect(b.find("recent.lan")).toBeDefined();
  });

  test.each([
    ["an unsaved device takes the name", false, "Seen name"],
    ["a saved device keeps its name", true, "Mine"],
  ])("%s", (_, saved, want) => {
    const b = newBook();
    if (saved) b.save("Mine", "d.lan");
    else b.recordConnection("d.lan", "Mine");
    b.noteSeen("d.lan", { name: "Seen name" });
    expect(b.find("d.lan")?.name).toBe(want);
  });

  test.each([
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/svg+xml;base64,PHN2Zz4=", "data:image/png;base64,AAAA"],
    ["https://example.invalid/a.png", "data:image/png;base64,AAAA"],
    ["data:image/png;base64," + "A".repeat(262_144), "data:image/png;base64,AAAA"],
  ])("an avatar %# is taken only as a small inline image (the old one stays)", (avatar, want) => {
    const b = newBook();
    b.noteSeen("d.lan", { avatar: "data:image/png;base64,AAAA" });
    b.noteSeen("d.lan", { avatar });
    expect(b.avatarOf("d.lan")).toBe(want);
  });

  test("a removed device seen again stays removed", () => {
    const b = newBook();
    b.save("X", "x.lan");
    b.remove("x.lan");
    b.noteSeen("x.lan", { name: "X again", avatar: "data:image/png;base64,AAAA" });
    expect(b.find("x.lan")).toMatchObject({ name: "", removed: clock });
    expect(b.find("x.lan")?.avatar).toBeUndefined();
  });
});

describe("listeners", () => {
  test("change listeners hear every save but not a merge of synchronised data; viewers hear both", () => {
    const b = newBook();
    let changes = 0;
    let views = 0;
    b.onChange(() => changes++);
    b.subscribe(() => views++);
    views = 0;
    b.save("A", "a.lan");
    b.noteSeen("n.lan", {});
    b.mergeRemote([{ id: "r.lan", name: "R", saved: true }]);
    expect(changes).toBe(2);
    expect(views).toBe(3);
    expect(stored().map((r) => r.id)).toEqual(["a.lan", "n.lan", "r.lan"]);
  });
});

describe("a storage that refuses writes", () => {
  test("the change stands in memory, the stored text stays whole, one log for the key", async () => {
    seed([{ id: "a.lan", name: "A", saved: true, lastConnected: null }]);
    const before = storage.data.get(KEY);
    const b = newBook();
    storage.full = true;
    b.save("B", "b.lan");
    b.save("C", "c.lan");
    await settle();
    expect(ids(b.saved())).toEqual(["a.lan", "b.lan", "c.lan"]);
    expect(storage.data.get(KEY)).toBe(before);
    const logs = shell.calls.filter((c) => c.cmd === "ui_log" && String(c.args.msg).includes(KEY));
    expect(logs).toHaveLength(1);
    // A second book in this window reads the change kept in memory.
    expect(ids(newBook().saved())).toEqual(["a.lan", "b.lan", "c.lan"]);
  });
});
