// The share box store and the received files against a recording shell, with
// fake timers; the three size wordings side by side.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};
const shell = fakeShell((cmd, args) => {
  const a = answers[cmd];
  return a ? a(args) : null;
});
const { ShareBoxStore, namesItem, receivedName, stallMs, boxKey, downloadKey } = await import("./store");
const { ReceivedFiles, RECEIVED_KEEP } = await import("./received");
const { shareBoxSize, fileTile, TILE_NONE } = await import("./format");
const { clipSize } = await import("../session/clip/offers");
const { browserSize } = await import("../files/transfers");

const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const item = (id: number, name: string, size = 1000) => ({ id, name, size });
const box = (theirs: ReturnType<typeof item>[], mine: ReturnType<typeof item>[] = []) => ({ host: false, id: 7, mine, theirs });

let store: InstanceType<typeof ShareBoxStore>;
let stores: { dispose?: () => void }[] = [];

beforeEach(async () => {
  vi.useFakeTimers();
  answers = {};
  shell.calls.length = 0;
  store = new ShareBoxStore();
  store.ensure();
  await settle();
});
afterEach(() => {
  vi.useRealTimers();
  stores.forEach((s) => s.dispose?.());
  stores = [];
});

describe("the names that complete a download", () => {
  test.each([
    ["report.pdf", "report.pdf", true],
    ["report.pdf", "report (1).pdf", true],
    ["report.pdf", "report (12).pdf", true],
    ["report.pdf", "report(1).pdf", false],
    ["report.pdf", "report (x).pdf", false],
    ["report.pdf", "report (1).pdf.part", false],
    ["archive.tar.gz", "archive.tar (1).gz", true],
    ["archive.tar.gz", "archive (1).tar.gz", false],
    ["noext", "noext (1)", true],
    ["noext", "noext(1)", false],
    ["report.pdf", "../x/report.pdf", true],
    ["report.pdf", "C:\\in\\report (2).pdf", true],
    ["report.pdf", "  rep\u0007ort.pdf\n", true],
    ["a+b (c).txt", "a+b (c) (3).txt", true],
    ["report.pdf", "other.pdf", false],
  ])("%s against %j: %s", (itemName, got, ok) => {
    expect(namesItem(got, itemName)).toBe(ok);
  });

  test("the saved name is the last component without control characters", () => {
    expect(receivedName(" dir/sub\\na\u0000me.txt ")).toBe("name.txt");
  });
});

describe("a download", () => {
  const file = item(3, "big.bin", 10_000_000);

  test("the keys of boxes and downloads", () => {
    expect([boxKey(true, 4), boxKey(false, 7), downloadKey(false, 7, 3)]).toEqual(["h:4", "c:7", "c:7:3"]);
    expect(store.get(true, 99)).toEqual({ host: true, id: 99, mine: [], theirs: [] });
  });

  test("10,000,000 bytes without progress fail at 230 s, not before", async () => {
    expect(stallMs(10_000_000)).toBe(230_000);
    await store.download(false, 7, file, "7");
    expect(calls("box_get")).toEqual([{ host: false, id: 7, item: 3 }]);
    await vi.advanceTimersByTimeAsync(229_999);
    expect(store.downloadState(false, 7, 3)?.state).toBe("downloading");
    await vi.advanceTimersByTimeAsync(1);
    expect(store.downloadState(false, 7, 3)?.state).toBe("failed");
  });

  test("each progress report restarts the time with what is still missing", async () => {
    await store.download(false, 7, file, "7");
    await vi.advanceTimersByTimeAsync(200_000);
    shell.fire("file-progress", { peer: "7", name: "big.bin", received: 9_000_000, total: 10_000_000 });
    // 1,000,000 missing: 30 s + 20 s from now
    await vi.advanceTimersByTimeAsync(49_999);
    expect(store.downloadState(false, 7, 3)).toMatchObject({ state: "downloading", received: 9_000_000 });
    await vi.advanceTimersByTimeAsync(1);
    expect(store.downloadState(false, 7, 3)?.state).toBe("failed");
  });

  test("a file saved as name (1) completes it; other peers and names do not", async () => {
    await store.download(false, 7, item(1, "report.pdf"), "7");
    shell.fire("file-recv", { peer: "8", ok: true, name: "report.pdf" });
    shell.fire("file-recv", { peer: "7", ok: true, name: "notes.pdf" });
    expect(store.downloadState(false, 7, 1)?.state).toBe("downloading");
    shell.fire("file-recv", { peer: "7", ok: true, name: "report (1).pdf" });
    expect(store.downloadState(false, 7, 1)).toMatchObject({ state: "done", savedAs: "report (1).pdf" });
    await vi.advanceTimersByTimeAsync(300_000);
    expect(store.downloadState(false, 7, 1)?.state).toBe("done");
  });

  test("a failed file or a refused request marks it failed and answers the text", async () => {
    await store.download(false, 7, item(1, "a.txt"), "7");
    shell.fire("file-recv", { peer: "7", ok: false, name: "a.txt" });
    expect(store.downloadState(false, 7, 1)?.state).toBe("failed");
    answers.box_get = () => {
      throw "The session has ended.";
    };
    expect(await store.download(false, 7, item(2, "b.txt"), "7")).toBe("The session has ended.");
    expect(store.downloadState(false, 7, 2)?.state).toBe("failed");
  });

  test("two downloads of one name: the exact name goes to its own item", async () => {
    await store.download(false, 7, item(1, "r.pdf"), "7");
    await store.download(false, 7, item(2, "r (1).pdf"), "7");
    shell.fire("file-recv", { peer: "7", ok: true, name: "r (1).pdf" });
    expect(store.downloadState(false, 7, 2)?.state).toBe("done");
    expect(store.downloadState(false, 7, 1)?.state).toBe("downloading");
  });

  test("download all skips done items and runs the rest one at a time", async () => {
    answers.box_state = () => box([item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")]);
    await store.load(false, 7);
    await store.download(false, 7, item(1, "a.txt"), "7");
    shell.fire("file-recv", { peer: "7", ok: true, name: "a.txt" });
    expect(store.waiting(false, 7)).toBe(2);
    shell.calls.length = 0;
    const all = store.downloadAll(false, 7, store.get(false, 7).theirs, "7");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls("box_get").map((a) => a.item)).toEqual([2]);
    shell.fire("file-recv", { peer: "7", ok: true, name: "b.txt" });
    await vi.advanceTimersByTimeAsync(250);
    expect(calls("box_get").map((a) => a.item)).toEqual([2, 3]);
    shell.fire("file-recv", { peer: "7", ok: true, name: "c (1).txt" });
    await vi.advanceTimersByTimeAsync(250);
    expect(await all).toBeNull();
    expect(store.waiting(false, 7)).toBe(0);
  });
});

describe("the boxes", () => {
  test("adding an empty selection sends nothing; a pick adds and answers the skipped", async () => {
    expect(await store.add(false, 7, [])).toBe(0);
    answers.pick_files = () => [];
    expect(await store.pickAndAdd(false, 7)).toBe(0);
    expect(calls("box_add")).toEqual([]);
    answers.pick_files = () => ["/tmp/a.txt", "/tmp/dir"];
    answers.box_add = () => ({ box: box([], [item(5, "a.txt")]), skipped: 1 });
    expect(await store.pickAndAdd(false, 7)).toBe(1);
    expect(calls("box_add")).toEqual([{ host: false, id: 7, paths: ["/tmp/a.txt", "/tmp/dir"] }]);
    expect(store.get(false, 7).mine).toEqual([item(5, "a.txt")]);
  });

  test("a failed pick adds nothing", async () => {
    answers.pick_files = () => {
      throw "no dialog";
    };
    expect(await store.pickAndAdd(false, 7)).toBe(0);
    expect(calls("box_add")).toEqual([]);
  });

  test("only their new items of a pushed box are announced", async () => {
    const heard: unknown[] = [];
    store.onNewFiles((n) => heard.push(n));
    answers.box_state = () => box([item(1, "a.txt")]);
    await store.load(false, 7);
    shell.fire("share-box", box([item(1, "a.txt"), item(2, "b.txt")], [item(9, "mine.txt")]));
    shell.fire("share-box", box([item(1, "a.txt"), item(2, "b.txt")], []));
    expect(heard).toEqual([{ host: false, id: 7, items: [item(2, "b.txt")] }]);
    expect(store.waiting(false, 7)).toBe(2);
  });

  test("removing answers the new box", async () => {
    answers.box_remove = () => box([], []);
    await store.remove(false, 7, 9);
    expect(calls("box_remove")).toEqual([{ host: false, id: 7, item: 9 }]);
    expect(store.get(false, 7).mine).toEqual([]);
  });
});

describe("received files", () => {
  test("the newest 20 first, and the opener shows the box asked for", async () => {
    const r = new ReceivedFiles();
    r.start();
    r.start();
    await settle();
    for (let i = 0; i < RECEIVED_KEEP + 3; i++) shell.fire("file-recv", { peer: "7", ok: i % 2 === 0, name: `f${i}`, bytes: i });
    expect(r.current.files).toHaveLength(RECEIVED_KEEP);
    expect(r.current.files[0]).toMatchObject({ name: `f${RECEIVED_KEEP + 2}`, ok: true, bytes: RECEIVED_KEEP + 2 });
    let opened = 0;
    r.onOpen(() => opened++);
    r.openBox(true, 4);
    expect(r.current.selected).toBe("h:4");
    r.open();
    expect([opened, r.current.selected]).toEqual([2, "h:4"]);
  });
});

describe("wording", () => {
  test.each([
    [512, "512 B", "512 B", "512 B"],
    [1_536, "1.5 KB", "1.5 KB", "1.5 KB"],
    [102_400, "100 KB", "100 KB", "100.0 KB"],
    [1_048_576, "1 MB", "1.0 MB", "1.0 MB"],
    [5 * 2 ** 40, "5120 GB", "5.0 TB", "5120.0 GB"],
  ])("%d bytes: clipboard %s, share box %s, file browser %s", (bytes, clip, boxed, browsed) => {
    expect([clipSize(bytes), shareBoxSize(bytes), browserSize(bytes)]).toEqual([clip, boxed, browsed]);
  });

  test.each([
    ["photo.jpeg", "JPEG"],
    ["x.toolongext", TILE_NONE],
    ["archive.tar.gz", "GZ"],
    ["README", TILE_NONE],
    ["trailing.", TILE_NONE],
  ])("the tile of %s reads %s", (name, text) => {
    expect(fileTile(name).text).toBe(text);
  });

  test("the tile's hue is the extension's hash below 360", () => {
    // P=80: (0*31+80)=80; D=68: (80*31+68)%360=2548%360=28; F=70: (28*31+70)%360=938%360=218
    expect(fileTile("a.pdf").hue).toBe(218);
    expect(fileTile("b.PDF").hue).toBe(218);
  });
});
