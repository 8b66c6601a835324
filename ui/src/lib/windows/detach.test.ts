import { afterEach, describe, expect, test, vi } from "vitest";
import type { DetachPayload } from "../root/services";
import {
  CLOSED_CHECK_MS,
  MAIN_CLOSED,
  ORIGINAL_UNAVAILABLE,
  POPUP_BLOCKED,
  previewDetachOps,
  type PopupLike,
  type PreviewWindow,
} from "./detach";

const payload = (playId: unknown = 7): DetachPayload => ({
  session: { playId, target: { id: "123456789", name: "Desk" }, label: "Desk", displayIndex: 1 },
  view: { fit: "contain", hostAudioSilent: true },
  selfId: "999",
});

type Listener = (e: { data: unknown; source: unknown; origin: string }) => void;

// Two windows of one origin: messages go to the other's listeners at once.
class FakeWindow implements PreviewWindow {
  origin = "http://127.0.0.1:1";
  opener: PopupLike | null = null;
  listeners = new Set<Listener>();
  opened: { url: string; name: string; features: string; popup: FakePopup }[] = [];
  block = false;
  timers: { fn: () => void; ms: number }[] = [];
  open(url: string, name: string, features: string) {
    if (this.block) return null;
    const popup = new FakePopup(this);
    this.opened.push({ url, name, features, popup });
    return popup;
  }
  addEventListener(_t: "message", fn: Listener) {
    this.listeners.add(fn);
  }
  removeEventListener(_t: "message", fn: Listener) {
    this.listeners.delete(fn);
  }
  setInterval(fn: () => void, ms: number) {
    const t = { fn, ms };
    this.timers.push(t);
    return t;
  }
  clearInterval(h: unknown) {
    this.timers = this.timers.filter((t) => t !== h);
  }
  deliver(data: unknown, source: unknown) {
    for (const fn of [...this.listeners]) fn({ data, source, origin: this.origin });
  }
  tick() {
    for (const t of [...this.timers]) t.fn();
  }
}

// The pop-up as the main page sees it, and its own page's window.
class FakePopup implements PopupLike {
  closed = false;
  focused = 0;
  page = new FakeWindow();
  constructor(main: FakeWindow) {
    const popup = this;
    this.page.opener = {
      get closed() {
        return mainClosed.has(main);
      },
      close() {},
      focus() {},
      postMessage: (m: unknown) => main.deliver(structuredClone(m), popup),
    };
  }
  close() {
    this.closed = true;
  }
  focus() {
    this.focused++;
  }
  postMessage(m: unknown) {
    this.page.deliver(structuredClone(m), null);
  }
}
const mainClosed = new Set<FakeWindow>();

describe("detaching in the browser preview", () => {
  test("opens a 1100 × 720 pop-up named after the play id, which fetches the payload unchanged", async () => {
    const main = new FakeWindow();
    const ops = previewDetachOps(main);
    await ops.detach(payload());
    expect(main.opened).toHaveLength(1);
    expect(main.opened[0]).toMatchObject({ url: "?session=7", name: "kestrune-session-7" });
    expect(main.opened[0].features).toContain("width=1100");
    expect(main.opened[0].features).toContain("height=720");
    const popupOps = previewDetachOps(main.opened[0].popup.page);
    await expect(popupOps.fetch(7)).resolves.toEqual(payload());
    // Another session's id is not this main page's to give.
    await expect(popupOps.fetch(8)).rejects.toThrow(ORIGINAL_UNAVAILABLE);
    ops.focus(7);
    expect(main.opened[0].popup.focused).toBe(1);
  });

  test("a blocked pop-up asks for pop-ups to be allowed", async () => {
    const main = new FakeWindow();
    main.block = true;
    await expect(previewDetachOps(main).detach(payload())).rejects.toThrow(POPUP_BLOCKED);
    expect(main.timers).toEqual([]);
  });

  test("a pop-up closed by the user counts as a closed session at the next check", async () => {
    const main = new FakeWindow();
    const ops = previewDetachOps(main);
    const closed: number[] = [];
    ops.listen(() => {}, (id) => closed.push(id));
    await ops.detach(payload());
    expect(main.timers.map((t) => t.ms)).toEqual([CLOSED_CHECK_MS]);
    main.tick();
    expect(closed).toEqual([]);
    main.opened[0].popup.close();
    main.tick();
    expect(closed).toEqual([7]);
    // Told once; the check stops with no pop-up left.
    main.tick();
    expect(closed).toEqual([7]);
    expect(main.timers).toEqual([]);
  });

  test("returning hands the payload to the main page and closes the pop-up; a closed main page says so", async () => {
    const main = new FakeWindow();
    const ops = previewDetachOps(main);
    const back: DetachPayload[] = [];
    const closed: number[] = [];
    ops.listen((p) => back.push(p), (id) => closed.push(id));
    await ops.detach(payload());
    const popup = main.opened[0].popup;
    const popupOps = previewDetachOps(popup.page);
    const returned = { ...payload(), view: { fit: "cover" } };
    await popupOps.reattach(returned);
    expect(back).toEqual([returned]);
    expect(popup.closed).toBe(true);
    main.tick();
    expect(closed).toEqual([]);

    await ops.detach(payload(9));
    const second = previewDetachOps(main.opened[1].popup.page);
    mainClosed.add(main);
    await expect(second.reattach(payload(9))).rejects.toThrow(MAIN_CLOSED);
    await expect(second.fetch(9)).rejects.toThrow(ORIGINAL_UNAVAILABLE);
    mainClosed.delete(main);
  });

  test("a page opened without a main page, or whose main page never answers, gets the unavailable text", async () => {
    const alone = new FakeWindow();
    await expect(previewDetachOps(alone).fetch(7)).rejects.toThrow(ORIGINAL_UNAVAILABLE);
    const mute = new FakeWindow();
    mute.opener = { closed: false, close() {}, focus() {}, postMessage() {} };
    await expect(previewDetachOps(mute, 20).fetch(7)).rejects.toThrow(ORIGINAL_UNAVAILABLE);
  });

  test("close ends the pop-up and reports the session closed; a payload without a play id is refused", async () => {
    const main = new FakeWindow();
    const ops = previewDetachOps(main);
    const closed: number[] = [];
    ops.listen(() => {}, (id) => closed.push(id));
    await ops.detach(payload());
    await ops.close(7);
    expect(main.opened[0].popup.closed).toBe(true);
    expect(closed).toEqual([7]);
    for (const bad of ["x", -1, 1.5])
      await expect(ops.detach(payload(bad))).rejects.toThrow("The session has no play id.");
    await expect(ops.detach({ session: {}, view: null, selfId: "1" })).rejects.toThrow("The session has no play id.");
    expect(main.opened).toHaveLength(1);
  });
});

describe("detaching inside the application", () => {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  let answer: (cmd: string) => Promise<unknown> = () => Promise.resolve(null);
  // The page decides once, as it loads, whether it runs inside the application.
  async function install() {
    Object.defineProperty(window, "__KESTRUNE_IPC__", {
      configurable: true,
      value: {
        invoke: (cmd: string, args: Record<string, unknown>) => (calls.push({ cmd, args: args ?? {} }), answer(cmd)),
        listen: (event: string, h: (p: unknown) => void) => (handlers.set(event, h), Promise.resolve(() => handlers.delete(event))),
        emit: () => Promise.resolve(null),
        emitTo: () => Promise.resolve(null),
        label: "main",
      },
    });
    vi.resetModules();
    return (await import("./detach")).shellDetachOps;
  }
  afterEach(() => {
    delete (window as { __KESTRUNE_IPC__?: unknown }).__KESTRUNE_IPC__;
    calls.length = 0;
    handlers.clear();
    answer = () => Promise.resolve(null);
    vi.resetModules();
  });

  test("each operation calls its command with the id and the payload unchanged", async () => {
    const ops = (await install())();
    answer = (cmd) => Promise.resolve(cmd === "detached_session" ? payload() : null);
    await ops.detach(payload());
    await expect(ops.fetch(7)).resolves.toEqual(payload());
    await ops.reattach(payload());
    await ops.close(7);
    ops.focus(7);
    await vi.waitFor(() => expect(calls.length).toBe(6));
    expect(calls).toEqual([
      { cmd: "detach_session", args: { id: 7, payload: payload() } },
      { cmd: "detached_session", args: { id: 7 } },
      { cmd: "reattach_session", args: { id: 7, payload: payload() } },
      { cmd: "close_session_window", args: { id: 7 } },
      { cmd: "plugin:window|show", args: { label: "session-7" } },
      { cmd: "plugin:window|set_focus", args: { label: "session-7" } },
    ]);
  });

  test("a refused command's text reaches the caller, and session-reattached reaches the listener", async () => {
    const ops = (await install())();
    answer = () => Promise.reject("not available in this build");
    await expect(ops.detach(payload())).rejects.toBe("not available in this build");
    const back: unknown[] = [];
    const off = ops.listen((p) => back.push(p), () => {});
    await vi.waitFor(() => expect(handlers.has("session-reattached")).toBe(true));
    handlers.get("session-reattached")!(payload());
    expect(back).toEqual([payload()]);
    off();
    await vi.waitFor(() => expect(handlers.has("session-reattached")).toBe(false));
  });
});
