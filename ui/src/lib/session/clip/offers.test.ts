// Host clipboard offers, their texts and the drop mapping over letterboxed video.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";
import { translate } from "../../texts";
import type { ClipboardOffers as Offers } from "./offers";

const PLAY = 5;
const shell = fakeShell(() => null);
const { ClipboardOffers, clipSize, offerText, progressText, doneText } = await import("./offers");
const { DropTarget, mapDrop } = await import("./dropTarget");
const { uiSettings } = await import("../../stores/settings");

test.each([
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1 KB"],
  [1536, "1.5 KB"],
  [10_137, "9.9 KB"],
  [20_480, "20 KB"],
  [5 * 1024 * 1024, "5 MB"],
  [3.25 * 1024 ** 3, "3.3 GB"],
])("%i bytes read %s", (n, text) => {
  expect(clipSize(n)).toBe(text);
});

const offer = (over: Record<string, unknown>) => ({ id: PLAY, clip: 1, kind: "files", total: 1536, names: ["a.txt"], count: 1, ...over }) as any;
const done = (over: Record<string, unknown>) => ({ id: PLAY, ok: true, phase: "take", kind: "text", clipboard: true, error: "", ...over }) as any;

test.each([
  ["image offer", offerText(offer({ kind: "image" })), translate("clip.imageOffered", { size: "1.5 KB" })],
  ["text offer", offerText(offer({ kind: "text" })), translate("clip.textOffered", { size: "1.5 KB" })],
  ["one file", offerText(offer({})), translate("clip.filesOffered", { names: "a.txt", size: "1.5 KB" })],
  ["three files", offerText(offer({ names: ["a", "b", "c"], count: 3 })), translate("clip.filesOffered", { names: translate("clip.items", { n: 3 }), size: "1.5 KB" })],
  ["prepare", progressText({ id: PLAY, phase: "prepare", done: 0, total: 0 }), translate("clip.preparing")],
  ["receive", progressText({ id: PLAY, phase: "receive", done: 512, total: 1024 }), translate("clip.receiving", { pct: 50, total: "1 KB" })],
  ["send over", progressText({ id: PLAY, phase: "send", done: 4096, total: 1024 }), translate("clip.sending", { pct: 100, total: "1 KB" })],
  ["drop no total", progressText({ id: PLAY, phase: "drop", done: 9, total: 0 }), translate("clip.dropping", { pct: 0, total: "0 B" })],
  ["drag", progressText({ id: PLAY, phase: "drag", done: 1, total: 3 }), translate("clip.dragging", { pct: 33, total: "3 B" })],
  ["pasted", doneText(done({ phase: "paste" })), translate("clip.pasted")],
  ["dropped", doneText(done({ phase: "drop" })), translate("clip.dropped")],
  ["dragged", doneText(done({ phase: "drag" })), translate("clip.dragged")],
  ["files copied", doneText(done({ kind: "files" })), translate("clip.filesCopied")],
  ["files saved", doneText(done({ kind: "files", clipboard: false })), translate("clip.filesSaved")],
  ["image copied", doneText(done({ kind: "image" })), translate("clip.imageCopied")],
  ["image saved", doneText(done({ kind: "image", clipboard: false })), translate("clip.filesSaved")],
  ["text", doneText(done({})), translate("clip.textCopied")],
  ["cancelled", doneText(done({ ok: false, error: "cancelled", phase: "drop" })), translate("clip.cancelled")],
  ["drop failed", doneText(done({ ok: false, error: "gone", phase: "drag" })), translate("clip.dropFailed", { error: "gone" })],
  ["failed", doneText(done({ ok: false, error: "gone" })), translate("clip.failed", { error: "gone" })],
])("%s", (_name, text, want) => {
  expect(text).toBe(want);
});

describe("offers for this session", () => {
  let viewOnly = false;
  let notes: string[] = [];
  let o: Offers;
  beforeEach(async () => {
    viewOnly = false;
    notes = [];
    shell.calls.length = 0;
    uiSettings.set("hostClipboard", true);
    o = new ClipboardOffers({ playId: () => PLAY, hostViewOnly: () => viewOnly, flash: (t) => notes.push(t) });
    o.start();
    await settle();
  });
  afterEach(() => o.dispose());

  test("text with the setting on is taken at once; files always show the bar", async () => {
    shell.fire("clip-offer", offer({ kind: "text", clip: 8 }));
    await settle();
    expect(o.current.offer).toBe(null);
    expect(shell.calls).toEqual([{ cmd: "clip_take", args: { id: PLAY, clip: 8, mode: "clipboard" } }]);
    expect(o.current.busy).toBe(null);

    shell.fire("clip-offer", offer({ clip: 9 }));
    shell.fire("clip-offer", offer({ id: PLAY + 1, clip: 10 }));
    expect(o.current.offer?.clip).toBe(9);
    await o.take("download");
    expect(shell.calls.at(-1)).toEqual({ cmd: "clip_take", args: { id: PLAY, clip: 9, mode: "download" } });
    expect(o.current.offer).toBe(null);
  });

  test("progress, completion and the view-only drop of the offer", async () => {
    uiSettings.set("hostClipboard", false);
    shell.fire("clip-offer", offer({ kind: "image" }));
    expect(o.current.offer?.kind).toBe("image");
    shell.fire("clip-progress", { id: PLAY, phase: "receive", done: 10, total: 20 });
    expect(o.current.busy?.done).toBe(10);
    shell.fire("clip-done", done({ ok: false, error: "cancelled" }));
    expect(o.current.busy).toBe(null);
    expect(notes).toEqual([translate("clip.cancelled")]);
    viewOnly = true;
    o.viewOnlyChanged();
    expect(o.current.offer).toBe(null);
    shell.fire("clip-offer", offer({}));
    expect(o.current.offer).toBe(null);
  });
});

describe("drop mapping", () => {
  // a 400×300 box with a 16:9 stream: bars above and below the picture
  function geometry(hitInside: boolean) {
    const container = document.createElement("div");
    const canvas = document.createElement("canvas");
    container.appendChild(canvas);
    const rect = { left: 100, top: 50, width: 400, height: 300, right: 500, bottom: 350, x: 100, y: 50 };
    canvas.getBoundingClientRect = () => rect as DOMRect;
    container.getBoundingClientRect = () => rect as DOMRect;
    const other = document.createElement("div");
    return { hit: hitInside ? canvas : other, container, canvas, streamW: 1600, streamH: 900, fitMode: "fit" };
  }

  test.each([
    ["middle", { x: 300, y: 200 }, true, { x: 0.5, y: 0.5 }],
    ["top bar", { x: 300, y: 60 }, true, null],
    ["bottom bar", { x: 300, y: 340 }, true, null],
    ["picture's top edge", { x: 100, y: 87.5 }, true, { x: 0, y: 0 }],
    ["another element", { x: 300, y: 200 }, false, null],
  ])("%s", (_name, point, inside, norm) => {
    const m = mapDrop(point, geometry(inside));
    expect(m?.norm ?? null).toEqual(norm);
  });

  test("a drop on the black bars sends nothing, on the picture sends the point", () => {
    const g = geometry(true);
    const t = new DropTarget({
      enabled: () => true,
      playId: () => PLAY,
      container: () => g.container,
      canvas: () => g.canvas,
      streamW: () => 1600,
      streamH: () => 900,
      fitMode: () => "fit",
    });
    document.body.appendChild(g.container);
    const spy = vi.spyOn(document, "elementFromPoint").mockReturnValue(g.canvas);
    shell.calls.length = 0;
    t.onDrop({ paths: ["/tmp/a.txt"], position: { x: 300, y: 60 } });
    expect(shell.calls).toEqual([]);
    t.onDrop({ paths: ["/tmp/a.txt"], position: { x: 300, y: 200 } });
    expect(shell.calls).toEqual([{ cmd: "drop_files", args: { id: PLAY, paths: ["/tmp/a.txt"], x: 0.5, y: 0.5 } }]);
    t.dispose();
    spy.mockRestore();
    g.container.remove();
  });
});
