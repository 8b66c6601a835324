import { describe, expect, test } from "vitest";
import { mergeBooks } from "./merge";
import { TOMBSTONE_MAX_AGE_MS, tombstone, type PeerRecord } from "./record";
import { canonicalJson, syncRecords } from "./syncForm";

const rec = (id: string, extra: Partial<PeerRecord> = {}): PeerRecord => ({
  id, name: id, cat: "pc", fav: false, saved: false, lastConnected: null, gameConnected: null, ...extra,
});
const one = (list: PeerRecord[], id: string) => list.find((r) => r.id === id);
const NOW = 1_000_000;

describe("a removal against a connection on another machine", () => {
  test.each([
    ["connection after removal, removal local", [tombstone("d", 500)], [rec("d", { lastConnected: 600 })], "living"],
    ["connection after removal, removal remote", [rec("d", { lastConnected: 600 })], [tombstone("d", 500)], "living"],
    ["connection before removal, removal local", [tombstone("d", 500)], [rec("d", { lastConnected: 400 })], "stone"],
    ["connection before removal, removal remote", [rec("d", { lastConnected: 400 })], [tombstone("d", 500)], "stone"],
    ["game connection after removal", [tombstone("d", 500)], [rec("d", { gameConnected: 501 })], "living"],
    ["saved again after removal", [rec("d", { saved: true, added: 700 })], [tombstone("d", 500)], "living"],
    ["activity equal to the removal", [rec("d", { lastConnected: 500 })], [tombstone("d", 500)], "stone"],
    ["two removals take the later", [tombstone("d", 300)], [tombstone("d", 800)], "stone"],
  ])("%s", (_, local, remote, want) => {
    const out = mergeBooks(local, remote, NOW);
    const d = one(out, "d")!;
    if (want === "living") expect(d.removed).toBeUndefined();
    else expect(d).toEqual(tombstone("d", Math.max(local[0].removed ?? 0, remote[0].removed ?? 0)));
  });
});

describe("two living records", () => {
  test("the newer lastConnected wins field by field; flags OR-ed; added and cleared times take the maximum", () => {
    const local = [rec("d", { name: "Local", image: "li", lastConnected: 100, fav: true, added: 50, lastCleared: 20, avatar: "data:image/png;base64,AA" })];
    const remote = [{ ...rec("d", { name: "Remote", image: "ri", lastConnected: 200, saved: true, added: 70, gameConnected: 5, gameCleared: 9 }), avatar: "data:image/png;base64,BB" }];
    const d = one(mergeBooks(local, remote, NOW), "d")!;
    expect(d).toEqual({
      id: "d", name: "Remote", cat: "pc", image: "ri", fav: true, saved: true, lastConnected: 200,
      gameConnected: null, added: 70, lastCleared: 20, gameCleared: 9, avatar: "data:image/png;base64,AA",
    });
  });

  test("a cleared recent of a saved device does not come back from an older copy", () => {
    const local = [rec("d", { saved: true, lastConnected: null, lastCleared: 300 })];
    const remote = [rec("d", { saved: true, lastConnected: 250 })];
    expect(one(mergeBooks(local, remote, NOW), "d")).toMatchObject({ lastConnected: null, lastCleared: 300 });
    // A connection after the clearing does show again.
    expect(one(mergeBooks(local, [rec("d", { saved: true, lastConnected: 301 })], NOW), "d")?.lastConnected).toBe(301);
  });

  test("remote defaults fill missing fields; entries without an id are skipped; remote avatars are never taken", () => {
    const out = mergeBooks([], [{ id: " 123 456 789 " }, { name: "no id" }, 7, { id: "x", avatar: "data:image/png;base64,AA" }], NOW);
    expect(out).toEqual([rec("123456789", { name: "" }), rec("x", { name: "" })]);
  });

  test("a remote that is not a list leaves the local book as it is", () => {
    const local = [rec("a", { saved: true })];
    expect(mergeBooks(local, { id: "b" }, NOW)).toEqual(local);
  });
});

describe("after the merge the lists are trimmed and tombstones pruned", () => {
  test("21 recent entries across both sides keep the newest 20", () => {
    const local = Array.from({ length: 11 }, (_, i) => rec(`l${i}`, { lastConnected: 100 + i * 2 }));
    const remote = Array.from({ length: 10 }, (_, i) => rec(`r${i}`, { lastConnected: 101 + i * 2 }));
    const out = mergeBooks(local, remote, NOW);
    expect(out).toHaveLength(20);
    expect(one(out, "l0")).toBeUndefined();
  });

  test.each([
    ["exactly 90 days old stays", TOMBSTONE_MAX_AGE_MS, 1],
    ["a millisecond older goes", TOMBSTONE_MAX_AGE_MS + 1, 0],
  ])("tombstones: %s", (_, age, kept) => {
    expect(mergeBooks([tombstone("d", NOW - age)], [], NOW)).toHaveLength(kept);
  });

  test("beyond the 200 newest tombstones the oldest go", () => {
    const local = Array.from({ length: 150 }, (_, i) => tombstone(`l${i}`, NOW - 1000 + i * 2));
    const remote = Array.from({ length: 60 }, (_, i) => tombstone(`r${i}`, NOW - 999 + i * 2));
    const out = mergeBooks([rec("living", { saved: true }), ...local], remote, NOW);
    const stones = out.filter((r) => r.removed !== undefined);
    expect(stones).toHaveLength(200);
    const oldestKept = Math.min(...stones.map((r) => r.removed!));
    expect(oldestKept).toBe(NOW - 1000 + 10);
    expect(one(out, "living")).toBeDefined();
  });
});

describe("the synchronised form", () => {
  test("holds saved, connected and removed devices only, without avatars, sorted by id", () => {
    const book = [
      rec("z", { saved: true, avatar: "data:image/png;base64,AA" }),
      rec("plain"),
      rec("a", { gameConnected: 4 }),
      tombstone("m", 9),
      rec("b", { lastConnected: 3 }),
    ];
    const form = syncRecords(book);
    expect(form.map((r) => r.id)).toEqual(["a", "b", "m", "z"]);
    expect(form.every((r) => !("avatar" in r))).toBe(true);
  });

  test("equal books built in different orders give equal text", () => {
    const a = rec("a", { saved: true, added: 1, image: "i", lastCleared: 2 });
    const b = tombstone("b", 5);
    const c = rec("c", { lastConnected: 9, fav: true });
    // The same records with their members written in another order.
    const shuffled = (r: PeerRecord) => Object.fromEntries(Object.entries(r).reverse()) as PeerRecord;
    expect(canonicalJson([c, shuffled(a), b])).toBe(canonicalJson([b, a, shuffled(c)]));
    expect(canonicalJson([a, b, c])).toBe(
      '[{"id":"a","name":"a","cat":"pc","fav":false,"saved":true,"lastConnected":null,"gameConnected":null,"added":1,"lastCleared":2,"image":"i"},' +
        '{"id":"b","name":"","cat":"pc","fav":false,"saved":false,"lastConnected":null,"gameConnected":null,"removed":5},' +
        '{"id":"c","name":"c","cat":"pc","fav":true,"saved":false,"lastConnected":9,"gameConnected":null}]',
    );
  });

  test("two machines merging each other's copies settle on one text", () => {
    const m1 = [rec("a", { saved: true, added: 10 }), tombstone("b", 50), rec("c", { lastConnected: 30, name: "C1" })];
    const m2 = [rec("b", { lastConnected: 40 }), rec("c", { lastConnected: 35, name: "C2" }), rec("d", { saved: true })];
    const one1 = mergeBooks(m1, syncRecords(m2), NOW);
    const two1 = mergeBooks(m2, syncRecords(one1), NOW);
    expect(canonicalJson(two1)).toBe(canonicalJson(one1));
    expect(one(two1, "b")?.removed).toBe(50);
    expect(one(two1, "c")?.name).toBe("C2");
  });
});
