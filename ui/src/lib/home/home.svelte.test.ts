// The home view against a stand-in shell and a small device book.

import { afterEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";
import type { BookDevice, DeviceBookService } from "../root/services";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;
let hiddenState: "visible" | "hidden" = "visible";

Object.defineProperty(document, "visibilityState", { configurable: true, get: () => hiddenState });

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  hiddenState = "visible";
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const LINK_ID = "AbCdEfGhIjKlMnOpQr_-12";
const LINK_SECRET = "s3cr3t-s3cr3t_s3cr3t";
const LINK = `https://k.example/j/${LINK_ID}#${LINK_SECRET}`;

function hv_book(devices: BookDevice[]): DeviceBookService & { cleared: string[]; savedIds: string[] } {
  const cleared: string[] = [];
  const savedIds: string[] = [];
  return {
    cleared,
    savedIds,
    recordConnection: () => {},
    noteSeen: () => {},
    recent: () => devices.filter((d) => d.lastConnected).sort((a, b) => b.lastConnected! - a.lastConnected!),
    find: (id) => devices.find((d) => d.id === id),
    isSaved: (id) => devices.some((d) => d.id === id && d.saved),
    save: (_name, id) => savedIds.push(id),
    clearRecent: (id) => cleared.push(id),
  };
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

async function hv_mount(answers: Record<string, Answer>, props: Record<string, unknown> = {}, book: DeviceBookService | null = null, signedIn = true) {
  shell = fakeShell((cmd, args) => {
    const a = answers[cmd];
    return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null);
  });
  vi.resetModules();
  svelte = await import("svelte");
  const account = await import("../stores/account");
  account.accountStatus.set(signedIn ? { signed_in: true, guest: false } : { signed_in: false, guest: false });
  const { services } = await import("../root/services");
  services.deviceBook = book;
  const View = (await import("./HomeView.svelte")).default;
  const log: unknown[][] = [];
  app = svelte.mount(View, {
    target: document.body,
    props: { selfId: "123456789", selfPw: "pw1234", online: true, onConnect: (...a: unknown[]) => log.push(a), ...props },
  });
  await hv_settle();
  return { log, services };
}
async function hv_settle() {
  await settle(20);
  svelte.flushSync();
}
const hv_calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const hv_box = () => document.querySelector<HTMLInputElement>(".connect-box")!;
const hv_btn = (sel: string) => document.querySelector<HTMLButtonElement>(sel)!;
async function hv_type(value: string) {
  hv_box().value = value;
  hv_box().dispatchEvent(new Event("input", { bubbles: true }));
  await hv_settle();
}
async function hv_enter() {
  hv_box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await hv_settle();
}

describe("the home view", () => {
  test("the host card shows the id grouped and the password; the head names the id", async () => {
    await hv_mount({ local_ip: "192.168.1.20", node_port: 21118 });
    expect(document.querySelector('[data-field="id"]')!.textContent).toBe("123 456 789");
    expect(document.querySelector('[data-field="pw"]')!.textContent).toBe("pw1234");
    expect(document.querySelector(".kr-kicker")!.textContent).toBe(`${translate("home.kicker")} · 123 456 789`);
    expect(document.querySelector(".host-addr")!.textContent!.trim()).toBe("192.168.1.20:21118");
  });

  test("copy sends the id without spaces and shows its check for 1.4 s", async () => {
    await hv_mount({ write_clipboard_text: null });
    vi.useFakeTimers();
    hv_btn('[data-copy="id"]').click();
    await vi.advanceTimersByTimeAsync(0);
    await hv_settle();
    expect(hv_calls("write_clipboard_text").map((c) => c.args)).toEqual([{ text: "123456789" }]);
    expect(hv_btn('[data-copy="id"]').dataset.copied).toBe("true");
    await vi.advanceTimersByTimeAsync(1300);
    svelte.flushSync();
    expect(hv_btn('[data-copy="id"]').dataset.copied).toBe("true");
    await vi.advanceTimersByTimeAsync(150);
    svelte.flushSync();
    expect(hv_btn('[data-copy="id"]').dataset.copied).toBeUndefined();
  });

  const extras: [string, Record<string, unknown>, boolean, boolean][] = [
    ["plain", {}, false, false],
    ["unattended access on", { unattended: true }, true, false],
    ["debug mode", { debug: true, activity: ["line one", "line two"] }, false, true],
  ];
  test.each(extras)("%s: the unattended warning and the activity lines", async (_n, props, warn, lines) => {
    await hv_mount({}, props);
    expect(document.querySelector(".host-unattended") !== null).toBe(warn);
    expect(document.querySelector('[data-part="activity"]')?.textContent ?? null).toBe(lines ? "line one\nline two" : null);
  });

  test("offline with a known address and port, the card shows the local address instead", async () => {
    await hv_mount({ local_ip: "192.168.1.20", node_port: 21118 }, { online: false });
    expect(document.querySelector('[data-field="id"]')!.textContent).toBe("192.168.1.20:21118");
    expect(document.querySelector('[data-field="pw"]')!.textContent).toBe("—");
    expect(hv_btn('[data-copy="pw"]').disabled).toBe(true);
    expect(hv_btn('[data-action="refresh-pw"]').disabled).toBe(true);
    shell.fire("node-port", 40000);
    await hv_settle();
    expect(document.querySelector('[data-field="id"]')!.textContent).toBe("192.168.1.20:40000");
  });

  test("typing formats; a valid id connects by Enter with the remote device's name", async () => {
    const { log } = await hv_mount({});
    await hv_type("98765");
    expect(hv_box().value).toBe("987 65");
    expect(hv_btn(".connect-go").disabled).toBe(true);
    await hv_enter();
    expect(log).toEqual([]);
    await hv_type("987654321");
    expect(hv_box().value).toBe("987 654 321");
    expect(hv_btn(".terminal-only").disabled).toBe(false);
    await hv_enter();
    expect(log).toEqual([[{ name: translate("home.remoteDevice"), id: "987 654 321" }]]);
  });

  test("a pasted link disables terminal only and connects with its secret and id", async () => {
    const { log } = await hv_mount({ session_link_resolve: { state: "active", relay_id: "555666777", host_name: "Studio" } });
    await hv_type(`  ${LINK}  `);
    expect(hv_box().value).toBe(LINK);
    expect(document.querySelector(".connect-card .kr-help")!.textContent).toBe(translate("home.linkHint"));
    expect(hv_btn(".terminal-only").disabled).toBe(true);
    hv_btn(".connect-go").click();
    await hv_settle();
    expect(hv_calls("session_link_resolve").map((c) => c.args)).toEqual([{ id: LINK_ID }]);
    expect(log).toEqual([[{ name: "Studio", id: "555 666 777" }, "remote", { password: LINK_SECRET, linkId: LINK_ID }]]);
    expect(hv_box().value).toBe("");
  });

  const refused: [string, unknown, string][] = [
    ["revoked", { state: "revoked", relay_id: "555666777" }, translate("link.errRevoked")],
    ["used", { state: "used", relay_id: "555666777" }, translate("link.errUsed")],
    ["expired", { state: "expired", relay_id: "555666777" }, translate("link.errExpired")],
    ["without a host", { state: "active", relay_id: "" }, translate("link.errNoHost")],
  ];
  test.each(refused)("a %s link shows why and does not connect; the box keeps its text", async (_n, answer, shown) => {
    const { log } = await hv_mount({ session_link_resolve: answer });
    await hv_type(LINK);
    await hv_enter();
    expect(document.querySelector(".link-error")!.textContent).toBe(shown);
    expect(log).toEqual([]);
    expect(hv_box().value).toBe(LINK);
    await hv_type(LINK + "x");
    expect(document.querySelector(".link-error")).toBeNull();
  });

  test("a resolve failure is worded as an account error", async () => {
    await hv_mount({
      session_link_resolve: () => {
        throw { status: null, detail: "refused" };
      },
    });
    await hv_type(LINK);
    await hv_enter();
    expect(document.querySelector(".link-error")!.textContent).toBe(translate("account.err.network"));
  });

  test("the recents: newest first, this device left out, three until see all; save and remove", async () => {
    const book = hv_book([
      { id: "123456789", name: "This one", lastConnected: 9 },
      { id: "111111111", name: "Office PC", lastConnected: 5, saved: true },
      { id: "222222222", name: "game box", lastConnected: 8 },
      { id: "333333333", name: "Laptop", lastConnected: 7 },
      { id: "10.0.0.5:9000", name: "", lastConnected: 6 },
    ]);
    const { log } = await hv_mount({}, {}, book);
    const rows = () => [...document.querySelectorAll<HTMLElement>(".recent")].map((r) => r.dataset.id);
    expect(rows()).toEqual(["222222222", "333333333", "10.0.0.5:9000"]);
    expect(document.querySelector('.recent[data-id="222222222"] .kr-tile')!.textContent!.trim()).toBe("GB");
    hv_btn(".see-all").click();
    svelte.flushSync();
    expect(rows()).toEqual(["222222222", "333333333", "10.0.0.5:9000", "111111111"]);
    expect(document.querySelector('.recent[data-id="111111111"] [data-action="save"]')).toBeNull();
    hv_btn('.recent[data-id="333333333"] [data-action="save"]').click();
    hv_btn('.recent[data-id="10.0.0.5:9000"] [data-action="remove"]').click();
    expect(book.savedIds).toEqual(["333333333"]);
    expect(book.cleared).toEqual(["10.0.0.5:9000"]);
    hv_btn('.recent[data-id="222222222"] .recent-row').click();
    expect(log).toEqual([[{ name: "game box", id: "222 222 222" }]]);
  });

  test("the LAN card: tiles, connect and save for hosts with an id, looking while empty", async () => {
    let lan: unknown = [];
    const book = hv_book([{ id: "444555666", name: "Known", saved: true }]);
    vi.useFakeTimers();
    const { log } = await hv_mount({ lan_devices: () => lan }, {}, book);
    expect(document.querySelector(".lan-empty")!.textContent).toBe(translate("devices.lanScanning"));
    lan = [
      { name: "Den PC", id: "111 222 333", addr: "10.0.0.7:21118", has_id: true, platform: "linux" },
      { name: "Known", id: "444555666", addr: "10.0.0.8:21118", has_id: true },
      { name: "", id: "", addr: "10.0.0.9:21118", has_id: false },
    ];
    await vi.advanceTimersByTimeAsync(2000);
    await hv_settle();
    const tiles = [...document.querySelectorAll<HTMLElement>(".lan-tile")];
    expect(tiles.map((t) => t.querySelector("small")!.textContent)).toEqual(["111 222 333", "444 555 666", "10.0.0.9:21118"]);
    expect(tiles.map((t) => t.querySelectorAll("button").length)).toEqual([2, 1, 0]);
    tiles[0].querySelector<HTMLButtonElement>('[data-action="save"]')!.click();
    expect(book.savedIds).toEqual(["111222333"]);
    tiles[0].querySelector<HTMLButtonElement>('[data-action="connect"]')!.click();
    expect(log).toEqual([[{ name: "Den PC", id: "111 222 333" }]]);
    lan = "not a list";
    await vi.advanceTimersByTimeAsync(2000);
    await hv_settle();
    expect(document.querySelectorAll(".lan-tile")).toHaveLength(3);
  });

  test("no book, no recents", async () => {
    await hv_mount({});
    expect(document.querySelector(".recents-empty")!.textContent).toBe(translate("home.noRecents"));
  });

  test("LAN and presence mark recents online; presence asks for nine-digit ids only", async () => {
    const book = hv_book([
      { id: "111111111", name: "A", lastConnected: 3 },
      { id: "222222222", name: "B", lastConnected: 2 },
      { id: "10.0.0.5", name: "C", lastConnected: 1 },
    ]);
    await hv_mount({ lan_devices: [{ id: "111 111 111", addr: "10.0.0.7:21118", has_id: true, name: "A" }, { id: "", addr: "10.0.0.5:21118", has_id: false, name: "" }], account_presence: ["222222222"] }, {}, book);
    const on = (id: string) => document.querySelector(`.recent[data-id="${id}"] .dot`)!.classList.contains("on");
    expect([on("111111111"), on("222222222"), on("10.0.0.5")]).toEqual([true, true, true]);
    expect(hv_calls("account_presence").map((c) => c.args)).toEqual([{ ids: ["111111111", "222222222"] }]);
  });

  test("signed out, no presence is asked", async () => {
    await hv_mount({}, {}, hv_book([{ id: "111111111", name: "A", lastConnected: 3 }]), false);
    expect(hv_calls("account_presence")).toHaveLength(0);
    expect(hv_calls("lan_devices").length).toBeGreaterThan(0);
  });

  test("while hidden no LAN or presence requests are made", async () => {
    vi.useFakeTimers();
    hiddenState = "hidden";
    await hv_mount({ lan_devices: [], account_presence: [] }, {}, hv_book([{ id: "111111111", name: "A", lastConnected: 3 }]));
    await vi.advanceTimersByTimeAsync(25_000);
    expect(hv_calls("lan_devices")).toHaveLength(0);
    expect(hv_calls("account_presence")).toHaveLength(0);
    hiddenState = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(10);
    expect(hv_calls("lan_devices").length).toBeGreaterThan(0);
    expect(hv_calls("account_presence")).toHaveLength(1);
  });

  test("the prefill is taken once; connect-only leaves it and hides the host card", async () => {
    let taken = 0;
    await hv_mount({}, { prefill: "555666777", onPrefillTaken: () => taken++ });
    expect(hv_box().value).toBe("555 666 777");
    expect(taken).toBe(1);
    svelte.unmount(app!);
    app = null;
    await hv_mount({}, { prefill: "555666777", connectOnly: true, onPrefillTaken: () => taken++ });
    expect(hv_box().value).toBe("");
    expect(taken).toBe(1);
    expect(document.querySelector(".host-card")).toBeNull();
    expect(hv_calls("local_ip")).toHaveLength(0);
  });

  test("terminal only without its session part says it did not open", async () => {
    await hv_mount({});
    await hv_type("987654321");
    hv_btn(".terminal-only").click();
    await hv_settle();
    expect(document.querySelector(".terminal-error")!.textContent).toBe(translate("terminalOnly.failed", { error: "not available in this build" }));
  });

  test("terminal only starts through its service with the formatted id", async () => {
    const { services } = await hv_mount({});
    const started: unknown[] = [];
    services.terminalOnly = { start: (t) => (started.push(t), Promise.resolve()) };
    await hv_type("987654321");
    hv_btn(".terminal-only").click();
    await hv_settle();
    expect(started).toEqual([{ id: "987 654 321", name: translate("home.remoteDevice") }]);
    services.terminalOnly = null;
  });

  test("connected peers show their own id and name; disconnect hands on the session", async () => {
    const kicked: number[] = [];
    await hv_mount({}, {
      hostSessions: [{ sid: 4, peer: "peer-a", since: 0 }, { sid: 5, peer: "peer-b", since: 0 }],
      hostClientIds: { "peer-a": "444555666" },
      hostNames: { "peer-a": "Ada" },
      onDisconnect: (sid: number) => kicked.push(sid),
    });
    const rows = [...document.querySelectorAll(".host-peers li .peer-name")].map((e) => e.textContent);
    expect(rows).toEqual(["444 555 666 (Ada)", "peer-b"]);
    hv_btn('.host-peers li[data-sid="5"] button').click();
    expect(kicked).toEqual([5]);
  });
});
