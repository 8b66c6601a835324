// The deep-link prompt with its inbox against a stand-in shell.

import { afterEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

const LINK_ID = "AbCdEfGhIjKlMnOpQr_-12";
const SECRET = "s3cr3t-s3cr3t_s3cr3t";
type Answer = unknown | ((args: Record<string, unknown>) => unknown);

async function dl_mount(answers: Record<string, Answer>, status: Record<string, unknown> | null, book: Record<string, { name: string }> = {}) {
  vi.useFakeTimers();
  shell = fakeShell((cmd, args) => {
    const a = answers[cmd];
    return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null);
  });
  vi.resetModules();
  svelte = await import("svelte");
  const account = await import("../stores/account");
  account.accountStatus.set(status as never);
  const { services } = await import("../root/services");
  services.deviceBook = { recordConnection: () => {}, noteSeen: () => {}, find: (id: string) => (book[id] ? { id, ...book[id] } : undefined) };
  const { deepLinkInbox } = await import("../home/deepLinkInbox");
  const Prompt = (await import("./DeepLinkPrompt.svelte")).default;
  const connects: unknown[][] = [];
  const prefills: string[] = [];
  app = svelte.mount(Prompt, {
    target: document.body,
    props: { onConnect: (...a: unknown[]) => connects.push(a), onPrefill: (id: string) => prefills.push(id) },
  });
  deepLinkInbox.start();
  await dl_settle();
  return { connects, prefills, account, inbox: deepLinkInbox, services };
}
async function dl_settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle(20);
  svelte.flushSync();
}
const dl_title = () => document.querySelector(".modal h2")?.textContent?.trim() ?? null;
const dl_btn = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);

describe("the deep-link prompt", () => {
  test("a link arriving at the gate waits until signed in", async () => {
    const { account, prefills } = await dl_mount({ deep_link_take: { kind: "connect", id: "987654321" } }, { signed_in: false, guest: false });
    expect(shell.calls.filter((c) => c.cmd === "deep_link_take")).toHaveLength(1);
    expect(dl_title()).toBeNull();
    expect(prefills).toEqual([]);
    account.accountStatus.set({ signed_in: true, guest: false });
    await dl_settle();
    expect(dl_title()).toBe(translate("deeplink.title", { name: "987 654 321" }));
    expect(document.querySelector('[data-field="id"]')!.textContent).toBe("987 654 321");
    expect(prefills).toEqual(["987654321"]);
  });

  test("connect in the first second does nothing; after it, it connects and clears the link", async () => {
    const { connects, inbox } = await dl_mount({ deep_link_take: { kind: "connect", id: "987654321" } }, { signed_in: true, guest: false }, { "987654321": { name: "Studio" } });
    expect(dl_title()).toBe(translate("deeplink.title", { name: "Studio" }));
    expect(dl_btn("connect")!.disabled).toBe(true);
    dl_btn("connect")!.click();
    await dl_settle(900);
    expect(connects).toEqual([]);
    expect(dl_btn("connect")!.disabled).toBe(true);
    await dl_settle(150);
    expect(dl_btn("connect")!.disabled).toBe(false);
    dl_btn("connect")!.click();
    await dl_settle();
    expect(connects).toEqual([[{ name: "Studio", id: "987 654 321" }]]);
    expect(dl_title()).toBeNull();
    const { get } = await import("svelte/store");
    expect(get(inbox.prefill)).toBe("");
  });

  test("a join link is read first, then connects to the relay id with the secret", async () => {
    let answer: (v: unknown) => void = () => {};
    const { connects } = await dl_mount(
      { deep_link_take: { kind: "join", id: LINK_ID, secret: SECRET }, session_link_resolve: () => new Promise((ok) => (answer = ok)) },
      { signed_in: true, guest: false },
    );
    expect(dl_title()).toBe(translate("deeplink.reading"));
    expect(document.querySelector('[data-field="id"]')!.textContent).toBe("…");
    await dl_settle(1500);
    expect(dl_btn("connect")!.disabled).toBe(true);
    answer({ state: "active", relay_id: "555666777", host_name: "Lab" });
    await dl_settle();
    expect(dl_title()).toBe(translate("deeplink.title", { name: "Lab" }));
    dl_btn("connect")!.click();
    await dl_settle();
    expect(connects).toEqual([[{ name: "Lab", id: "555 666 777" }, "remote", { password: SECRET, linkId: LINK_ID }]]);
  });

  const bad: [string, Answer, string][] = [
    ["revoked", { state: "revoked", relay_id: "555666777" }, translate("link.errRevoked")],
    ["without a host", { state: "active" }, translate("link.errNoHost")],
    ["unreachable", () => Promise.reject({ status: null, detail: "x" }), translate("account.err.network")],
  ];
  test.each(bad)("a %s join link shows why and never connects", async (_n, resolve, text) => {
    const { connects } = await dl_mount({ deep_link_take: { kind: "join", id: LINK_ID, secret: SECRET }, session_link_resolve: resolve }, { signed_in: true, guest: false });
    await dl_settle(1500);
    expect(document.querySelector(".deeplink-error")!.textContent).toBe(text);
    expect(dl_btn("connect")!.disabled).toBe(true);
    dl_btn("connect")!.click();
    expect(connects).toEqual([]);
  });

  test("a guest is told nobody connects from here, and close clears it", async () => {
    const { connects } = await dl_mount({ deep_link_take: { kind: "connect", id: "987654321" } }, { signed_in: false, guest: true });
    expect(dl_title()).toBe(translate("deeplink.titleGuest"));
    dl_btn("close")!.click();
    await dl_settle();
    expect(dl_title()).toBeNull();
    expect(connects).toEqual([]);
  });

  test("each deep-link event takes again; cancel clears; a bad answer is dropped", async () => {
    let next: unknown = null;
    await dl_mount({ deep_link_take: () => next }, { signed_in: true, guest: false });
    expect(dl_title()).toBeNull();
    next = { kind: "connect", id: "12345" };
    shell.fire("deep-link");
    await dl_settle();
    expect(dl_title()).toBeNull();
    next = { kind: "connect", id: "111222333", extra: 1 };
    shell.fire("deep-link");
    await dl_settle();
    expect(dl_title()).toBe(translate("deeplink.title", { name: "111 222 333" }));
    dl_btn("cancel")!.click();
    await dl_settle();
    expect(dl_title()).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === "deep_link_take")).toHaveLength(3);
  });
});
