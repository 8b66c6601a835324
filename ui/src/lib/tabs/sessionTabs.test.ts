import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { SessionTabs, gridPlace, paneResolution, type PlayStartInfo, type StartArgs, type TabsApi } from "./sessionTabs";
import { ConnectDeadline } from "./connectDeadline";
import { connectErrorText } from "./connectError";
import { services } from "../root/services";

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const info = (id: number, more: Partial<PlayStartInfo> = {}): PlayStartInfo => ({ id, transport: "direct", native: true, ...more });

// The commands a manager sends, and one pending answer per start.
function manager(opts: { inShell?: boolean; closeFails?: boolean } = {}) {
  const sent: string[] = [];
  const starts: { args: StartArgs; answer: Deferred<PlayStartInfo> }[] = [];
  const authDone: string[] = [];
  const api: TabsApi = {
    startRemotePlay: (args) => {
      const answer = deferred<PlayStartInfo>();
      starts.push({ args, answer });
      return answer.promise;
    },
    stopStream: (id) => (sent.push(`stop ${id}`), Promise.reject(new Error("ignored"))),
    closeSessionWindow: (id) => (sent.push(`close ${id}`), opts.closeFails ? Promise.reject(new Error("no window")) : Promise.resolve(null)),
    setPaneCount: (n) => (sent.push(`panes ${n}`), Promise.resolve(null)),
    setPlayResolution: (id, w, h) => (sent.push(`res ${id} ${w}x${h}`), Promise.resolve(null)),
    setActiveSession: (id) => (sent.push(`active ${id}`), Promise.resolve(null)),
    setWindowFullscreen: (on) => (sent.push(`fullscreen ${on}`), Promise.resolve()),
  };
  const tabs = new SessionTabs({
    api,
    settings: () => ({ codec: "h265", encoder: "auto", forwardControllers: true, quality: null, touchpadAsMouse: true }),
    onAuthDone: (t) => authDone.push(t),
    inShell: opts.inShell ?? true,
    now: () => 5000,
  });
  return { tabs, sent, starts, authDone };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  services.deviceBook = null;
});

describe("SessionTabs: connects", () => {
  test("a connect sends the start arguments and becomes a tab; connecting again focuses it", async () => {
    const { tabs, starts } = manager();
    const recorded: unknown[] = [];
    services.deviceBook = { recordConnection: (...a) => recorded.push(a), noteSeen: () => {} };
    const first = tabs.startConnect({ id: "123 456 789", name: "Office" }, "game", { password: "pw" });
    await settle();
    expect(starts[0].args).toEqual({
      target: "123 456 789", port: 9000, codec: "h265", encoder: "auto", gamepad: true, gameMode: true, quality: null,
      touchpadAsMouse: true, displayIdx: null, windowHwnd: null, password: "pw", linkId: null,
    });
    starts[0].answer.resolve(info(77, { transport: "relay", ws_port: 4100, host_codecs: ["h264"] }));
    const tab = await first;
    expect(tab).toBe(0);
    expect(tabs.sessions[0]).toMatchObject({ tabId: 0, playId: 77, phase: "connecting", conn: "relay", wsPort: 4100, hostCodecs: ["h264"], hostEncoders: [] });
    expect(recorded).toEqual([["123 456 789", "Office", "console", "game"]]);
    tabs.setActive("home");
    expect(await tabs.startConnect({ id: "123456789", name: "Office" }, "game")).toBe(0);
    expect(tabs.activeTab).toBe(0);
    expect(starts).toHaveLength(1);
    const second = tabs.startConnect({ id: "123456789", name: "Office" }, "game", { displayIdx: 1 });
    await settle();
    expect(starts).toHaveLength(2);
    expect(starts[1].args.displayIdx).toBe(1);
    starts[1].answer.resolve(info(78));
    expect(await second).toBe(1);
    expect(tabs.sessions).toHaveLength(2);
    void tabs.startConnect({ id: "123456789", name: "Office" }, "remote");
    await settle();
    expect(starts).toHaveLength(3);
  });

  test("play-ended before the answer ends the tab when the answer comes", async () => {
    const { tabs, starts, sent } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    tabs.playEnded(9);
    tabs.playReady(9);
    starts[0].answer.resolve(info(9));
    expect(await p).toBeUndefined();
    expect(tabs.sessions).toEqual([]);
    expect(tabs.activeTab).toBe("home");
    expect(sent).toContain("stop 9");
  });

  test("play-ready before the answer marks the session ready at once", async () => {
    const { tabs, starts } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    tabs.playReady(4);
    starts[0].answer.resolve(info(4));
    await p;
    expect(tabs.sessions[0]).toMatchObject({ phase: "active", ready: true, since: 5000 });
  });

  test("a native session without a ready report turns active after 10 s", async () => {
    const { tabs, starts } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    starts[0].answer.resolve(info(3));
    await p;
    await vi.advanceTimersByTimeAsync(9999);
    expect(tabs.sessions[0].phase).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    expect(tabs.sessions[0]).toMatchObject({ phase: "active", ready: true });
  });

  test("in a browser preview the tab id stands in for the play id and the session is active at once", async () => {
    const { tabs, starts } = manager({ inShell: false });
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    starts[0].answer.resolve(info(500));
    await p;
    expect(tabs.sessions[0]).toMatchObject({ playId: 0, phase: "active", since: 5000 });
  });

  test("the deadline fails a connect after 45 s with the worded error", async () => {
    const { tabs, authDone } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await vi.advanceTimersByTimeAsync(44999);
    expect(tabs.sessions).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toBeUndefined();
    expect(tabs.sessions).toEqual([]);
    expect(tabs.connectErr).toBe(connectErrorText("connect-timed-out"));
    expect(authDone).toEqual(["111111111"]);
  });

  test("a deadline that fires during a typed password fails only 30 s after the submit", async () => {
    const { tabs } = manager();
    const p = tabs.startConnect({ id: "111 111 111", name: "A" });
    await vi.advanceTimersByTimeAsync(10000);
    tabs.notifyAuthStart("111111111");
    await vi.advanceTimersByTimeAsync(60000);
    expect(tabs.sessions).toHaveLength(1);
    tabs.notifyAuthSubmit("111 111 111");
    await vi.advanceTimersByTimeAsync(29999);
    expect(tabs.sessions).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(tabs.sessions).toEqual([]);
    expect(tabs.connectErr).toMatch(/^Connection timed out/);
  });

  test("a late answer after the deadline is stopped", async () => {
    const { tabs, starts, sent } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await vi.advanceTimersByTimeAsync(45000);
    await p;
    starts[0].answer.resolve(info(12));
    await settle();
    expect(sent).toContain("stop 12");
    expect(tabs.sessions).toEqual([]);
  });

  test("a refused start removes the tab and shows the worded error", async () => {
    const { tabs, starts } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    starts[0].answer.reject("could not be reached via the relay");
    await p;
    expect(tabs.sessions).toEqual([]);
    expect(tabs.connectErr).toBe("Device could not be reached — it may be offline, or the ID is wrong.");
  });

  test("closing the tab while connecting stops the stream that answers later", async () => {
    const { tabs, starts, sent } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    tabs.endSession(0);
    starts[0].answer.resolve(info(21));
    expect(await p).toBeUndefined();
    await settle();
    expect(sent).toContain("stop 21");
    expect(tabs.connectErr).toBe("");
  });

  test("holdConnecting keeps the tab connecting until the promise settles", async () => {
    const { tabs, starts } = manager();
    const hold = deferred<void>();
    const p = tabs.startConnect({ id: "111111111", name: "A" }, "remote", { holdConnecting: hold.promise });
    await settle();
    expect(tabs.sessions).toHaveLength(1);
    expect(starts).toHaveLength(0);
    hold.resolve();
    await settle();
    expect(starts).toHaveLength(1);
    starts[0].answer.resolve(info(1));
    expect(await p).toBe(0);
  });

  test("onAuthDone waits for the last attempt of a peer", async () => {
    const { tabs, starts, authDone } = manager();
    const a = tabs.startConnect({ id: "111111111", name: "A" }, "remote", { displayIdx: 0 });
    const b = tabs.startConnect({ id: "111111111", name: "A" }, "remote", { displayIdx: 1 });
    await settle();
    starts[0].answer.resolve(info(1));
    await a;
    expect(authDone).toEqual([]);
    starts[1].answer.resolve(info(2));
    await b;
    expect(authDone).toEqual(["111111111"]);
  });

  test("endSession: stop_stream, a detached window closed (stop when that fails), fullscreen left when none is left", async () => {
    const { tabs, starts, sent } = manager({ closeFails: true });
    for (const d of [0, 1]) {
      const p = tabs.startConnect({ id: "111111111", name: "A" }, "remote", { displayIdx: d });
      await settle();
      starts[d].answer.resolve(info(40 + d));
      await p;
    }
    tabs.toggleFullscreen();
    tabs.markDetached(1, true);
    tabs.endSession(1);
    await settle();
    expect(sent).toContain("close 41");
    expect(sent).toContain("stop 41");
    expect(tabs.fullscreen).toBe(true);
    tabs.endSession(0);
    expect(sent).toContain("stop 40");
    expect(tabs.fullscreen).toBe(false);
    expect(sent.at(-1)).toBe("fullscreen false");
  });

  test("renameTab trims and an empty name removes the label", async () => {
    const { tabs } = manager({ inShell: false });
    tabs.startConnect({ id: "1", name: "A" });
    tabs.renameTab(0, "  Work  ");
    expect(tabs.sessions[0].label).toBe("Work");
    tabs.renameTab(0, "   ");
    expect("label" in tabs.sessions[0]).toBe(false);
  });

  test("dispose cancels the deadlines and ignores reports and connects", async () => {
    const { tabs, starts } = manager();
    const p = tabs.startConnect({ id: "111111111", name: "A" });
    await settle();
    tabs.dispose();
    expect(await p).toBeUndefined();
    expect(tabs.connectErr).toBe("");
    expect(await tabs.startConnect({ id: "2", name: "B" })).toBeUndefined();
    expect(starts).toHaveLength(1);
  });
});

describe("SessionTabs: split panes", () => {
  async function withSessions(n: number) {
    const m = manager();
    for (let i = 0; i < n; i++) {
      const p = m.tabs.startConnect({ id: `${i + 1}00000000`, name: `S${i}` });
      await settle();
      m.starts[i].answer.resolve(info(100 + i));
      await p;
    }
    m.sent.length = 0;
    return m;
  }

  test("enterSplit puts the active session in pane 0 and tells native code", async () => {
    const { tabs, sent } = await withSessions(2);
    tabs.enterSplit("h2");
    expect(tabs.panes).toEqual([1, null]);
    expect(sent).toEqual(["panes 1", "res 101 0x0", "active 101"]);
  });

  test("grid4 → h2 keeps the first two panes", async () => {
    const { tabs, sent } = await withSessions(3);
    tabs.enterSplit("grid4");
    tabs.panes = [2, 1, 0, null];
    tabs.focusPane(2);
    sent.length = 0;
    tabs.setLayout("h2");
    expect(tabs.panes).toEqual([2, 1]);
    expect(tabs.focusedPane).toBe(0);
    expect(sent).toEqual(["panes 2", "res 102 1280x720", "res 101 1280x720", "active 102"]);
  });

  test("connectIntoPane uses the first free display of the host and focuses the pane", async () => {
    const { tabs, starts, sent } = await withSessions(1);
    tabs.enterSplit("h2");
    sent.length = 0;
    const p = tabs.connectIntoPane(1, { id: "100000000", name: "S0" });
    await settle();
    expect(starts[1].args.displayIdx).toBe(1);
    starts[1].answer.resolve(info(150));
    await p;
    expect(tabs.panes).toEqual([0, 1]);
    expect(tabs.focusedPane).toBe(1);
    expect(sent).toEqual(["panes 2", "res 100 1280x720", "res 150 1280x720", "active 150"]);
  });

  test("connectIntoPane ignores an index outside the panes and a pane list replaced meanwhile", async () => {
    const { tabs, starts } = await withSessions(1);
    tabs.enterSplit("h2");
    await tabs.connectIntoPane(2, { id: "9", name: "X" });
    expect(starts).toHaveLength(1);
    const p = tabs.connectIntoPane(1, { id: "9", name: "X" });
    await settle();
    tabs.setLayout("v2");
    starts[1].answer.resolve(info(160));
    await p;
    expect(tabs.panes).toEqual([0, null]);
  });

  test("exiting split with an empty focused pane activates the first pane holding a session", async () => {
    const { tabs, sent } = await withSessions(3);
    tabs.enterSplit("grid4");
    tabs.panes = [null, 2, 1, null];
    tabs.focusPane(3);
    sent.length = 0;
    tabs.exitSplit();
    expect(tabs.activeTab).toBe(2);
    expect(tabs.splitMode).toBe("off");
    expect(sent).toEqual(["panes 1", "res 100 0x0", "res 101 0x0", "res 102 0x0", "active 102"]);
  });

  test("focusPane ignores an index outside the panes", async () => {
    const { tabs, sent } = await withSessions(1);
    tabs.enterSplit("h2");
    sent.length = 0;
    tabs.focusPane(2);
    tabs.focusPane(-1);
    expect(tabs.focusedPane).toBe(0);
    expect(sent).toEqual([]);
  });

  test("a session that turns ready in a pane gets its pane size and, when focused, the input", async () => {
    const m = manager();
    m.tabs.enterSplit("h2");
    const p = m.tabs.connectIntoPane(0, { id: "1", name: "A" });
    await settle();
    m.starts[0].answer.resolve(info(7));
    await p;
    m.sent.length = 0;
    m.tabs.playReady(7);
    expect(m.sent).toEqual(["res 7 0x0", "active 7"]);
  });

  test("removeTab empties its pane and sends the count and sizes", async () => {
    const { tabs, sent } = await withSessions(2);
    tabs.enterSplit("h2");
    tabs.panes = [0, 1];
    sent.length = 0;
    tabs.removeTab(1);
    expect(tabs.panes).toEqual([0, null]);
    expect(sent).toEqual(["panes 1", "res 100 0x0"]);
  });

  test("freeDisplayFor over non-virtual displays, or 0 to 3 when none are reported", async () => {
    const { tabs, starts } = manager();
    expect(tabs.freeDisplayFor({ id: "5", name: "" })).toBeUndefined();
    const p = tabs.startConnect({ id: "5", name: "" });
    await settle();
    starts[0].answer.resolve(info(1, { host_displays: [{ idx: 0 }, { idx: 1, virtual_screen: true }, { idx: 2 }] }));
    await p;
    expect(tabs.freeDisplayFor({ id: "5", name: "" })).toBe(2);
    expect(tabs.hostDisplaysFor("5")).toHaveLength(3);
    expect(tabs.livePlayIdForHost("5")).toBe(1);
    const q = tabs.startConnect({ id: "6", name: "" }, "remote", { displayIdx: 0 });
    await settle();
    starts[1].answer.resolve(info(2));
    await q;
    expect(tabs.freeDisplayFor("6")).toBe(1);
  });

  test.each([
    [1, [0, 0]],
    [2, [1280, 720]],
    [3, [960, 540]],
    [4, [960, 540]],
  ])("pane resolution with %i panes", (n, want) => {
    expect(paneResolution(n)).toEqual(want);
  });

  test("grid placement", () => {
    expect([0, 1].map((i) => gridPlace("h2", i))).toEqual([{ column: 1, row: 1 }, { column: 2, row: 1 }]);
    expect([0, 1].map((i) => gridPlace("v2", i))).toEqual([{ column: 1, row: 1 }, { column: 1, row: 2 }]);
    expect([0, 1, 2, 3].map((i) => gridPlace("grid4", i))).toEqual([
      { column: 1, row: 1 }, { column: 2, row: 1 }, { column: 1, row: 2 }, { column: 2, row: 2 },
    ]);
  });

  test("fullscreen: the toggle tells the window; the window leaving it only clears the flag", () => {
    const { tabs, sent } = manager();
    tabs.toggleFullscreen();
    expect(tabs.fullscreen).toBe(true);
    tabs.windowLeftFullscreen();
    expect(tabs.fullscreen).toBe(false);
    expect(sent).toEqual(["fullscreen true"]);
  });
});

describe("ConnectDeadline", () => {
  test("cancel rejects once, not after the attempt settled", async () => {
    const d = new ConnectDeadline(() => false, 1000);
    const attempt = deferred<number>();
    const p = d.wait(attempt.promise, () => {});
    d.cancel();
    d.cancel();
    await expect(p).rejects.toThrow("connect-timed-out");
    const d2 = new ConnectDeadline(() => false, 1000);
    const done = d2.wait(Promise.resolve(1), () => {});
    await expect(done).resolves.toBe(1);
    d2.cancel();
    expect(d2.cancelled).toBe(false);
  });

  test("a timer that fires while paused only expires; resume restarts it", async () => {
    let paused = true;
    const d = new ConnectDeadline(() => paused, 1000);
    const p = d.wait(new Promise<number>(() => {}), () => {});
    const seen = vi.fn();
    p.catch(seen);
    await vi.advanceTimersByTimeAsync(5000);
    expect(d.expired).toBe(true);
    expect(seen).not.toHaveBeenCalled();
    paused = false;
    d.resume(300);
    await vi.advanceTimersByTimeAsync(299);
    expect(seen).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toHaveBeenCalledOnce();
  });
});

describe("connectErrorText", () => {
  test.each([
    ["error IDENTITY_CHANGED: 123 456 789 ", "The device 123 456 789 answered with a different key than at your last connection. Kestrune stopped before the password. This happens after a new installation of Kestrune on that computer, or when a different computer answers in its place."],
    ["HOST_KEY_MISMATCH:987654321", "The device 987654321 answered with a key that is not the key in your account. Kestrune stopped before the password. A different computer may answer in its place."],
    ["Connect-Timed-Out", "Connection timed out — the handshake did not complete in time. The device may be offline or unreachable."],
    ["Relay did not respond", "Could not reach the relay server — check your internet connection and the relay setting."],
    ["peer could not be reached via the relay", "Device could not be reached — it may be offline, or the ID is wrong."],
    ["Not registered with a relay yet", "You are not online yet — go online first."],
    ["P2P connection failed and relay disabled", "Direct connection failed and relay use is disabled (see Network settings)."],
    ["Network is unreachable", "Could not connect to the target — check the address and your network."],
    ["Connection refused", "Could not connect to the target — check the address and your network."],
    ["read timed out", "Could not connect to the target — check the address and your network."],
    ["relay did not respond: connection refused", "Could not reach the relay server — check your internet connection and the relay setting."],
    ["IDENTITY_CHANGED without digits", "IDENTITY_CHANGED without digits"],
    ["the host said no", "the host said no"],
  ])("%s", (message, want) => {
    expect(connectErrorText(message)).toBe(want);
  });
});
