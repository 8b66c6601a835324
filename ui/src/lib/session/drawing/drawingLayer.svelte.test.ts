// The drawing layer's pointer and key handling on a mounted layer.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import DrawingLayer from "./DrawingLayer.svelte";
import { DrawingController } from "./controller";
import { drawingLabels } from "./layer";
import type { AnnotMsg } from "./strokes";

let app: Record<string, unknown> | null = null;
let sent: AnnotMsg[] = [];

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: 800, height: 600, x: 0, y: 0, right: 800, bottom: 600, toJSON() {} } as DOMRect);
  sent = [];
});
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

function setup() {
  const draw = new DrawingController((m) => sent.push(m));
  const target = document.createElement("div");
  document.body.appendChild(target);
  app = mount(DrawingLayer as any, { target, props: { draw, labels: drawingLabels((k) => `[${k}]`) } });
  flushSync();
  const layer = document.querySelector<HTMLElement>('[data-part="drawingLayer"]')!;
  const fire = (type: string, init: Record<string, unknown>) =>
    layer.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, pointerType: "mouse", button: 0, ...init }));
  return { draw, layer, fire };
}

describe("DrawingLayer", () => {
  test("a primary press draws, a right-button press never starts a stroke", () => {
    const { draw, fire } = setup();
    draw.start();
    flushSync();
    fire("pointerdown", { button: 2, clientX: 100, clientY: 100 });
    expect(draw.current).toBeNull();
    fire("pointerdown", { clientX: 400, clientY: 300 });
    fire("pointermove", { clientX: 600, clientY: 300 });
    fire("pointerdown", { pointerId: 2, clientX: 10, clientY: 10 });
    fire("pointerup", {});
    expect(draw.strokes.map((s) => s.pts)).toEqual([[32768, 32768, 49151, 32768]]);
  });

  test("while on, Escape stops drawing before other handlers and the context menu is suppressed", () => {
    const { draw, layer } = setup();
    const other = vi.fn();
    document.addEventListener("keydown", other, true);
    const menu = () => layer.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(menu()).toBe(true);
    draw.start();
    flushSync();
    expect(document.querySelector('[data-part="drawingToolbar"]')?.getAttribute("aria-label")).toBe("[draw.toolbar]");
    expect(menu()).toBe(false);
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect(draw.on).toBe(false);
    expect(other).not.toHaveBeenCalled();
    expect(document.querySelector('[data-part="drawingToolbar"]')).toBeNull();
    document.removeEventListener("keydown", other, true);
  });
});
