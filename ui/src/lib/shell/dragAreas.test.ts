import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { collectDragAreas, isLinuxAgent, pressMovesWindow, REPORT_DELAY_MS, startDragAreaTracker, type DragAreas } from "./dragAreas";

// Elements get their boxes from data-box="x y w h" (happy-dom lays nothing out).
function stubBoxes(root: ParentNode = document) {
  for (const el of root.querySelectorAll<HTMLElement>("*")) {
    el.getBoundingClientRect = () => {
      const [x, y, w, h] = (el.dataset.box ?? "0 0 0 0").split(" ").map(Number);
      return { x, y, width: w, height: h, left: x, top: y, right: x + w, bottom: y + h, toJSON: () => ({}) } as DOMRect;
    };
  }
}

function fixture(html: string) {
  document.body.innerHTML = html;
  stubBoxes();
}

const rect = (x: number, y: number, w: number, h: number) => ({ x, y, w, h });

afterEach(() => {
  document.body.innerHTML = "";
});

describe("collecting the drag areas", () => {
  test.each([
    {
      what: '"false" gives neither an area nor holes',
      html: `<header data-drag-region="false" data-box="0 0 800 40"><button data-box="10 5 30 30"></button></header>`,
      want: { areas: [], holes: [] },
    },
    {
      what: '"deep" holes only the interactive descendants',
      html: `<header data-drag-region="deep" data-box="0 0 800 40">
        <span data-box="5 5 100 20">title</span>
        <button data-box="700 5 30 30"></button>
        <a href="#x" data-box="600 5 40 30"></a><a data-box="1 1 1 1"></a>
        <div data-box="500 5 20 20"><input data-box="501 6 10 10"></div>
        <div tabindex="0" data-box="400 5 20 20"></div><div tabindex="-1" data-box="380 5 20 20"></div>
        <div role="tab" data-box="300 5 20 20"></div><div role="note" data-box="280 5 20 20"></div>
        <div contenteditable="true" data-box="200 5 20 20"></div><div contenteditable="false" data-box="180 5 20 20"></div>
      </header>`,
      want: {
        areas: [rect(0, 0, 800, 40)],
        holes: [rect(700, 5, 30, 30), rect(600, 5, 40, 30), rect(501, 6, 10, 10), rect(400, 5, 20, 20), rect(300, 5, 20, 20), rect(200, 5, 20, 20)],
      },
    },
    {
      what: "any other value holes every descendant",
      html: `<header data-drag-region="" data-box="0 0 800 40"><span data-box="5 5 100 20"><b data-box="6 6 10 10"></b></span></header>`,
      want: { areas: [rect(0, 0, 800, 40)], holes: [rect(5, 5, 100, 20), rect(6, 6, 10, 10)] },
    },
    {
      what: "a nested region is an area and no hole",
      html: `<header data-drag-region="true" data-box="0 0 800 40">
        <div data-drag-region="deep" data-box="100 0 200 40"></div>
        <div data-drag-region="false" data-box="400 0 50 40"></div>
      </header>`,
      want: { areas: [rect(0, 0, 800, 40), rect(100, 0, 200, 40)], holes: [rect(400, 0, 50, 40)] },
    },
    {
      what: "an empty box is skipped, as area and as hole",
      html: `<header data-drag-region="deep" data-box="0 0 800 40"><button data-box="5 5 0 30"></button><button data-box="9 5 30 30"></button></header>
        <nav data-drag-region="true" data-box="0 40 0 40"><span data-box="1 41 5 5"></span></nav>`,
      want: { areas: [rect(0, 0, 800, 40)], holes: [rect(9, 5, 30, 30)] },
    },
  ])("$what", ({ html, want }) => {
    fixture(html);
    expect(collectDragAreas()).toEqual(want);
  });

  test.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36", true],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0", false],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", false],
  ])("Linux in %s: %s", (ua, linux) => {
    expect(isLinuxAgent(ua)).toBe(linux);
  });
});

describe("the tracker", () => {
  let sent: DragAreas[];
  let drags: number;
  let stop: (() => void) | null;
  const start = (send?: (a: DragAreas) => Promise<unknown>) => {
    stop = startDragAreaTracker({
      send: send ?? ((a) => (sent.push(a), Promise.reject("not available in this build"))),
      drag: () => (drags++, Promise.resolve(null)),
    });
  };
  beforeEach(() => {
    vi.useFakeTimers();
    sent = [];
    drags = 0;
    stop = null;
  });
  afterEach(() => {
    stop?.();
    vi.useRealTimers();
  });

  test("20 changes in 200 ms give one report; an unchanged layout sends nothing more", async () => {
    fixture(`<header id="bar" data-drag-region="deep" data-box="0 0 800 40"><button data-box="700 5 30 30"></button></header>`);
    start();
    expect(sent).toEqual([{ areas: [rect(0, 0, 800, 40)], holes: [rect(700, 5, 30, 30)] }]);
    const bar = document.getElementById("bar")!;
    // One change every 9 ms: the first arms the one timer, which the others
    // do not push back.
    for (let i = 0; i < 20; i++) {
      bar.dataset.box = `0 0 ${810 + i} 40`;
      await vi.advanceTimersByTimeAsync(9);
    }
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS - 20 * 9);
    expect(sent).toHaveLength(2);
    expect(sent[1].areas).toEqual([rect(0, 0, 829, 40)]);
    // Changes that leave every box as it was: nothing more.
    bar.setAttribute("title", "moved nothing");
    bar.appendChild(document.createElement("i"));
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS * 3);
    window.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS * 3);
    expect(sent).toHaveLength(2);
  });

  test("a window resize arms the timer; a failing or throwing send changes nothing", async () => {
    fixture(`<header id="bar" data-drag-region="true" data-box="0 0 800 40"></header>`);
    start(() => {
      sent.push(collectDragAreas());
      throw new Error("bridge down");
    });
    expect(sent).toHaveLength(1);
    const bar = document.getElementById("bar")!;
    // A box change that no observer sees: only the resize tells.
    bar.getBoundingClientRect = () => ({ left: 0, top: 0, width: 640, height: 40 }) as DOMRect;
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS * 2);
    expect(sent).toHaveLength(1);
    window.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS);
    expect(sent).toHaveLength(2);
    expect(sent[1].areas).toEqual([rect(0, 0, 640, 40)]);
  });

  test("removed, it observes, listens and reports no more", async () => {
    fixture(`<header id="bar" data-drag-region="true" data-box="0 0 800 40"></header>`);
    start();
    const bar = document.getElementById("bar")!;
    bar.dataset.box = "0 0 700 40"; // arms the timer
    await Promise.resolve();
    stop!();
    stop = null;
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS * 2);
    window.dispatchEvent(new Event("resize"));
    bar.dataset.box = "0 0 600 40";
    await vi.advanceTimersByTimeAsync(REPORT_DELAY_MS * 2);
    bar.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
    expect(sent).toHaveLength(1);
    expect(drags).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a primary press on an area moves the window once; a press on a hole or with another button does not", () => {
    fixture(`<header id="bar" data-drag-region="deep" data-box="0 0 800 40">
      <span id="title" data-box="5 5 100 20">Kestrune</span>
      <button id="close" data-box="700 5 30 30"><svg id="icon"></svg></button>
    </header>
    <nav id="plain" data-drag-region="true" data-box="0 40 100 40"><span id="inner" data-box="1 41 5 5"></span></nav>
    <main id="content" data-box="0 80 800 600"></main>`);
    start();
    const press = (id: string, button = 0) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("mousedown", { button, bubbles: true }));
    press("bar");
    expect(drags).toBe(1);
    press("title");
    expect(drags).toBe(2);
    for (const [id, button] of [["close", 0], ["icon", 0], ["bar", 2], ["bar", 1], ["content", 0], ["inner", 0]] as const) {
      press(id, button);
      expect(drags, `${id} with button ${button}`).toBe(2);
    }
    press("plain");
    expect(drags).toBe(3);
  });

  test("the press rule without a tracker", () => {
    fixture(`<div data-drag-region="deep"><label id="l"><span id="s"></span></label><div id="d"></div></div>`);
    expect(pressMovesWindow(document.getElementById("s"))).toBe(false);
    expect(pressMovesWindow(document.getElementById("d"))).toBe(true);
    expect(pressMovesWindow(null)).toBe(false);
  });
});
