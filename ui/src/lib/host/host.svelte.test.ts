// The connections list and the approval window mounted against a stand-in
// shell: what they show and what a click sends.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};
const shell = fakeShell((cmd, args) => {
  const a = answers[cmd];
  return a ? a(args) : null;
});
const svelte = await import("svelte");
const { translate } = await import("../texts");
const { incoming } = await import("./install");
const ConnectionsList = (await import("./ConnectionsList.svelte")).default;
const ApprovalWindow = (await import("./ApprovalWindow.svelte")).default;
const NotificationToasts = (await import("./NotificationToasts.svelte")).default;
const { ToastStack, TOAST_MAX, TOAST_MS } = await import("./toasts");

const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const conn = (sid: number, peer: string, extra: Record<string, unknown> = {}) => ({ sid, peer, since_ms: Date.now(), view_only: false, mode: "remote", ...extra });
const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const qa = (sel: string) => [...document.querySelectorAll(sel)] as HTMLElement[];

let mounted: Record<string, unknown>[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  answers = { host_recordings: () => [], annot_sessions: () => [], chat_log: () => [], list_connections: () => [] };
  shell.calls.length = 0;
});
afterEach(() => {
  for (const m of mounted) svelte.unmount(m);
  mounted = [];
  incoming.closeChat();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

async function mount(C: any, props: Record<string, unknown>) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  mounted.push(svelte.mount(C, { target, props }));
  await settle();
  svelte.flushSync();
}

async function list(rows: unknown[], props: Record<string, unknown> = {}) {
  answers.list_connections = () => rows;
  incoming.init();
  await incoming.refresh();
  await mount(ConnectionsList, props);
}

describe("the connections list", () => {
  test("nothing connected shows the empty state, compact a line", async () => {
    await list([]);
    expect(q(".kr-empty-title")!.textContent).toBe(translate("host.noConnections"));
    for (const m of mounted) svelte.unmount(m);
    mounted = [];
    await mount(ConnectionsList, { compact: true });
    expect(q("[data-note=empty]")!.textContent).toBe(translate("host.noConnections"));
  });

  test("two sessions of one peer are numbered, and the elapsed time ticks", async () => {
    await list([conn(1, "123456789"), conn(2, "123456789"), conn(3, "b.lan")]);
    const numbers = qa("[data-sid] [data-field=sessionN]").map((e) => e.textContent);
    expect(numbers).toEqual([translate("host.sessionN", { i: 1, n: 2 }), translate("host.sessionN", { i: 2, n: 2 })]);
    expect(q("[data-sid='3'] [data-field=line]")!.textContent).toBe("b.lan · 0s");
    expect(q("[data-sid='1'] [data-field=line]")!.textContent).toContain("123 456 789");
    await vi.advanceTimersByTimeAsync(61_000);
    svelte.flushSync();
    expect(q("[data-sid='3'] [data-field=elapsed]")!.textContent).toBe("1m");
  });

  test("a failed view-only change keeps the row and shows why", async () => {
    await list([conn(4, "a.lan")]);
    answers.set_view_only = () => {
      throw "refused";
    };
    q("[data-sid='4'] [data-action=viewOnly]")!.click();
    await settle();
    svelte.flushSync();
    expect(q("[data-note=controlError]")!.textContent).toBe(translate("conns.controlFailed", { detail: "refused" }));
    expect(q("[data-sid='4']")!.dataset.viewOnly).toBe("false");
    answers.set_view_only = () => null;
    q("[data-sid='4'] [data-action=viewOnly]")!.click();
    await settle();
    svelte.flushSync();
    expect(q("[data-sid='4']")!.dataset.viewOnly).toBe("true");
    expect((q("[data-sid='4'] [data-action=files]") as HTMLButtonElement).disabled).toBe(true);
    expect(q("[data-sid='4'] [data-action=files]")!.title).toBe(translate("conns.boxViewOnly"));
    expect(q("[data-note=controlError]")).toBeNull();
  });

  test("the peer's texts are shown as text", async () => {
    await list([conn(5, "a.lan", { name: "<img src=x onerror=alert(1)>" })]);
    expect(q("[data-sid='5'] [data-field=name]")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(q("[data-sid='5'] img")).toBeNull();
  });

  test("the notes under a row: terminals, file access marked bad when refused, drawing with its clear", async () => {
    await list([conn(6, "a.lan")]);
    shell.fire("terminal-access", { sid: 6, kind: "open" });
    shell.fire("fs-access", { sid: 6, kind: "denied", path: "/etc/shadow" });
    shell.fire("annot-sessions", [6]);
    svelte.flushSync();
    expect(q("[data-note=terminals]")!.textContent).toBe(translate("host.terminals", { n: 1 }));
    expect(q("[data-note=files]")!.dataset.bad).toBe("true");
    q("[data-action=clearDrawing]")!.click();
    svelte.flushSync();
    expect(q("[data-note=drawing]")).toBeNull();
    await settle();
    expect(calls("annot_clear_session")).toEqual([{ sid: 6 }]);
    shell.fire("fs-access", { sid: 6, kind: "list", path: "" });
    svelte.flushSync();
    expect(q("[data-note=files]")!.textContent).toBe(translate("host.fsList", { path: "~" }));
  });

  test("the chat panel: open clears unread, a trimmed send, a failure puts the text back, Escape closes", async () => {
    await list([conn(7, "a.lan")]);
    shell.fire("host-chat", { peer: "a.lan", text: "hi" });
    svelte.flushSync();
    expect(q("[data-sid='7'] [data-unread]")!.textContent).toBe("1");
    q("[data-sid='7'] [data-action=chat]")!.click();
    await settle();
    svelte.flushSync();
    const box = q("[data-part=chatPanel] input") as HTMLInputElement;
    expect(document.activeElement).toBe(box);
    expect(q("[data-sid='7'] [data-unread]")).toBeNull();
    shell.fire("host-chat", { peer: "a.lan", text: "still here" });
    svelte.flushSync();
    expect(q("[data-sid='7'] [data-unread]")).toBeNull();

    box.value = "  hello  ";
    box.dispatchEvent(new Event("input"));
    svelte.flushSync();
    q("[data-action=send]")!.click();
    await settle();
    svelte.flushSync();
    expect(calls("host_send_chat")).toEqual([{ sid: 7, text: "hello" }]);
    expect(qa("[data-list=chat] li").map((l) => l.textContent)).toEqual(["hi", "still here", "hello"]);

    answers.host_send_chat = () => {
      throw "";
    };
    box.value = "lost?";
    box.dispatchEvent(new Event("input"));
    svelte.flushSync();
    q("[data-action=send]")!.click();
    await settle();
    svelte.flushSync();
    expect(q("[data-note=chatError]")!.textContent).toBe(translate("host.msgFailed"));
    expect(box.value).toBe("lost?");

    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    svelte.flushSync();
    expect(q("[data-part=chatPanel]")).toBeNull();
    expect(incoming.chatOpenFor).toBeNull();
  });
});

describe("the compact form and the outgoing rows", () => {
  test("compact: the box button toggles the inline box, a view-only session has none", async () => {
    await list([conn(8, "a.lan"), conn(9, "b.lan", { view_only: true })], { compact: true });
    expect(q("h2")!.textContent).toBe(translate("conns.incoming"));
    const viewOnlyBox = q("[data-sid='9'] [data-action=box]") as HTMLButtonElement;
    expect([viewOnlyBox.disabled, viewOnlyBox.title]).toEqual([true, translate("conns.boxViewOnly")]);
    q("[data-sid='8'] [data-action=box]")!.click();
    svelte.flushSync();
    expect(q("[data-sid='8'] [data-part=inlineBox]")).not.toBeNull();
    q("[data-sid='8'] [data-action=box]")!.click();
    svelte.flushSync();
    expect(q("[data-part=inlineBox]")).toBeNull();
  });

  test("outgoing rows: a KVM has no chat or files, the others do; show and end call back", async () => {
    const seen: string[] = [];
    const since = Date.now();
    await list([], {
      outgoing: [
        { tabId: 1, playId: 10, name: "Desk", id: "111222333", mode: "game", since, kvm: false },
        { tabId: 2, playId: 11, name: "Rack", id: "444555666", mode: "remote", since, kvm: true },
      ],
      onOpenSession: (t: number) => seen.push(`open ${t}`),
      onEndSession: (t: number) => seen.push(`end ${t}`),
    });
    expect(q("[data-list=incoming]")).toBeNull();
    expect(q(".kr-kicker")!.textContent).toBe(`${translate("conns.title")} · ${translate("conns.kickerLive", { n: 2 })}`);
    expect(qa("[data-tab='1'] [data-action]").map((b) => b.dataset.action)).toEqual(["chat", "files", "show", "end"]);
    expect(qa("[data-tab='2'] [data-action]").map((b) => b.dataset.action)).toEqual(["show", "end"]);
    expect(q("[data-tab='1']")!.textContent).toContain("111 222 333 · 0s");
    q("[data-tab='2'] [data-action=show]")!.click();
    q("[data-tab='1'] [data-action=end]")!.click();
    expect(seen).toEqual(["open 2", "end 1"]);
  });
});

describe("the approval window", () => {
  test("armed after a second, the countdown on the deny button, a bad password marked", async () => {
    await mount(ApprovalWindow, { id: 3, peer: "123456789", pw: "bad" });
    const root = q("[data-part=approvalWindow]")!;
    expect(root.dataset.armed).toBe("false");
    expect(q("[data-field=peer]")!.textContent).toBe("123 456 789");
    expect(q("[data-pw]")!.dataset.bad).toBe("true");
    expect(q("[data-pw]")!.textContent!.trim()).toBe(translate("approve.pwBad"));
    q("[data-action=allow]")!.click();
    await vi.advanceTimersByTimeAsync(1100);
    svelte.flushSync();
    expect(calls("respond_request")).toEqual([]);
    expect(root.dataset.armed).toBe("true");
    expect(q("[data-action=deny]")!.textContent!.trim()).toBe(`${translate("approve.deny")} (29)`);
    q("[data-action=allow]")!.click();
    await settle();
    expect(calls("respond_request")).toEqual([{ id: 3, allow: true, viewOnly: false }]);
  });

  test("a name with a line break and script text shows as text", async () => {
    const peer = 'Lab\n"};alert(1);//';
    await mount(ApprovalWindow, { id: 4, peer, pw: "none" });
    expect(q("[data-field=peer]")!.textContent).toBe(peer);
    expect(q("[data-pw]")!.textContent!.trim()).toBe(translate("approve.pwNone"));
  });
});

describe("the notification toasts", () => {

  test("five toasts keep the last four, each gone after 9 s", async () => {
    const stack = new ToastStack();
    for (let i = 1; i <= 5; i++) stack.add({ kind: "chat", peer: `p${i}`, text: "x" });
    expect(stack.toasts.map((t) => t.peer)).toEqual(["p2", "p3", "p4", "p5"]);
    expect(stack.toasts).toHaveLength(TOAST_MAX);
    await vi.advanceTimersByTimeAsync(TOAST_MS);
    expect(stack.toasts).toEqual([]);
    stack.dispose();
  });

  test("a second notice of one box merges and restarts its 9 s", async () => {
    const stack = new ToastStack();
    const box = { host: true, id: 3 };
    stack.add({ kind: "box", peer: "Ann", names: "a.txt", count: 1, box });
    stack.add({ kind: "box", peer: "Bob", names: "b.txt", count: 1, box: { host: false, id: 3 } });
    await vi.advanceTimersByTimeAsync(8000);
    stack.add({ kind: "box", peer: "Ann", names: "c.txt, d.txt", count: 2, box });
    expect(stack.toasts.map((t) => [t.peer, t.names, t.count])).toEqual([
      ["Ann", "a.txt, c.txt, d.txt", 3],
      ["Bob", "b.txt", 1],
    ]);
    await vi.advanceTimersByTimeAsync(1500);
    expect(stack.toasts.map((t) => t.peer)).toEqual(["Ann"]);
    await vi.advanceTimersByTimeAsync(TOAST_MS);
    expect(stack.toasts).toEqual([]);
    stack.dispose();
  });

  test("new box items toast unless the files page is shown with the window focused", async () => {
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const { shareBoxes } = await import("../sharebox/install");
    shareBoxes.ensure();
    await mount(NotificationToasts, { filesShown: true, clientName: () => "Desk" });
    const items = [{ id: 1, name: "a.txt", size: 1 }];
    shell.fire("share-box", { host: false, id: 12, mine: [], theirs: items });
    await settle();
    svelte.flushSync();
    expect(qa("[data-toast]")).toHaveLength(0);
    focus.mockReturnValue(false);
    shell.fire("share-box", { host: false, id: 12, mine: [], theirs: [...items, { id: 2, name: "b.txt", size: 1 }] });
    await settle();
    svelte.flushSync();
    expect(q("[data-toast=box] .toast-title")!.textContent).toBe(translate("box.newFiles", { name: "Desk", n: 1 }));
    expect(q("[data-toast=box] [data-field=names]")!.textContent).toBe("b.txt");
    focus.mockRestore();
  });

  test("events become toasts: a chat whose panel is open makes none, a file from a plain name none, a clipboard is copied", async () => {
    const writes: string[] = [];
    answers.write_clipboard_text = (a) => {
      writes.push(String(a.text));
      return null;
    };
    incoming.init();
    await settle();
    const opened: string[] = [];
    await mount(NotificationToasts, { onOpenConnections: () => opened.push("conns") });
    incoming.openChat("a.lan");
    shell.fire("host-chat", { peer: "a.lan", text: "seen" });
    shell.fire("host-chat", { peer: "b.lan", text: "hello" });
    shell.fire("file-recv", { peer: "bob", ok: true, name: "x.txt" });
    shell.fire("file-recv", { peer: "10.0.0.2:9000", ok: false, name: "y.txt" });
    const long = "z".repeat(100);
    shell.fire("clipboard", { peer: "b.lan", text: long });
    await settle();
    svelte.flushSync();
    expect(qa("[data-toast]").map((t) => t.dataset.toast)).toEqual(["chat", "fileFail", "clip"]);
    expect(writes).toEqual([long]);
    expect(q("[data-toast=clip] .toast-text")!.textContent).toBe("z".repeat(80));
    q("[data-toast=clip] [data-action=copy]")!.click();
    await settle();
    svelte.flushSync();
    expect(q("[data-toast=clip] [data-action=copy]")!.textContent!.trim()).toBe(translate("host.clipboardCopied"));
    expect(writes).toEqual([long, long]);
    q("[data-toast=chat] [data-action=open]")!.click();
    expect(opened).toEqual(["conns"]);
    q("[data-toast=chat] [data-action=close]")!.click();
    svelte.flushSync();
    expect(qa("[data-toast]")).toHaveLength(2);
  });
});
