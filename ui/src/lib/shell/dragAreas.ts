// The window's drag areas on Linux: elements marked `data-drag-region` move
// the window when pressed, except on their holes. The areas are reported to
// native code with `set_drag_areas` whenever the layout changes, and a
// primary-button press on an area outside its holes asks the shell to begin
// the move.

import { invoke, startDragging } from "./ipc";

export const DRAG_ATTRIBUTE = "data-drag-region";
export const REPORT_DELAY_MS = 200;

export type Rect = { x: number; y: number; w: number; h: number };
export type DragAreas = { areas: Rect[]; holes: Rect[] };

// What stays clickable inside a "deep" region.
const INTERACTIVE = [
  "button",
  "a[href]",
  "input",
  "select",
  "textarea",
  "label",
  "summary",
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]:not([tabindex="-1"])',
  ...["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"].map((r) => `[role="${r}"]`),
].join(", ");

const REGION = `[${DRAG_ATTRIBUTE}]:not([${DRAG_ATTRIBUTE}="false"])`;

// Only where native code cannot take the shell's own drag attribute.
export function isLinuxAgent(userAgent: string): boolean {
  return /Linux/.test(userAgent) && !/Android/.test(userAgent);
}

function box(el: Element): Rect | null {
  const r = el.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return null;
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}

function isRegion(el: Element): boolean {
  return el.matches(REGION);
}

function holesOf(region: Element): Element[] {
  const deep = region.getAttribute(DRAG_ATTRIBUTE) === "deep";
  return [...region.querySelectorAll(deep ? INTERACTIVE : "*")].filter((d) => !isRegion(d));
}

export function collectDragAreas(root: ParentNode = document): DragAreas {
  const areas: Rect[] = [];
  const holes: Rect[] = [];
  for (const region of root.querySelectorAll(REGION)) {
    const area = box(region);
    if (!area) continue;
    areas.push(area);
    for (const hole of holesOf(region)) {
      const b = box(hole);
      if (b) holes.push(b);
    }
  }
  return { areas, holes };
}

// Whether a press on `target` begins a move: inside an area and on none of
// its holes (the same holes as reported).
export function pressMovesWindow(target: Element | null): boolean {
  const region = target?.closest(REGION);
  if (!target || !region) return false;
  if (target === region) return true;
  const deep = region.getAttribute(DRAG_ATTRIBUTE) === "deep";
  if (!deep) return false;
  for (let el: Element | null = target; el && el !== region; el = el.parentElement) {
    if (el.matches(INTERACTIVE)) return false;
  }
  return true;
}

export type TrackerOptions = {
  root?: ParentNode;
  win?: Window;
  send?: (areas: DragAreas) => Promise<unknown>;
  drag?: () => Promise<unknown>;
};

// Reports at once, then at most once per 200 ms after a change of the root's
// size, of the body's subtree or of the window's size; and moves the window
// on a press. The function it answers removes every observer, listener and
// timer.
export function startDragAreaTracker(options: TrackerOptions = {}): () => void {
  const win = options.win ?? window;
  const doc = win.document;
  const root = options.root ?? doc;
  const send = options.send ?? ((areas: DragAreas) => invoke("set_drag_areas", areas));
  const drag = options.drag ?? startDragging;

  let last: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;

  const report = () => {
    timer = null;
    if (stopped) return;
    let text: string;
    let areas: DragAreas;
    try {
      areas = collectDragAreas(root);
      text = JSON.stringify(areas);
    } catch {
      return;
    }
    if (text === last) return;
    last = text;
    try {
      send(areas).catch(() => {});
    } catch {
      // A failed report changes nothing for the page.
    }
  };
  const arm = () => {
    if (timer === null && !stopped) timer = setTimeout(report, REPORT_DELAY_MS);
  };

  const onPress = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if (!pressMovesWindow(e.target instanceof Element ? e.target : null)) return;
    try {
      drag().catch(() => {});
    } catch {
      // Not moving is all a failure means.
    }
  };

  const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(arm);
  resize?.observe(doc.documentElement);
  const mutations = new MutationObserver(arm);
  if (doc.body) mutations.observe(doc.body, { childList: true, subtree: true, attributes: true });
  win.addEventListener("resize", arm);
  doc.addEventListener("mousedown", onPress);

  report();

  return () => {
    stopped = true;
    resize?.disconnect();
    mutations.disconnect();
    win.removeEventListener("resize", arm);
    doc.removeEventListener("mousedown", onPress);
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}
