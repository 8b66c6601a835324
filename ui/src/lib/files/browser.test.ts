// The file browser's model, its transfer tracker and the local file name
// rule, against a recording shell with fake timers.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};
const shell = fakeShell((cmd, args) => {
  const a = answers[cmd];
  return a ? a(args) : null;
});
const { FileBrowserModel, STATUS_MS } = await import("./browser");
const { TransferTracker, safeFileName, childPath, parentPath, crumbs, START_TIMEOUT_MS, FINISH_TIMEOUT_MS, MAX_RUNNING } = await import("./transfers");
const { followViewOnly } = await import("./access");
const { translate } = await import("../texts");

const PLAY = 7;
const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
let models: InstanceType<typeof FileBrowserModel>[] = [];

async function browser() {
  const m = new FileBrowserModel(PLAY);
  models.push(m);
  m.start();
  await settle();
  return m;
}

beforeEach(() => {
  vi.useFakeTimers();
  answers = {};
  shell.calls.length = 0;
});
afterEach(() => {
  models.forEach((m) => m.dispose());
  models = [];
  vi.useRealTimers();
});

describe("safeFileName", () => {
  test.each([
    ["report.pdf", false, "report.pdf"],
    ["a/b/..", false, "dosya"],
    ["a\\b\\c.txt", false, "c.txt"],
    ["  x\u0001y.txt ", false, "xy.txt"],
    ["", false, "dosya"],
    [".", false, "dosya"],
    ["CON.txt", false, "CON.txt"],
    ["name. ", false, "name."],
    ["a:b.txt", false, "a:b.txt"],
    ["CON.txt", true, "_CON.txt"],
    ["con", true, "_con"],
    ["LPT9.log", true, "_LPT9.log"],
    ["COM0.txt", true, "COM0.txt"],
    ["CONSOLE.txt", true, "CONSOLE.txt"],
    ["name. ", true, "_name"],
    ["name...", true, "_name"],
    ["a:b.txt", true, "ab.txt"],
    ["...", true, "dosya"],
    ["a/b/..", true, "dosya"],
  ])("%j on windows=%s is %j", (name, windows, want) => {
    expect(safeFileName(name, windows)).toBe(want);
  });
});

test("relative folder paths", () => {
  expect([childPath("", "a"), childPath("a", "b"), parentPath("a/b"), parentPath("a")]).toEqual(["a", "a/b", "a", ""]);
  expect(crumbs("a/b")).toEqual([
    { name: "a", path: "a" },
    { name: "b", path: "a/b" },
  ]);
  expect(crumbs("")).toEqual([]);
});

describe("the tracker", () => {
  test("30 s to start, then 120 s to finish", async () => {
    const t = new TransferTracker();
    const timedOut: string[] = [];
    const never = t.expect("a.txt", () => timedOut.push("a"));
    const slow = t.expect("b.txt", () => timedOut.push("b"));
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS - 1);
    expect(t.begin("b.txt", 41)).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(timedOut).toEqual(["a"]);
    expect(await never.done).toBe(false);
    // b began 1 ms ago
    await vi.advanceTimersByTimeAsync(FINISH_TIMEOUT_MS - 2);
    expect(timedOut).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(timedOut).toEqual(["a", "b"]);
    expect(await slow.done).toBe(false);
    expect(t.complete(41)).toBe(false);
  });

  test("a completed transfer ends its wait; a cancelled one never times out", async () => {
    const t = new TransferTracker();
    const timedOut: string[] = [];
    const ok = t.expect("a.txt", () => timedOut.push("a"));
    const gone = t.expect("b.txt", () => timedOut.push("b"));
    t.begin("a.txt", 1);
    expect(t.begin("zzz.txt", 2)).toBe(false);
    t.complete(1);
    gone.cancel();
    expect([await ok.done, await gone.done]).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(FINISH_TIMEOUT_MS * 2);
    expect(timedOut).toEqual([]);
  });

  test("the seventh task waits for one of six; dispose lets the waiting ones go", async () => {
    const t = new TransferTracker();
    const release: (() => void)[] = [];
    const started: number[] = [];
    const ends = Array.from({ length: 8 }, (_, i) =>
      t.enqueue(() => {
        started.push(i);
        return new Promise<void>((r) => release.push(r));
      }),
    );
    await settle();
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    expect([t.active, t.waiting]).toEqual([MAX_RUNNING, 2]);
    release[2]();
    await settle();
    expect(started).toEqual([0, 1, 2, 3, 4, 5, 6]);
    t.dispose();
    await ends[7];
    expect(started).not.toContain(7);
  });
});

describe("the browser", () => {
  test("lists both roots, and takes only the listing of the folder asked for last", async () => {
    answers.local_ls = () => [{ name: "Documents", dir: true, size: 0 }];
    const m = await browser();
    expect(calls("local_ls")).toEqual([{ path: "" }]);
    expect(calls("fs_list")).toEqual([{ id: PLAY, path: "" }]);
    expect(m.current.local.entries.map((e) => e.name)).toEqual(["Documents"]);
    expect(m.current.remote.loading).toBe(true);
    void m.openRemote("a");
    void m.openRemote("b");
    await settle();
    shell.fire("fs-entries", { id: PLAY, path: "a", entries: [{ name: "old", dir: false, size: 1 }] });
    shell.fire("fs-entries", { id: 8, path: "b", entries: [{ name: "other", dir: false, size: 1 }] });
    expect(m.current.remote).toMatchObject({ path: "b", loading: true, entries: [] });
    shell.fire("fs-entries", { id: PLAY, path: "b", entries: [{ name: "new", dir: false, size: 2 }, { name: "", dir: false, size: 0, sentinel: true }] });
    expect(m.current.remote.loading).toBe(false);
    expect(m.current.remote.entries.map((e) => [e.name, e.sentinel])).toEqual([["new", false], ["", true]]);
  });

  test("only the newest local answer is shown; a failed one shows an empty folder", async () => {
    const held: ((v: unknown) => void)[] = [];
    answers.local_ls = () => new Promise((r) => held.push(r));
    const m = await browser();
    void m.openLocal("x");
    await settle();
    held[1]([{ name: "x-file", dir: false, size: 1 }]);
    held[0]([{ name: "root-file", dir: false, size: 1 }]);
    await settle();
    expect(m.current.local).toMatchObject({ path: "x", loading: false });
    expect(m.current.local.entries.map((e) => e.name)).toEqual(["x-file"]);
    answers.local_ls = () => {
      throw "denied";
    };
    await m.openLocal("y");
    expect(m.current.local).toEqual({ path: "y", entries: [], loading: false });
  });

  test("a refused listing ends the loading and says why", async () => {
    answers.fs_list = () => {
      throw "The host does not share its files.";
    };
    const m = await browser();
    expect(m.current.remote).toMatchObject({ loading: false, entries: [], error: "The host does not share its files." });
    expect(m.current.status).toBe("The host does not share its files.");
    await vi.advanceTimersByTimeAsync(STATUS_MS);
    expect(m.current.status).toBe("");
  });

  test("a download expects its name, matches begin and end, and says so", async () => {
    const m = await browser();
    void m.openRemote("docs");
    const done = m.download("r.pdf");
    await settle();
    expect(calls("fs_get")).toEqual([{ id: PLAY, path: "docs/r.pdf" }]);
    expect(m.current.status).toBe(translate("files.downloading", { name: "r.pdf" }));
    shell.fire("file-begin", { peer: String(PLAY), name: "r.pdf", xferId: 5 });
    shell.fire("file-recv", { peer: String(PLAY), name: "r.pdf", ok: true, xferId: 5 });
    await done;
    expect(m.current.status).toBe(translate("files.downloaded", { name: "r.pdf" }));
    expect(m.tracker.active).toBe(0);
  });

  test("a download that never starts fails after 30 s; a refused one at once", async () => {
    const m = await browser();
    const done = m.download("slow.bin");
    await vi.advanceTimersByTimeAsync(START_TIMEOUT_MS);
    await done;
    expect(m.current.status).toBe(translate("files.downloadFail", { name: "slow.bin" }));
    answers.fs_get = () => {
      throw "gone";
    };
    await m.download("x.bin");
    expect(m.current.status).toBe(translate("files.downloadFail", { name: "x.bin" }));
  });

  test("seven downloads at once ask the host for at most six", async () => {
    const m = await browser();
    const names = Array.from({ length: 7 }, (_, i) => `f${i}.bin`);
    const all = names.map((n) => m.download(n));
    await settle();
    expect(calls("fs_get")).toHaveLength(6);
    shell.fire("file-begin", { peer: String(PLAY), name: "f3.bin", xferId: 33 });
    shell.fire("file-recv", { peer: String(PLAY), name: "f3.bin", ok: true, xferId: 33 });
    await settle();
    expect(calls("fs_get").map((a) => a.path)).toContain("f6.bin");
    m.dispose();
    await Promise.all(all);
  });

  test("an upload sends the local path and words the outcome", async () => {
    const m = await browser();
    void m.openLocal("Documents");
    await m.upload("a.txt");
    expect(calls("send_file_path")).toEqual([{ id: PLAY, path: "Documents/a.txt" }]);
    expect(m.current.status).toBe(translate("session.fileSent", { name: "a.txt" }));
    answers.send_file_path = () => {
      throw "err";
    };
    await m.upload("b.txt");
    expect(m.current.status).toBe(translate("session.fileError", { name: "b.txt" }));
  });
});

describe("file access", () => {
  const later = (): Promise<unknown> => new Promise((r) => setTimeout(() => r(false), 10));
  test.each<[string, Answer, boolean | null, boolean[]]>([
    ["the answer", () => true, null, [true]],
    ["a failed question counts as allowed", () => Promise.reject("no session"), null, [false]],
    ["the host's word over a later answer", later, true, [true]],
  ])("%s", async (_what, answer, policy, seen) => {
    answers.play_view_only = answer;
    const got: boolean[] = [];
    const stop = followViewOnly(PLAY, (v) => got.push(v));
    await settle();
    if (policy !== null) shell.fire("play-policy", { id: PLAY, viewOnly: policy });
    shell.fire("play-policy", { id: PLAY + 1, viewOnly: false });
    await vi.advanceTimersByTimeAsync(20);
    expect(got).toEqual(seen);
    stop();
  });
});
