import { afterEach, describe, expect, test } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import AppRoot from "./AppRoot.svelte";
import Probe from "../testing/Probe.svelte";
import { views } from "./views";
import { resetCaps } from "../stores/caps";
import { nativeApi } from "../native";

const saved = { ...views };
let app: ReturnType<typeof mount> | null = null;

function mountAt(query: string, globals: Record<string, unknown> = {}) {
  history.replaceState(null, "", `/index.html${query}`);
  Object.assign(window, globals);
  app = mount(AppRoot, { target: document.body });
  flushSync();
  return document.body.querySelector(".app-root") as HTMLElement;
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  Object.assign(views, saved);
  for (const g of ["__APPROVE__", "__FILES__", "__TERMINAL__", "__AGENT_BADGE__", "__ANNOT_OVERLAY__"]) {
    delete (window as unknown as Record<string, unknown>)[g];
  }
  document.body.innerHTML = "";
});

describe("the root component", () => {
  test("picks the view of the window's role, once", () => {
    const root = mountAt("?session=9", { __APPROVE__: { id: 1, peer: "Ann", pw: "ok" } });
    expect(root.dataset.view).toBe("detachedSession");
    history.replaceState(null, "", "/index.html");
    flushSync();
    expect(root.dataset.view).toBe("detachedSession");
  });

  test("an unfilled view renders nothing", () => {
    views.drawingPad = null; // restored after each case
    const root = mountAt("?draw=on");
    expect(root.dataset.view).toBe("drawingPad");
    expect(root.children).toHaveLength(0);
  });

  test("a filled view gets the role's inputs", () => {
    views.terminalPanel = Probe;
    const root = mountAt("", { __TERMINAL__: { id: "4", peer: "Lab", standalone: 1 } });
    expect(root.dataset.view).toBe("terminalPanel");
    expect(JSON.parse(root.querySelector("[data-probe]")!.textContent!)).toEqual({ playId: 4, peer: "Lab", standalone: true });
  });

  test("the main window renders its root", () => {
    views.approval = Probe;
    const root = mountAt("?session=12a");
    expect(root.dataset.view).toBe("main");
    expect(root.querySelector("[data-probe]")).toBeNull();
  });
});

describe("the main window's splash", () => {
  test("shows the mark and the word, fades and is gone once 5 s passed without capabilities", async () => {
    const { vi } = await import("vitest");
    // No capabilities ever come: an earlier test's answer is dropped with its start.
    resetCaps();
    const caps = vi.spyOn(nativeApi, "localCaps").mockReturnValue(new Promise(() => {}));
    vi.useFakeTimers();
    try {
      const root = mountAt("");
      const splash = () => root.querySelector(".splash") as HTMLElement | null;
      expect(splash()!.textContent).toContain("Kestrune");
      expect(splash()!.querySelector("svg")!.getAttribute("width")).toBe("76");
      await vi.advanceTimersByTimeAsync(4999);
      flushSync();
      expect(splash()!.classList.contains("gone")).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      flushSync();
      expect(splash()!.classList.contains("gone")).toBe(true);
      await vi.advanceTimersByTimeAsync(500);
      flushSync();
      expect(splash()).toBeNull();
    } finally {
      vi.useRealTimers();
      caps.mockRestore();
    }
  });

  test("a pop-up shows no splash", () => {
    const root = mountAt("", { __FILES__: { id: 3, peer: "Office" } });
    expect(root.querySelector(".splash")).toBeNull();
  });
});
