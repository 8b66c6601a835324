// The terminal window's pieces against a scripted shell and a widget double:
// bytes both ways, close reasons, acknowledgement batching, the clipboard
// keys, and the panel's tabs, queue and connection states.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";
import type { Widget, WidgetKit } from "./TerminalView";

let shell: ReturnType<typeof fakeShell> | null = null;
afterEach(() => {
  shell?.restore();
  shell = null;
  vi.useRealTimers();
});

async function load(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  shell = fakeShell(answer);
  vi.resetModules();
  return {
    api: await import("./api"),
    view: await import("./TerminalView"),
    panel: await import("./panel"),
  };
}

const bytesOf = (s: string) => new TextEncoder().encode(s);

describe("bytes and reasons", () => {
  test("Base64 carries every byte value and UTF-8 text unchanged; bad text decodes to nothing", async () => {
    const { api } = await load();
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(api.fromBase64(api.toBase64(all))).toEqual(all);
    const text = "añ€😀";
    expect(new TextDecoder().decode(api.fromBase64(api.toBase64(bytesOf(text)))!)).toBe(text);
    for (const bad of ["abc", "a===", "@@@@", "YQ", 17, null]) expect(api.fromBase64(bad)).toBeNull();
  });

  test("a long paste goes to the host in pieces of at most 64 KiB, in order", async () => {
    const { api } = await load();
    const big = Uint8Array.from({ length: 3 * 65536 + 10 }, (_, i) => i % 251);
    await api.terminalApi.input(7, 2, big);
    const pieces = shell!.calls.filter((c) => c.cmd === "terminal_input").map((c) => api.fromBase64(c.args.data)!);
    expect(pieces.map((p) => p.length)).toEqual([65536, 65536, 65536, 10]);
    const joined = new Uint8Array(big.length);
    let at = 0;
    for (const p of pieces) (joined.set(p, at), (at += p.length));
    expect(joined).toEqual(big);
    expect(shell!.calls[0].args).toMatchObject({ id: 7, term: 2 });
  });

  test("an output chunk that does not decode is dropped whole with one log line", async () => {
    const { api } = await load();
    const got: unknown[] = [];
    await Promise.all(api.listenTerminal(5, (e) => got.push(e)));
    shell!.fire("terminal-data", { id: 5, term: 1, data: "not base64!" });
    shell!.fire("terminal-data", { id: 6, term: 1, data: api.toBase64(bytesOf("other session")) });
    shell!.fire("terminal-data", { id: 5, term: 1, data: api.toBase64(bytesOf("ok")) });
    expect(got).toEqual([{ kind: "data", term: 1, bytes: bytesOf("ok") }]);
    expect(shell!.calls.filter((c) => c.cmd === "ui_log")).toHaveLength(1);
  });

  test.each([
    ["exit:3", translate("terminal.exited", { code: "3" })],
    ["spawn:No such file", translate("terminal.spawnFailed", { error: "No such file" })],
    ...["closed", "view-only", "off", "limit", "game", "lost", "no-answer", "session", "not-allowed"].map((r) => [r, translate(`terminal.reason.${r}`)]),
    ["weird", translate("terminal.reason.other", { reason: "weird" })],
    ["", translate("terminal.reason.other", { reason: "" })],
  ])("close reason %j", async (reason, text) => {
    const { api } = await load();
    expect(api.closeReasonText(reason)).toBe(text);
    expect(text).not.toMatch(/^terminal\./);
  });
});

// The widget double: writes wait for `flush` to call their callbacks, as the
// widget calls them once it has parsed the data.
function widgetDouble() {
  const h: Record<string, (...a: any[]) => unknown> = {};
  const written: (Uint8Array | string)[] = [];
  const callbacks: (() => void)[] = [];
  let selection = "";
  const widget: Widget & { pasted: string[]; disposed: boolean } = {
    cols: 100,
    rows: 30,
    pasted: [],
    disposed: false,
    buffer: { active: { cursorX: 0 } },
    open: () => {},
    write: (d, done) => {
      written.push(d);
      if (done) callbacks.push(done);
    },
    paste(text) {
      this.pasted.push(text);
    },
    focus: () => {},
    dispose() {
      this.disposed = true;
    },
    hasSelection: () => selection !== "",
    getSelection: () => selection,
    onData: (run) => (h.data = run),
    onBinary: (run) => (h.binary = run),
    onResize: (run) => (h.resize = run),
    attachCustomKeyEventHandler: (run) => (h.key = run as (...a: any[]) => unknown),
  };
  const kit: WidgetKit = { widget, fit: () => {} };
  return {
    kit,
    widget,
    written,
    h,
    flush: () => callbacks.splice(0).forEach((c) => c()),
    select: (s: string) => (selection = s),
  };
}

function handlers(mac = false) {
  return {
    input: [] as Uint8Array[],
    consumed: [] as number[],
    copied: [] as string[],
    onInput(b: Uint8Array) {
      this.input.push(b);
    },
    onResize() {},
    onConsumed(n: number) {
      this.consumed.push(n);
    },
    copy(t: string) {
      this.copied.push(t);
    },
    paste: () => "pasted text",
    mac,
  };
}

describe("TerminalView", () => {
  test("the widget gets the look the page asks for", async () => {
    const { view } = await load();
    const o = view.widgetOptions(false) as any;
    expect(o).toMatchObject({ cursorBlink: true, fontSize: 13, scrollback: 5000, macOptionIsMeta: false });
    expect(o.theme).toMatchObject({ foreground: "#e6edf3", selectionBackground: "rgba(90, 224, 240, 0.3)" });
    expect(o.theme.cursorAccent).toBe(o.theme.background);
    expect((view.widgetOptions(true) as any).macOptionIsMeta).toBe(true);
  });

  test("writes at 0, 5 and 10 ms are acknowledged once, with their sum, at 25 ms, and only once drawn", async () => {
    const { view } = await load();
    vi.useFakeTimers();
    const d = widgetDouble();
    const hs = handlers();
    const v = new view.TerminalView(hs, async () => d.kit);
    expect(await v.mount(document.createElement("div"))).toEqual({ cols: 100, rows: 30 });
    v.write(bytesOf("abc"));
    vi.advanceTimersByTime(100);
    expect(hs.consumed).toEqual([]);
    d.flush();
    vi.advanceTimersByTime(5);
    v.write(bytesOf("defgh"));
    d.flush();
    vi.advanceTimersByTime(5);
    v.write(bytesOf("ij"));
    d.flush();
    vi.advanceTimersByTime(14);
    expect(hs.consumed).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(hs.consumed).toEqual([10]);
    vi.advanceTimersByTime(100);
    expect(hs.consumed).toEqual([10]);
    v.dispose();
  });

  test("bytes written before mounting count at once and still show", async () => {
    const { view } = await load();
    vi.useFakeTimers();
    const d = widgetDouble();
    const hs = handlers();
    const v = new view.TerminalView(hs, async () => d.kit);
    v.write(bytesOf("early"));
    vi.advanceTimersByTime(25);
    expect(hs.consumed).toEqual([5]);
    await v.mount(document.createElement("div"));
    expect(d.written).toEqual([bytesOf("early")]);
  });

  test("a view disposed while the widget loads answers 80 by 24", async () => {
    const { view } = await load();
    const d = widgetDouble();
    let release!: () => void;
    const v = new view.TerminalView(handlers(), () => new Promise((r) => (release = () => r(d.kit))));
    const size = v.mount(document.createElement("div"));
    v.dispose();
    release();
    expect(await size).toEqual({ cols: 80, rows: 24 });
    expect(d.widget.disposed).toBe(true);
  });

  test("typed text goes out as UTF-8, binary data byte by byte", async () => {
    const { view } = await load();
    const d = widgetDouble();
    const hs = handlers();
    await new view.TerminalView(hs, async () => d.kit).mount(document.createElement("div"));
    d.h.data("añ€😀");
    d.h.binary("\x80\xff\x00");
    expect(hs.input).toEqual([bytesOf("añ€😀"), Uint8Array.from([0x80, 0xff, 0x00])]);
  });

  const key = (init: KeyboardEventInit & { type?: string }) => new KeyboardEvent(init.type ?? "keydown", init);
  test.each([
    // [platform mac?, event, goes to the terminal, action]
    [false, { key: "C", code: "KeyC", ctrlKey: true, shiftKey: true }, false, "copy"],
    [false, { key: "V", code: "KeyV", ctrlKey: true, shiftKey: true }, false, "paste"],
    [false, { key: "C", code: "KeyC", ctrlKey: true, shiftKey: true, type: "keyup" }, false, null],
    [false, { key: "c", code: "KeyC", ctrlKey: true }, true, null],
    [false, { key: "v", code: "KeyV", ctrlKey: true }, true, null],
    [false, { key: "c", code: "KeyC", metaKey: true }, true, null],
    [true, { key: "c", code: "KeyC", metaKey: true }, false, "copy"],
    [true, { key: "v", code: "KeyV", metaKey: true }, false, "paste"],
    [true, { key: "c", code: "KeyC", metaKey: true, ctrlKey: true }, true, null],
    [true, { key: "c", code: "KeyC", ctrlKey: true, shiftKey: true }, true, null],
    [false, { key: "a", code: "KeyA", ctrlKey: true, shiftKey: true }, true, null],
  ])("mac %s: %j reaches the terminal: %s, action %s", async (mac, init, passes, action) => {
    const { view } = await load();
    const d = widgetDouble();
    const hs = handlers(mac as boolean);
    await new view.TerminalView(hs, async () => d.kit).mount(document.createElement("div"));
    d.select("chosen");
    expect(d.h.key(key(init as KeyboardEventInit))).toBe(passes);
    await settle();
    expect(hs.copied).toEqual(action === "copy" ? ["chosen"] : []);
    expect(d.widget.pasted).toEqual(action === "paste" ? ["pasted text"] : []);
  });

  test("a note is a dim line of its own and is never acknowledged", async () => {
    const { view } = await load();
    vi.useFakeTimers();
    const d = widgetDouble();
    const hs = handlers();
    const v = new view.TerminalView(hs, async () => d.kit);
    await v.mount(document.createElement("div"));
    d.widget.buffer!.active.cursorX = 4;
    v.note("gone");
    expect(d.written).toEqual(["\r\n\x1b[2mgone\x1b[0m\r\n"]);
    d.flush();
    vi.advanceTimersByTime(100);
    expect(hs.consumed).toEqual([]);
  });
});

// A terminal view double for the panel: records what the panel does with it.
function fakeView() {
  const v = {
    written: [] as string[],
    notes: [] as string[],
    disposed: false,
    focused: 0,
    size: { cols: 90, rows: 20 },
    handlers: null as any,
    mount: async () => ({ cols: 90, rows: 20 }),
    write: (b: Uint8Array) => v.written.push(new TextDecoder().decode(b)),
    note: (t: string) => v.notes.push(t),
    fit: () => {},
    focus: () => v.focused++,
    copySelection: () => {},
    pasteNow: async () => {},
    dispose: () => (v.disposed = true),
  };
  return v;
}

describe("TerminalPanel", () => {
  type Opens = { resolve: (term: number) => void; reject: (e: unknown) => void }[];

  // A panel whose `terminal_open` calls wait for the test to answer them.
  async function panelWith(standalone: boolean, conn: unknown = null) {
    const opens: Opens = [];
    const m = await load((cmd) => {
      if (cmd === "terminal_open") return new Promise((resolve, reject) => opens.push({ resolve, reject }));
      if (cmd === "terminal_session_state") return conn;
      return null;
    });
    const views: ReturnType<typeof fakeView>[] = [];
    const focus = { password: 0, cleared: 0 };
    const model = new m.panel.TerminalPanelModel({
      playId: 9,
      standalone,
      makeView: (h) => {
        const v = fakeView();
        v.handlers = h;
        views.push(v);
        return v;
      },
      elementFor: async () => document.createElement("div"),
      focusPassword: () => focus.password++,
      clearPassword: () => focus.cleared++,
      changed: () => {},
    });
    await model.start();
    await settle();
    const fire = (event: string, payload: unknown) => shell!.fire(event, payload);
    const data = (term: number, text: string) => fire("terminal-data", { id: 9, term, data: m.api.toBase64(bytesOf(text)) });
    return { m, model, opens, views, focus, fire, data };
  }
  const conn = (state: string, extra: object = {}) => ({ state, error: "", transport: "relay", viewOnly: false, noScreen: false, ...extra });

  test("a fifth terminal cannot be opened; closing one allows it again", async () => {
    const p = await panelWith(false);
    for (let i = 0; i < 4; i++) void p.model.newTerminal();
    // one opened at start, three more here, the fifth refused
    await settle();
    expect(p.opens).toHaveLength(4);
    p.opens.forEach((o, i) => o.resolve(i + 1));
    await settle();
    expect(p.model.canOpen).toBe(false);
    void p.model.newTerminal();
    await settle();
    expect(p.opens).toHaveLength(4);
    p.model.closeTab(p.model.entries[1].key);
    expect(shell!.calls.find((c) => c.cmd === "terminal_close")?.args).toEqual({ id: 9, term: 2 });
    expect(p.views[1].disposed).toBe(true);
    expect(p.model.current).toBe(p.model.entries[2].key);
    expect(p.model.canOpen).toBe(true);
    void p.model.newTerminal();
    await settle();
    expect(p.opens).toHaveLength(5);
  });

  test("output that comes before the open is answered is written after it, in order", async () => {
    const p = await panelWith(false);
    expect(shell!.calls.find((c) => c.cmd === "terminal_open")?.args).toEqual({ id: 9, cols: 90, rows: 20 });
    p.data(4, "one ");
    p.fire("terminal-opened", { id: 9, term: 4 });
    p.data(4, "two ");
    p.data(4, "three");
    expect(p.views[0].written).toEqual([]);
    p.opens[0].resolve(4);
    await settle();
    expect(p.views[0].written).toEqual(["one ", "two ", "three"]);
    expect(p.model.entries[0].state).toBe("open");
    p.data(4, "!");
    expect(p.views[0].written.at(-1)).toBe("!");
  });

  test("events no opening terminal claims are dropped once nothing is opening", async () => {
    const p = await panelWith(false);
    p.data(8, "stray");
    p.opens[0].resolve(4);
    await settle();
    void p.model.newTerminal();
    await settle();
    p.opens[1].resolve(8);
    await settle();
    expect(p.views[1].written).toEqual([]);
    // and with nothing opening, nothing is kept
    p.data(12, "late");
    void p.model.newTerminal();
    await settle();
    p.opens[2].resolve(12);
    await settle();
    expect(p.views[2].written).toEqual([]);
  });

  test("a shell that exits with 3 says so, and the tab stays until closed", async () => {
    const p = await panelWith(false);
    p.opens[0].resolve(1);
    await settle();
    p.fire("terminal-closed", { id: 9, term: 1, reason: "exit:3" });
    expect(p.views[0].notes).toEqual([translate("terminal.exited", { code: "3" })]);
    expect(p.model.snapshot().entries[0]).toMatchObject({ state: "closed", text: translate("terminal.exited", { code: "3" }) });
    p.model.closeTab(p.model.entries[0].key);
    expect(shell!.calls.some((c) => c.cmd === "terminal_close")).toBe(false);
  });

  test("a failed open marks its tab closed and shows the failure in it", async () => {
    const p = await panelWith(false);
    p.opens[0].reject("not available in this build");
    await settle();
    expect(p.model.snapshot().entries[0]).toMatchObject({ state: "closed", text: "not available in this build" });
    expect(p.views[0].notes).toEqual(["not available in this build"]);
  });

  test("keys typed while opening go out once the terminal is known, in order", async () => {
    const p = await panelWith(false);
    p.views[0].handlers.onInput(bytesOf("ls"));
    p.opens[0].resolve(2);
    await settle();
    p.views[0].handlers.onInput(bytesOf("\r"));
    await settle();
    const sent = shell!.calls.filter((c) => c.cmd === "terminal_input").map((c) => new TextDecoder().decode(p.m.api.fromBase64(c.args.data)!));
    expect(sent).toEqual(["ls", "\r"]);
  });

  test("terminal-only: a lost connection marks every terminal lost, and reconnecting opens a new one", async () => {
    const p = await panelWith(true, conn("connecting"));
    expect(p.opens).toHaveLength(0);
    expect(p.model.canOpen).toBe(false);
    p.fire("terminal-session", { id: 9, conn: conn("connected") });
    await settle();
    expect(p.focus.cleared).toBe(1);
    p.opens[0].resolve(1);
    await settle();
    void p.model.newTerminal();
    await settle();
    p.opens[1].resolve(2);
    await settle();
    p.fire("terminal-session", { id: 9, conn: conn("closed", { error: "gone" }) });
    expect(p.model.entries.map((e) => [e.state, e.reason])).toEqual([["closed", "lost"], ["closed", "lost"]]);
    expect(p.views[0].notes).toEqual([translate("terminal.reason.lost")]);
    p.fire("terminal-session", { id: 9, conn: conn("password") });
    expect(p.focus.password).toBe(1);
    p.fire("terminal-session", { id: 9, conn: conn("connected") });
    await settle();
    expect(p.opens).toHaveLength(3);
    expect(p.model.entries).toHaveLength(3);
  });

  test("terminal-only: an older state answer does not undo an event, and view-only blocks new terminals", async () => {
    const p = await panelWith(true, conn("connected", { viewOnly: true }));
    expect(p.model.viewOnly).toBe(true);
    expect(p.opens).toHaveLength(0);
    p.fire("play-policy", [9, false]);
    expect(p.model.canOpen).toBe(true);
    p.fire("play-policy", [10, true]);
    expect(p.model.canOpen).toBe(true);
  });

  test("terminal-only: a refused password shows its error; unload closes the open terminals", async () => {
    const p = await panelWith(false);
    p.opens[0].resolve(3);
    await settle();
    p.model.closeAll();
    expect(shell!.calls.filter((c) => c.cmd === "terminal_close").map((c) => c.args)).toEqual([{ id: 9, term: 3 }]);
    const q = await panelWith(true, conn("password"));
    expect(q.focus.password).toBe(1);
    shell!.restore();
    shell = fakeShell((cmd) => {
      if (cmd === "terminal_session_retry") throw "wrong password";
      return null;
    });
    await q.model.submitPassword("nope");
    expect(q.model.passwordError).toBe("wrong password");
    expect(shell.calls.at(-1)).toEqual({ cmd: "terminal_session_retry", args: { id: 9, password: "nope" } });
  });
});

beforeEach(() => {
  document.body.innerHTML = "";
});

describe("what other views call", () => {
  test("the terminal-only start answers the session id; a session's terminal button keeps its failure", async () => {
    await load((cmd, args) => {
      if (cmd === "terminal_session_start") return 41;
      if (cmd === "open_terminal_window" && args.id === 2) throw "not available in this build";
      return null;
    });
    const { services } = await import("../root/services");
    await import("./install");
    expect(await services.terminalOnly!.start({ id: "123456789", name: "Desk" })).toBe(41);
    expect(shell!.calls.at(-1)).toEqual({ cmd: "terminal_session_start", args: { target: "123456789", name: "Desk", password: null } });
    const { openTerminalWindow, terminalWindowErrors } = await import("./openWindow");
    const { get } = await import("svelte/store");
    expect(await openTerminalWindow(2, "Desk")).toBe(false);
    expect(get(terminalWindowErrors)).toEqual({ 2: "not available in this build" });
    expect(await openTerminalWindow(3, "Desk")).toBe(true);
    expect(shell!.calls.at(-1)).toEqual({ cmd: "open_terminal_window", args: { id: 3, peer: "Desk" } });
    expect(get(terminalWindowErrors)).toEqual({ 2: "not available in this build" });
  });
});
