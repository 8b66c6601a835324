// The saved device dialog's picture: the square crop's geometry and its
// JPEG, a file that is no picture, and in the mounted dialog a newer upload
// winning over a slower older one and closing dropping a running one.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import SavedDeviceDialog, { squarePicture, type SavedDialogHost } from "./SavedDeviceDialog.svelte";

type Drawn = { canvas: { width: number; height: number }; args: number[]; quality: unknown[] };

// createImageBitmap and the canvas are stood in for: the page's tests run
// without a graphics stack, and the crop is arithmetic on what they hand over.
function fakeCanvas(drawn: Drawn[], context = true) {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    if (!context) return null;
    const entry: Drawn = { canvas: this, args: [], quality: [] };
    drawn.push(entry);
    return { drawImage: (_img: unknown, ...args: number[]) => (entry.args = args) } as unknown as CanvasRenderingContext2D;
  } as never);
  vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation(function (this: HTMLCanvasElement, ...q: unknown[]) {
    const entry = drawn.find((d) => d.canvas === this);
    if (entry) entry.quality = q;
    return `data:image/jpeg;base64,${this.width}x${this.height}`;
  });
}

function bitmapOf(width: number, height: number) {
  return { width, height, close: vi.fn() };
}

describe("squarePicture", () => {
  test.each([
    // width, height → x, y, drawn width, drawn height
    [400, 200, -48, 0, 192, 96],
    [200, 400, 0, -48, 96, 192],
    [50, 50, 0, 0, 96, 96],
    [96, 300, 0, -102, 96, 300],
    [1000, 10, -4752, 0, 9600, 96],
  ])("a %d×%d picture covers 96×96, centred", async (w, h, x, y, dw, dh) => {
    const drawn: Drawn[] = [];
    fakeCanvas(drawn);
    const bitmap = bitmapOf(w, h);
    vi.stubGlobal("createImageBitmap", vi.fn(async () => bitmap));
    expect(await squarePicture(new Blob(["x"]))).toBe("data:image/jpeg;base64,96x96");
    expect(drawn).toHaveLength(1);
    const [gotX, gotY, gotW, gotH] = drawn[0].args;
    expect([gotX, gotY, gotW, gotH].map((v) => Math.round(v * 1000) / 1000)).toEqual([x, y, dw, dh]);
    expect(drawn[0].quality).toEqual(["image/jpeg", 0.82]);
    expect(bitmap.close).toHaveBeenCalled();
  });

  test("a file that does not decode gives null and draws nothing", async () => {
    const drawn: Drawn[] = [];
    fakeCanvas(drawn);
    vi.stubGlobal("createImageBitmap", vi.fn(async () => Promise.reject(new DOMException("bad", "InvalidStateError"))));
    expect(await squarePicture(new Blob(["not a picture"]))).toBeNull();
    expect(drawn).toHaveLength(0);
  });

  test("no 2D context gives null", async () => {
    fakeCanvas([], false);
    vi.stubGlobal("createImageBitmap", vi.fn(async () => bitmapOf(10, 10)));
    expect(await squarePicture(new Blob(["x"]))).toBeNull();
  });
});

describe("the dialog's uploads", () => {
  let app: Record<string, unknown> | null = null;
  let closed = 0;
  // Decodes held per file until the test lets them go.
  let held: Map<Blob, (b: unknown) => void>;

  const host: SavedDialogHost = {
    key: () => "",
    accountNameOf: () => null,
    hasPassword: () => false,
    linkedGuest: () => false,
    linkBusy: () => false,
    linkError: () => "",
    setLinkError: () => {},
    showNotice: () => {},
    reloadPresence: async () => {},
    reloadPasswordIds: async () => {},
    link: async () => {},
    unlink: async () => {},
  };

  beforeEach(() => {
    closed = 0;
    held = new Map();
    fakeCanvas([]);
    vi.stubGlobal(
      "createImageBitmap",
      vi.fn((file: Blob) => new Promise((resolve) => held.set(file, resolve))),
    );
    app = mount(SavedDeviceDialog, { target: document.body, props: { host, onClose: () => closed++ } });
    flushSync();
  });
  afterEach(() => {
    if (app) unmount(app);
    app = null;
    document.body.innerHTML = "";
  });

  function choose(file: Blob): void {
    const input = document.querySelector<HTMLInputElement>("[data-picture-file]")!;
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  };
  const shown = () => document.querySelector<HTMLImageElement>('[data-picture="upload"] img')?.getAttribute("src") ?? null;

  test("a newer upload wins over an older one that finishes later", async () => {
    const older = new Blob(["older"]);
    const newer = new Blob(["newer"]);
    choose(older);
    choose(newer);
    held.get(newer)!(bitmapOf(200, 100));
    await settle();
    const first = shown();
    expect(first).toMatch(/^data:image\/jpeg;base64,/);
    held.get(older)!(bitmapOf(300, 300));
    await settle();
    expect(shown()).toBe(first);
    expect(vi.mocked(HTMLCanvasElement.prototype.toDataURL)).toHaveBeenCalledTimes(2);
  });

  test("an undecodable file leaves the picture as it was", async () => {
    const bad = new Blob(["nope"]);
    vi.stubGlobal("createImageBitmap", vi.fn(async (f: Blob) => (f === bad ? Promise.reject(new Error("bad")) : bitmapOf(96, 96))));
    choose(new Blob(["good"]));
    await settle();
    const good = shown();
    expect(good).not.toBeNull();
    choose(bad);
    await settle();
    expect(shown()).toBe(good);
  });

  test("cancel while a picture decodes: the dialog closes and the late picture is dropped", async () => {
    const file = new Blob(["slow"]);
    choose(file);
    const cancel = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Cancel")!;
    cancel.click();
    flushSync();
    expect(closed).toBe(1);
    held.get(file)!(bitmapOf(96, 96));
    await settle();
    expect(shown()).toBeNull();
  });
});
