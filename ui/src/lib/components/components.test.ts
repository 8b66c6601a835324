import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { get } from "svelte/store";
import { focusTrap } from "./focusTrap";
import { openOverlays } from "./overlays";
import { lifetimeGuard } from "./lifetime";
import { poller } from "./poller";
import { duration, relativeTime, JUST_NOW } from "./format";
import { ICON_NAMES } from "./icons";
import Icon from "./Icon.svelte";
import BrandMark from "./BrandMark.svelte";
import Modal from "./Modal.svelte";
import { translate } from "../texts";

afterEach(() => {
  document.body.innerHTML = "";
});

function tab(shift = false) {
  const target = (document.activeElement as HTMLElement) ?? document.body;
  const e = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e;
}

function dialog(html: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  document.body.appendChild(el);
  return el;
}

describe("focusTrap", () => {
  test("first focus skips the close button; Tab and Shift+Tab wrap", () => {
    const el = dialog(`<button data-close id="close">x</button><input id="a"><a id="b" href="#">b</a><button id="c">c</button>`);
    const trap = focusTrap(el);
    expect(document.activeElement?.id).toBe("a");
    (document.getElementById("c") as HTMLElement).focus();
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("close");
    expect(tab(true).defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("c");
    // Inside the list the browser moves focus itself.
    (document.getElementById("a") as HTMLElement).focus();
    expect(tab().defaultPrevented).toBe(false);
    trap.destroy();
  });

  test("only a close button: it gets the focus", () => {
    const el = dialog(`<button data-close id="close">x</button>`);
    focusTrap(el);
    expect(document.activeElement?.id).toBe("close");
  });

  test("skips what is not focusable: disabled, tabindex -1, inert, hidden, a link without target", () => {
    const el = dialog(`
      <div inert><button id="inert">i</button></div>
      <button id="dis" disabled>d</button>
      <span tabindex="-1" id="neg">n</span>
      <a id="nohref">x</a>
      <button id="hid" style="display:none">h</button>
      <div hidden><button id="hid2">h</button></div>
      <span tabindex="0" id="t0">t</span>
      <button id="last">l</button>`);
    focusTrap(el);
    expect(document.activeElement?.id).toBe("t0");
    tab(true);
    expect(document.activeElement?.id).toBe("last");
    tab();
    expect(document.activeElement?.id).toBe("t0");
  });

  test("with nothing focusable the element itself holds the focus", () => {
    const el = dialog(`<p>text only</p>`);
    focusTrap(el);
    expect(document.activeElement).toBe(el);
    expect(el.getAttribute("tabindex")).toBe("-1");
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(el);
    expect(tab(true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(el);
  });

  test("focus already inside stays where it is", () => {
    const el = dialog(`<button id="a">a</button><button id="b">b</button>`);
    (document.getElementById("b") as HTMLElement).focus();
    focusTrap(el);
    expect(document.activeElement?.id).toBe("b");
  });

  test("focus returns on removal, only to an element still in the document", () => {
    const opener = dialog(`<button id="opener">o</button>`).firstElementChild as HTMLElement;
    opener.focus();
    const el = dialog(`<button id="in">in</button>`);
    const trap = focusTrap(el);
    expect(document.activeElement?.id).toBe("in");
    trap.destroy();
    expect(document.activeElement).toBe(opener);

    opener.focus();
    const trap2 = focusTrap(el);
    opener.remove();
    (document.getElementById("in") as HTMLElement).focus();
    trap2.destroy();
    expect(document.activeElement?.id).toBe("in");
  });
});

describe("openOverlays", () => {
  test("a release subtracts once, never below zero", () => {
    const start = get(openOverlays);
    const a = openOverlays.open();
    const b = openOverlays.open();
    expect(get(openOverlays)).toBe(start + 2);
    a();
    a();
    expect(get(openOverlays)).toBe(start + 1);
    b();
    expect(get(openOverlays)).toBe(start);
    b();
    expect(get(openOverlays)).toBe(start);
    expect(start).toBe(0);
  });
});

describe("Modal", () => {
  function open(title: string, onClose = vi.fn()) {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const c = mount(Modal, { target: host, props: { title, onClose } });
    flushSync();
    return { c, onClose, host };
  }

  test("the focus it starts with survives the move to the end of the body", () => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const { c } = open("Rename");
    // only the close button: it holds the focus, inside the moved dialog
    const dlg = document.querySelector('[role="dialog"]') as HTMLElement;
    expect(dlg.contains(document.activeElement)).toBe(true);
    unmount(c);
    expect(document.activeElement).toBe(opener);
  });

  test("a dialog labelled by its title at the end of the body, with a labelled close button", () => {
    const { c, host } = open("Rename");
    const dlg = document.querySelector('[role="dialog"]') as HTMLElement;
    expect(dlg.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(dlg.getAttribute("aria-labelledby")!)?.textContent).toBe("Rename");
    expect(document.body.lastElementChild?.classList.contains("backdrop")).toBe(true);
    expect(host.querySelector(".backdrop")).toBeNull();
    const close = dlg.querySelector("button[aria-label]") as HTMLElement;
    expect(close.getAttribute("aria-label")).toBe(translate("modal.close"));
    expect(close.getAttribute("aria-label")).not.toBe("modal.close");
    unmount(c);
    flushSync();
    expect(document.querySelector(".backdrop")).toBeNull();
  });

  test("Escape anywhere, the backdrop and the close button call onClose; a click inside does not", () => {
    const { c, onClose } = open("A");
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(onClose).toHaveBeenCalledTimes(1);
    (document.querySelector(".modal-body") as HTMLElement).click();
    expect(onClose).toHaveBeenCalledTimes(1);
    (document.querySelector(".backdrop") as HTMLElement).click();
    expect(onClose).toHaveBeenCalledTimes(2);
    (document.querySelector(".modal-head button") as HTMLElement).click();
    expect(onClose).toHaveBeenCalledTimes(3);
    unmount(c);
    flushSync();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  test("two open dialogs keep the count above zero until both close", () => {
    const a = open("A");
    const b = open("B");
    expect(get(openOverlays)).toBe(2);
    unmount(a.c);
    flushSync();
    expect(get(openOverlays)).toBe(1);
    unmount(b.c);
    flushSync();
    expect(get(openOverlays)).toBe(0);
  });
});

describe("Icon and BrandMark", () => {
  test("every name draws a line, an unknown one nothing", () => {
    expect(ICON_NAMES).toHaveLength(58);
    const host = document.createElement("div");
    document.body.appendChild(host);
    for (const name of ICON_NAMES) {
      const c = mount(Icon, { target: host, props: { name } });
      flushSync();
      const svg = host.querySelector("svg")!;
      expect(svg.querySelector("path")?.getAttribute("d"), name).toBeTruthy();
      expect(svg.getAttribute("stroke")).toBe("currentColor");
      expect(svg.getAttribute("fill")).toBe("none");
      expect(svg.getAttribute("stroke-linecap")).toBe("round");
      expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
      unmount(c);
    }
    const c = mount(Icon, { target: host, props: { name: "noSuchIcon", size: 16 } });
    flushSync();
    expect(host.querySelector("svg")?.getAttribute("width")).toBe("16");
    expect(host.querySelector("svg path")).toBeNull();
    unmount(c);
  });

  test("two marks on one page use gradients of their own", () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    mount(BrandMark, { target: host, props: {} });
    mount(BrandMark, { target: host, props: { size: 40 } });
    flushSync();
    const ids = [...host.querySelectorAll("linearGradient, radialGradient")].map((g) => g.id);
    expect(new Set(ids).size).toBe(4);
    const fills = [...host.querySelectorAll("rect[fill^='url']")].map((r) => r.getAttribute("fill")!.slice(5, -1));
    expect(fills.every((f) => ids.includes(f))).toBe(true);
  });
});

describe("lifetimeGuard", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("latest: only the newest check of a key holds, and none after dispose", () => {
    const g = lifetimeGuard();
    const first = g.latest("load");
    const other = g.latest("save");
    expect(first()).toBe(true);
    const second = g.latest("load");
    expect(first()).toBe(false);
    expect(second()).toBe(true);
    expect(other()).toBe(true);
    g.cancel("load");
    expect(second()).toBe(false);
    g.dispose();
    expect(g.alive).toBe(false);
    expect(other()).toBe(false);
  });

  test("after: one timer per key, cleared, and nothing once disposed", () => {
    const g = lifetimeGuard();
    const ran: string[] = [];
    g.after("t", 100, () => ran.push("old"));
    g.after("t", 100, () => ran.push("new"));
    g.after("u", 50, () => ran.push("u"));
    g.clear("u");
    vi.advanceTimersByTime(100);
    expect(ran).toEqual(["new"]);
    g.after("t", 100, () => ran.push("late"));
    g.dispose();
    vi.advanceTimersByTime(200);
    g.after("t", 10, () => ran.push("dead"));
    vi.advanceTimersByTime(20);
    expect(ran).toEqual(["new"]);
  });
});

describe("poller", () => {
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
  });
  afterEach(() => vi.useRealTimers());
  const becomeVisible = () => {
    hidden = false;
    document.dispatchEvent(new Event("visibilitychange"));
  };

  test("started hidden: no call until the page becomes visible", async () => {
    hidden = true;
    const fetch = vi.fn(() => Promise.resolve(1));
    const apply = vi.fn();
    const stop = poller(fetch, apply, 1000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetch).not.toHaveBeenCalled();
    becomeVisible();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(apply).toHaveBeenCalledWith(1);
    stop();
  });

  test("never two calls at once; a result after stop is not applied", async () => {
    let resolve: (v: number) => void = () => {};
    const fetch = vi.fn(() => new Promise<number>((r) => (resolve = r)));
    const apply = vi.fn();
    const stop = poller(fetch, apply, 1000);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3500);
    becomeVisible();
    expect(fetch).toHaveBeenCalledTimes(1);
    resolve(7);
    await vi.advanceTimersByTimeAsync(0);
    expect(apply).toHaveBeenCalledWith(7);
    await vi.advanceTimersByTimeAsync(500);
    expect(fetch).toHaveBeenCalledTimes(2);
    stop();
    resolve(8);
    await vi.advanceTimersByTimeAsync(5000);
    expect(apply).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  test("a failed call is ignored and the next interval asks again", async () => {
    const fetch = vi.fn().mockRejectedValueOnce(new Error("no")).mockResolvedValue(2);
    const apply = vi.fn();
    const stop = poller(fetch, apply, 1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(apply).toHaveBeenCalledExactlyOnceWith(2);
    stop();
  });
});

describe("time formatters", () => {
  const now = 1_800_000_000_000;
  test.each([
    [0, JUST_NOW],
    [59_400, JUST_NOW],
    [-5_000, JUST_NOW],
    [60_000, "1 minute ago"],
    [59 * 60_000, "59 minutes ago"],
    [3_600_000, "1 hour ago"],
    [23 * 3_600_000, "23 hours ago"],
    [86_400_000, "1 day ago"],
    [3 * 86_400_000, "3 days ago"],
  ])("%d ms ago → %s", (ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });

  test.each([
    [0, "00:00"],
    [999, "00:00"],
    [-4000, "00:00"],
    [65_000, "01:05"],
    [(59 * 60 + 59) * 1000, "59:59"],
    [3_600_000, "1:00:00"],
    [(10 * 3600 + 2 * 60 + 3) * 1000 + 500, "10:02:03"],
  ])("duration %d → %s", (ms, text) => {
    expect(duration(ms)).toBe(text);
  });
});
