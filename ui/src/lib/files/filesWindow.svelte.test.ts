// The share box panel, the files window and the file browser mounted against
// a stand-in shell: what each shows for the state the store holds.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};
const shell = fakeShell((cmd, args) => {
  const a = answers[cmd];
  return a ? a(args) : null;
});
const svelte = await import("svelte");
const { translate } = await import("../texts");
const ShareBox = (await import("../sharebox/ShareBox.svelte")).default;
const FilesWindow = (await import("./FilesWindow.svelte")).default;
const FileBrowser = (await import("./FileBrowser.svelte")).default;
const { LOADING_ACCESS, VIEW_ONLY_FILES } = await import("./access");

const PLAY = 40;
let mounted: Record<string, unknown>[] = [];
let nextId = PLAY;

beforeEach(() => {
  vi.useFakeTimers();
  answers = {};
  shell.calls.length = 0;
});
afterEach(() => {
  for (const m of mounted) svelte.unmount(m);
  mounted = [];
  vi.useRealTimers();
  document.body.innerHTML = "";
});

async function mount(C: any, props: Record<string, unknown>) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  mounted.push(svelte.mount(C, { target, props }));
  await settle();
  svelte.flushSync();
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel);
const text = (sel: string) => q(sel)?.textContent?.trim() ?? null;
const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const item = (id: number, name: string, size = 2048) => ({ id, name, size });

describe("ShareBox", () => {
  async function boxWith(mine: ReturnType<typeof item>[], theirs: ReturnType<typeof item>[]) {
    const id = ++nextId;
    answers.box_state = () => ({ host: false, id, mine, theirs });
    await mount(ShareBox, { host: false, id, peerKey: String(id), peerName: "Ada" });
    return id;
  }

  test("an empty box offers the drop button and names the peer", async () => {
    await boxWith([], []);
    expect(text('[data-action="dropOrAdd"]')).toBe(translate("box.dropOrAdd"));
    expect(text('[data-group="theirs"] p')).toBe(translate("box.theirsEmpty", { name: "Ada" }));
    expect(text('[data-part="boxMessage"]')).toBe(translate("box.where"));
    expect(q('[data-action="downloadAll"]')).toBeNull();
  });

  test("items show their tile and size; download all only with more than one waiting", async () => {
    const id = await boxWith([item(1, "photo.jpeg", 1536)], [item(2, "a.pdf"), item(3, "b.toolongext")]);
    expect(text('[data-group="mine"] [data-item="1"] .tile')).toBe("JPEG");
    expect(text('[data-group="mine"] [data-item="1"] .muted')).toBe(`1.5 KB · ${translate("box.shared")}`);
    expect(q('[data-group="mine"] [data-action="remove"]')?.getAttribute("aria-label")).toBe(translate("box.removeName", { name: "photo.jpeg" }));
    expect(text('[data-item="3"] .tile')).toBe("·");
    q('[data-item="2"] [data-action="download"]')!.click();
    await settle();
    svelte.flushSync();
    expect(calls("box_get")).toEqual([{ host: false, id, item: 2 }]);
    // nothing arrived yet: the bar stands at 30 %
    expect(q('[data-item="2"] .fill')?.style.width).toBe("30%");
    expect((q('[data-action="downloadAll"]') as HTMLButtonElement).disabled).toBe(true);
    shell.fire("file-progress", { peer: String(id), name: "a.pdf", received: 1024, total: 2048 });
    svelte.flushSync();
    expect(q('[data-item="2"] .fill')?.style.width).toBe("50%");
    expect(text('[data-item="2"] .muted')).toBe(translate("box.progress", { got: "1.0 KB", size: "2.0 KB" }));
    shell.fire("file-recv", { peer: String(id), name: "a (1).pdf", ok: true });
    svelte.flushSync();
    expect(q('[data-item="2"]')?.dataset.state).toBe("done");
    expect(q('[data-item="2"] [data-action="openFolder"]')).not.toBeNull();
    expect(q('[data-action="downloadAll"]')).toBeNull();
  });

  test("a failed download offers a retry and says why", async () => {
    answers.box_get = () => {
      throw "The session has ended.";
    };
    await boxWith([], [item(2, "a.pdf"), item(3, "b.pdf")]);
    q('[data-item="2"] [data-action="download"]')!.click();
    await settle();
    svelte.flushSync();
    expect(text('[data-item="2"] .bad')).toBe(`2.0 KB · ${translate("box.failed")}`);
    expect(q('[data-item="2"] [data-action="retry"]')).not.toBeNull();
    expect(text('[data-part="boxMessage"]')).toBe("The session has ended.");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(text('[data-part="boxMessage"]')).toBe(translate("box.where"));
  });

  test.each([
    ["skipped items are counted", () => ({ box: null, skipped: 2 }), translate("box.skipped", { n: 2 })],
    ["a refusal shows its text", () => Promise.reject("The box is full."), "The box is full."],
    ["a wordless refusal shows the fixed text", () => Promise.reject(""), translate("box.addFailed")],
  ])("adding: %s", async (_what, add, shown) => {
    answers.pick_files = () => ["/tmp/a"];
    answers.box_add = add as Answer;
    await boxWith([], []);
    q('[data-action="boxAdd"]')!.click();
    await settle();
    svelte.flushSync();
    expect(text('[data-part="boxMessage"]')).toBe(shown);
  });
});

describe("FilesWindow", () => {
  test("waits for the access answer, then refuses a view-only session in words", async () => {
    let reply!: (v: unknown) => void;
    answers.play_view_only = () => new Promise((r) => (reply = r));
    await mount(FilesWindow, { playId: ++nextId, peer: "Office" });
    expect(text('[data-part="access"]')).toBe(LOADING_ACCESS);
    reply(true);
    await settle();
    svelte.flushSync();
    expect(text('[data-part="access"]')).toBe(VIEW_ONLY_FILES);
    expect(q('[role="tablist"]')).toBeNull();
  });

  test("two tabs: the box with the host's count, and the browser", async () => {
    const id = ++nextId;
    answers.play_view_only = () => false;
    answers.box_state = () => ({ host: false, id, mine: [], theirs: [item(1, "a.txt"), item(2, "b.txt")] });
    await mount(FilesWindow, { playId: id, peer: "Office" });
    expect(text(".head .peer")).toBe("Office");
    expect(text('[data-tab="box"] .badge')).toBe("2");
    expect(q(`[data-box="c:${id}"]`)).not.toBeNull();
    q('[data-tab="browse"]')!.click();
    await settle();
    svelte.flushSync();
    expect(calls("fs_list")).toEqual([{ id, path: "" }]);
    expect(q('[data-pane="remote"]')).not.toBeNull();
    expect(q(`[data-box="c:${id}"]`)).toBeNull();
  });
});

describe("FileBrowser", () => {
  test("rows, crumbs, labels and the back button", async () => {
    const id = ++nextId;
    answers.local_ls = (a) => (a.path === "" ? [{ name: "Docs", dir: true, size: 0 }, { name: "a.txt", dir: false, size: 1536 }] : []);
    const back = vi.fn();
    await mount(FileBrowser, { playId: id, onBack: back });
    expect(text('[data-pane="remote"] [data-part="loading"]')).toBe(translate("files.loading"));
    shell.fire("fs-entries", {
      id,
      path: "",
      entries: [
        { name: "…and 10 more", dir: false, size: 0, sentinel: true },
        { name: "r.pdf", dir: false, size: 102400 },
      ],
    });
    svelte.flushSync();
    expect(text('[data-pane="remote"] [data-part="truncated"]')).toBe("…and 10 more");
    const dl = q('[data-pane="remote"] [data-action="download"]')!;
    expect(dl.getAttribute("aria-label")).toBe(`${translate("files.download")}: r.pdf`);
    expect(text('[data-pane="remote"] [data-file="r.pdf"] .size')).toBe("100.0 KB");
    expect(q('[data-pane="local"] [data-action="upload"]')?.getAttribute("aria-label")).toBe(`${translate("files.upload")}: a.txt`);
    q('[data-pane="local"] [data-dir="Docs"]')!.click();
    await settle();
    svelte.flushSync();
    expect(calls("local_ls").at(-1)).toEqual({ path: "Docs" });
    expect(text('[data-pane="local"] [data-part="empty"]')).toBe(translate("files.empty"));
    expect([...document.querySelectorAll('[data-pane="local"] .crumb')].map((c) => c.textContent)).toEqual([translate("files.home"), "Docs"]);
    q('[data-pane="local"] [data-action="up"]')!.click();
    await settle();
    expect(calls("local_ls").at(-1)).toEqual({ path: "" });
    q('[data-action="back"]')!.click();
    expect(back).toHaveBeenCalledTimes(1);
  });

  test("without onBack there is no back button; the status line clears after 2.6 s", async () => {
    answers.fs_list = () => Promise.reject("The host does not share its files.");
    await mount(FileBrowser, { playId: ++nextId });
    expect(q('[data-action="back"]')).toBeNull();
    expect(text('[data-part="status"]')).toBe("The host does not share its files.");
    await vi.advanceTimersByTimeAsync(2_600);
    expect(text('[data-part="status"]')).toBe("");
    // the pane keeps saying why, never that the folder is empty
    expect(text('[data-pane="remote"] [data-part="listFailed"]')).toBe("The host does not share its files.");
    expect(q('[data-pane="remote"] [data-part="empty"]')).toBeNull();
  });
});
