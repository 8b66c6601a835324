// The incoming sessions store and the approval clock against a recording
// shell, with fake timers.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};
const shell = fakeShell((cmd, args) => {
  const a = answers[cmd];
  return a ? a(args) : null;
});
const { IncomingConnections, elapsedParams, sessionNumbers, CHAT_PEERS, CHAT_LINES, UNREAD_MAX } = await import("./incoming");
const { ApprovalClock, approvalPeer, pwLine } = await import("./approval");
const { translate } = await import("../texts");

const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const conn = (sid: number, peer: string, extra: Record<string, unknown> = {}) => ({ sid, peer, since_ms: 1000, view_only: false, mode: "remote", ...extra });

let store: InstanceType<typeof IncomingConnections>;
let clock = 50_000;

beforeEach(async () => {
  vi.useFakeTimers();
  answers = {};
  shell.calls.length = 0;
  clock = 50_000;
  store = new IncomingConnections(() => clock);
});
afterEach(() => {
  store.dispose();
  vi.useRealTimers();
});

async function started(list: unknown[] = [], log: unknown[] = []) {
  answers.list_connections = () => list;
  answers.host_recordings = () => [];
  answers.annot_sessions = () => [];
  answers.chat_log = () => log;
  store.init();
  await settle();
}

describe("the store's start and refresh", () => {
  test("init is idempotent: one refresh and one subscription per event", async () => {
    await started();
    store.init();
    await settle();
    expect(calls("list_connections")).toHaveLength(1);
    expect(shell.listening("host-chat")).toBe(1);
    expect(shell.listening("session")).toBe(1);
  });

  test("a refresh keeps the earlier known since and takes names, ids and usable avatars", async () => {
    await started();
    shell.fire("session", { kind: "connected", sid: 3, peer: "123456789" });
    const png = "data:image/png;base64,AAAA";
    answers.list_connections = () => [conn(3, "123456789", { since_ms: 90_000, name: "Ann", client_id: "555", avatar: png, mode: "game" }), conn(4, "bob", { avatar: "javascript:x" })];
    await store.refresh();
    expect(store.rows).toEqual([
      { sid: 3, peer: "123456789", since: 50_000, viewOnly: false, mode: "game" },
      { sid: 4, peer: "bob", since: 1000, viewOnly: false, mode: "remote" },
    ]);
    expect(store.names["123456789"]).toBe("Ann");
    expect(store.clientIds["123456789"]).toBe("555");
    expect(store.avatars).toEqual({ "123456789": png });
  });

  test("a failed refresh keeps the rows", async () => {
    await started([conn(1, "a.lan")]);
    answers.list_connections = () => {
      throw "offline";
    };
    await store.refresh();
    expect(store.rows.map((r) => r.sid)).toEqual([1]);
  });

  test("a disconnect takes the row with its recording, terminals and file access", async () => {
    await started([conn(1, "a.lan")]);
    shell.fire("host-recording", { sid: 1, client: true, host: false, file: "" });
    shell.fire("terminal-access", { sid: 1, kind: "open" });
    shell.fire("fs-access", { sid: 1, kind: "list", path: "" });
    expect(store.recording[1]).toEqual({ client: true, host: false, file: "" });
    shell.fire("session", { kind: "disconnected", sid: 1, peer: "a.lan" });
    expect(store.rows).toEqual([]);
    expect([store.recording[1], store.terminals[1], store.fileAccess[1]]).toEqual([undefined, undefined, undefined]);
  });

  test("terminal counts go up and down and vanish at zero", async () => {
    await started();
    for (const kind of ["open", "open", "refused", "close"]) shell.fire("terminal-access", { sid: 2, kind });
    expect(store.terminals[2]).toBe(1);
    shell.fire("terminal-access", { sid: 2, kind: "close" });
    expect(2 in store.terminals).toBe(false);
  });
});

describe("names and avatars from events", () => {
  test.each([
    ["123456789", true],
    ["host.lan", true],
    ["10.0.0.2:9000", true],
    ["[::1]", true],
    ["bob", false],
  ])("%s kept: %s", async (peer, kept) => {
    await started();
    shell.fire("peer-name", [peer, "Name"]);
    shell.fire("peer-avatar", { peer, dataUrl: "data:image/png;base64,AA==" });
    expect(store.names[peer] === "Name").toBe(kept);
    expect(peer in store.avatars).toBe(kept);
  });

  test("an avatar that is not a small inline image leaves the old one", async () => {
    await started();
    const good = "data:image/webp;base64,AA==";
    shell.fire("peer-avatar", { peer: "a.lan", dataUrl: good });
    for (const bad of ["data:image/svg+xml;base64,AA==", "https://x/y.png", "data:image/png;base64," + "A".repeat(262_144)])
      shell.fire("peer-avatar", { peer: "a.lan", dataUrl: bad });
    expect(store.avatars["a.lan"]).toBe(good);
  });
});

describe("chat", () => {
  test("a line from a peer whose panel is open counts no unread", async () => {
    await started();
    store.openChat("a.lan");
    shell.fire("host-chat", { peer: "a.lan", text: "hi" });
    shell.fire("host-chat", { peer: "b.lan", text: "yo" });
    expect(store.unread).toEqual({ "b.lan": 1 });
    expect(store.unreadTotal).toBe(1);
    expect(store.history.get("a.lan")).toEqual([{ me: false, text: "hi" }]);
  });

  test("unread stops at its cap and lines at theirs", async () => {
    await started();
    for (let i = 0; i < CHAT_LINES + 5; i++) shell.fire("host-chat", { peer: "a.lan", text: `l${i}` });
    expect(store.unread["a.lan"]).toBe(UNREAD_MAX);
    const lines = store.history.get("a.lan")!;
    expect(lines).toHaveLength(CHAT_LINES);
    expect(lines[0].text).toBe("l5");
    store.openChat("a.lan");
    expect(store.unreadTotal).toBe(0);
  });

  test("a 33rd chatting peer drops the least recently active history", async () => {
    await started();
    for (let i = 0; i < CHAT_PEERS; i++) shell.fire("host-chat", { peer: `p${i}.lan`, text: "x" });
    shell.fire("host-chat", { peer: "p0.lan", text: "again" });
    shell.fire("host-chat", { peer: "new.lan", text: "x" });
    expect(store.history.size).toBe(CHAT_PEERS);
    expect(store.history.has("p0.lan")).toBe(true);
    expect(store.history.has("p1.lan")).toBe(false);
    expect(store.history.has("new.lan")).toBe(true);
  });

  test("the chat log goes before lines already received, in the log's peer order", async () => {
    let answer!: (v: unknown) => void;
    answers.list_connections = () => [];
    answers.chat_log = () => new Promise((r) => (answer = r));
    store.init();
    await settle();
    shell.fire("host-chat", { peer: "b.lan", text: "live b" });
    shell.fire("host-chat", { peer: "c.lan", text: "live c" });
    answer([
      ["a.lan", "old a", false],
      ["b.lan", "old b", false],
      ["b.lan", "reply", true],
    ]);
    await settle();
    expect([...store.history.keys()]).toEqual(["a.lan", "b.lan", "c.lan"]);
    expect(store.history.get("b.lan")).toEqual([
      { me: false, text: "old b" },
      { me: true, text: "reply" },
      { me: false, text: "live b" },
    ]);
  });

  test("a sent line joins the history; a failed one does not", async () => {
    await started([conn(5, "a.lan")]);
    await store.sendChat(store.rows[0], "hello");
    expect(calls("host_send_chat")).toEqual([{ sid: 5, text: "hello" }]);
    answers.host_send_chat = () => {
      throw "gone";
    };
    await expect(store.sendChat(store.rows[0], "lost")).rejects.toBe("gone");
    expect(store.history.get("a.lan")).toEqual([{ me: true, text: "hello" }]);
  });
});

describe("controls", () => {
  test("a failed view-only change keeps the row and says why", async () => {
    await started([conn(5, "a.lan")]);
    answers.set_view_only = () => {
      throw "session busy";
    };
    await store.toggleViewOnly(store.rows[0]);
    expect(store.rows[0].viewOnly).toBe(false);
    expect(translate("conns.controlFailed", { detail: store.controlError })).toBe("Could not change remote control: session busy");
    expect(store.controlBusy).toEqual({});
  });

  test("a change while one runs for that session is ignored", async () => {
    await started([conn(5, "a.lan")]);
    let finish!: () => void;
    answers.set_view_only = () => new Promise<void>((r) => (finish = r));
    const first = store.toggleViewOnly(store.rows[0]);
    await store.toggleViewOnly(store.rows[0]);
    expect(calls("set_view_only")).toEqual([{ sid: 5, on: true }]);
    finish();
    await first;
    expect(store.rows[0].viewOnly).toBe(true);
    expect(store.controlError).toBe("");
  });

  test("clearing a drawing drops the sid at once; failures of it and of disconnect are quiet", async () => {
    await started([conn(5, "a.lan")]);
    shell.fire("annot-sessions", [5, 6]);
    answers.annot_clear_session = () => {
      throw "no";
    };
    answers.disconnect_peer = () => {
      throw "no";
    };
    store.clearDrawing(store.rows[0]);
    store.disconnect(store.rows[0]);
    await settle();
    expect(store.drawing).toEqual([6]);
    expect(calls("annot_clear_session")).toEqual([{ sid: 5 }]);
    expect(calls("disconnect_peer")).toEqual([{ sid: 5 }]);
  });
});

describe("texts of the list", () => {
  test.each([
    [59_000, "59s"],
    [60_000, "1m"],
    [3_599_000, "59m"],
    [3_600_000, "1h 0m"],
    [7_322_000, "2h 2m"],
  ])("%d ms run reads %s", (ms, want) => {
    const e = elapsedParams(ms);
    expect(translate(e.key, e.params)).toBe(want);
  });

  test("two sessions of one peer are numbered 1 and 2, a single one is not", () => {
    const n = sessionNumbers([
      { sid: 1, peer: "a" },
      { sid: 2, peer: "b" },
      { sid: 3, peer: "a" },
    ]);
    expect([n.get(1), n.get(2), n.get(3)]).toEqual([{ i: 1, n: 2 }, undefined, { i: 2, n: 2 }]);
  });
});

describe("the approval clock", () => {
  function approval(respond: (id: number, allow: boolean, viewOnly: boolean) => Promise<unknown> = () => Promise.resolve(null)) {
    const seen: unknown[][] = [];
    let closed = 0;
    const c = new ApprovalClock(() => {}, {
      respond: (...a) => {
        seen.push(a);
        return respond(...a);
      },
      close: () => {
        closed++;
      },
    });
    return { c, seen, closed: () => closed };
  }

  test("denies by itself at 30 s", async () => {
    const { c, seen, closed } = approval();
    c.show(7);
    await vi.advanceTimersByTimeAsync(29_000);
    expect([c.state.left, seen.length]).toEqual([1, 0]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual([[7, false, false]]);
    expect(closed()).toBe(1);
    c.stop();
  });

  test("allow at 0.9 s does nothing, at 1.1 s allows", async () => {
    const { c, seen } = approval();
    c.show(7);
    await vi.advanceTimersByTimeAsync(900);
    await c.decide(true, false);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    await c.decide(true, true);
    expect(seen).toEqual([[7, true, true]]);
    c.stop();
  });

  test("a failed answer still closes; a newer request meanwhile keeps the window", async () => {
    const failed = approval(() => Promise.reject(new Error("gone")));
    failed.c.show(1);
    await failed.c.decide(false, false);
    expect(failed.closed()).toBe(1);

    let finish!: () => void;
    const slow = approval(() => new Promise<void>((r) => (finish = r)));
    slow.c.show(1);
    const first = slow.c.decide(false, false);
    slow.c.show(2);
    finish();
    await first;
    expect(slow.closed()).toBe(0);
    expect(slow.c.state).toEqual({ armed: false, busy: false, left: 30 });
    slow.c.stop();
  });

  test("the countdown holds while busy", async () => {
    const { c } = approval(() => new Promise(() => {}));
    c.show(1);
    await vi.advanceTimersByTimeAsync(2000);
    void c.decide(true, false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.state).toMatchObject({ busy: true, left: 28 });
    c.stop();
  });

  test.each([
    ["123456789", "123 456 789"],
    ["12345678", "12345678"],
    ["10.0.0.2:9000", "10.0.0.2:9000"],
  ])("peer %s shows as %s", (peer, want) => expect(approvalPeer(peer)).toBe(want));

  test.each([
    ["ok", "approve.pwOk", false],
    ["link", "approve.pwLink", false],
    ["bad", "approve.pwBad", true],
    ["none", "approve.pwNone", false],
    ["", "approve.pwNone", false],
  ])("password %s reads %s", (pw, key, bad) => expect(pwLine(pw)).toMatchObject({ key, bad }));
});
