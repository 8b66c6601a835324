// The guest home, its cards and the session links card against a stand-in
// shell whose commands answer from a script per test.

import { afterEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";
import { agentErrorText, guestPasswordProblem, maskPassword } from "./guest";
import { timeLeft, withNewLink, type SessionLink } from "./links/links";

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

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

async function gh_mount(file: string, answers: Record<string, Answer>, props: Record<string, unknown> = {}, status: object = { signed_in: false, guest: true }) {
  shell = fakeShell((cmd, args) => {
    const a = answers[cmd];
    return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null);
  });
  vi.resetModules();
  svelte = await import("svelte");
  const account = await import("../stores/account");
  account.accountStatus.set(status as never);
  const { incoming } = await import("../host/install");
  await incoming.refresh();
  const View = (await import(/* @vite-ignore */ file)).default;
  app = svelte.mount(View, { target: document.body, props });
  await gh_settle();
  return { account };
}
async function gh_settle() {
  await settle(30);
  svelte.flushSync();
}
const gh_calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const gh_q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
async function gh_click(sel: string) {
  gh_q<HTMLButtonElement>(sel)!.click();
  await gh_settle();
}
async function gh_type(sel: string, value: string) {
  const input = gh_q<HTMLInputElement>(sel)!;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await gh_settle();
}
const gh_text = (sel: string) => gh_q(sel)?.textContent?.trim() ?? "";
const reject = (e: unknown) => () => {
  throw e;
};

describe("rules", () => {
  test.each([
    ["1234567", true],
    ["  1234567  ", true],
    ["12345678", false],
    ["   ", false],
    ["", false],
  ])("password %j refused: %s", (pw, refused) => {
    expect(guestPasswordProblem(pw)).toBe(refused ? translate("guest.defaultPwShort") : "");
  });

  test.each([
    ["abcde", 5],
    ["abcdefghijklmnopqrst", 12],
  ])("masked %j has %i dots", (pw, n) => {
    expect(maskPassword(pw)).toBe("•".repeat(n));
  });

  const MIN = 60_000;
  test.each([
    [59 * MIN, "link.leftMin", 59],
    [90 * MIN, "link.leftH", 2],
    [47 * 60 * MIN, "link.leftH", 47],
    [49 * 60 * MIN, "link.leftD", 2],
    [1, "link.leftMin", 1],
    [-5 * MIN, "link.leftMin", 0],
  ])("%i ms left reads %s %i", (rest, key, n) => {
    expect(timeLeft(1_000_000_000 + rest, 1_000_000_000)).toEqual({ key, n });
  });

  test("a new link goes first and replaces one with its id", () => {
    const l = (id: string, at: number): SessionLink => ({ id, url: `https://x/${id}`, expires_at: at, ask: true });
    expect(withNewLink([l("a", 1), l("b", 1)], l("b", 2))).toEqual([l("b", 2), l("a", 1)]);
  });

  test.each([
    [{ detail: "offline" }, translate("account.err.network")],
    [{ status: 403, detail: "Not allowed here" }, "Not allowed here"],
    ["not available in this build", "not available in this build"],
  ])("agent failure %j reads %j", (err, text) => {
    expect(agentErrorText(err)).toBe(text);
  });
});

describe("guest home", () => {
  const HOME = "./GuestHome.svelte";
  const PROPS = { online: true, selfId: "123456789", selfPw: "ab12cd" };

  test("shows the id in threes and the password, copies the id without spaces, and leaves at once without peers", async () => {
    const left: number[] = [];
    await gh_mount(HOME, { list_connections: [], get_config: { connect_password: "" }, session_link_list: [] }, { ...PROPS, onLeave: () => left.push(1) });
    expect(gh_text('[data-field="id"]')).toBe("123 456 789");
    expect(gh_text('[data-field="pw"]')).toBe("ab12cd");
    await gh_click('[data-copy="id"]');
    expect(gh_calls("write_clipboard_text").map((c) => c.args.text)).toEqual(["123456789"]);
    expect(gh_q('[data-copy="id"]')!.dataset.copied).toBe("true");
    await gh_click('[data-action="sign-in"]');
    expect(left).toEqual([1]);
    expect(gh_q('[data-action="leave-yes"]')).toBeNull();
  });

  test("offline: no id, no password, the warning and retry; the notice closes", async () => {
    const retried: number[] = [];
    const cleared: number[] = [];
    await gh_mount(
      HOME,
      { list_connections: [], session_link_list: [] },
      { ...PROPS, online: false, connError: "no relay", notice: "The link expired.", onGoOnline: () => retried.push(1), onClearNotice: () => cleared.push(1) },
    );
    expect(gh_text(".guest-notice")).toBe("The link expired.");
    await gh_click('[data-action="close-notice"]');
    expect(cleared).toEqual([1]);
    expect(gh_q(".badge[data-state]")!.dataset.state).toBe("offline");
    expect(gh_text('[data-field="id"]')).toBe("— — —");
    expect(gh_text('[data-field="pw"]')).toBe("—");
    expect(gh_q<HTMLButtonElement>('[data-copy="id"]')!.disabled).toBe(true);
    expect(gh_text(".guest-offline")).toContain("no relay");
    await gh_click('[data-action="retry"]');
    expect(retried).toEqual([1]);
  });

  test("with a peer connected, signing in asks first; staying keeps guest mode", async () => {
    const left: number[] = [];
    await gh_mount(HOME, { list_connections: [{ sid: 4, peer: "987654321" }], session_link_list: [] }, { ...PROPS, onLeave: () => left.push(1) });
    await gh_click('[data-action="sign-in"]');
    expect(left).toEqual([]);
    expect(gh_text(".guest-leave")).toContain(translate("guest.leaveConfirm"));
    await gh_click('[data-action="leave-no"]');
    expect(left).toEqual([]);
    await gh_click('[data-action="sign-in"]');
    await gh_click('[data-action="leave-yes"]');
    expect(left).toEqual([1]);
  });
});

describe("guest password card", () => {
  const CARD = "./GuestPasswordCard.svelte";

  test("a seven-character password sends nothing; eight are sent trimmed and shown masked", async () => {
    await gh_mount(CARD, { get_config: { connect_password: "" }, account_guest_set_password: null });
    expect(gh_text('[data-field="none"]')).toBe(translate("guest.defaultPwNone"));
    await gh_click('[data-action="set"]');
    expect(document.activeElement?.id).toBe("guest-pw-new");
    await gh_type("#guest-pw-new", "1234567");
    await gh_click('[data-action="save"]');
    expect(gh_text(".guest-error")).toBe(translate("guest.defaultPwShort"));
    expect(gh_calls("account_guest_set_password")).toEqual([]);
    expect(gh_q<HTMLInputElement>("#guest-pw-new")!.value).toBe("1234567");
    await gh_type("#guest-pw-new", "  pass-word  ");
    await gh_click('[data-action="save"]');
    expect(gh_calls("account_guest_set_password").map((c) => c.args)).toEqual([{ password: "pass-word" }]);
    expect(gh_text('[data-field="stored"]')).toBe("•".repeat(9));
    await gh_click('[data-action="show"]');
    expect(gh_text('[data-field="stored"]')).toBe("pass-word");
  });

  test("spaces only remove the password; remove sends the empty one; a failure is worded", async () => {
    let fail: unknown = null;
    await gh_mount(CARD, {
      get_config: { connect_password: "stored-secret" },
      account_guest_set_password: () => {
        if (fail) throw fail;
        return null;
      },
    });
    expect(gh_text('[data-field="stored"]')).toBe("•".repeat(12));
    await gh_click('[data-action="change"]');
    await gh_type("#guest-pw-new", "   ");
    await gh_click('[data-action="save"]');
    expect(gh_calls("account_guest_set_password").map((c) => c.args)).toEqual([{ password: "" }]);
    expect(gh_text('[data-field="none"]')).toBe(translate("guest.defaultPwNone"));
    await gh_click('[data-action="set"]');
    fail = { status: 429, detail: "slow down" };
    await gh_type("#guest-pw-new", "new-password");
    await gh_click('[data-action="save"]');
    expect(gh_text(".guest-error")).toBe(translate("account.err.tooMany"));
    expect(gh_q<HTMLInputElement>("#guest-pw-new")!.value).toBe("new-password");
  });
});

describe("guest terminal card", () => {
  test("flipping reads the settings again and writes them whole with the field flipped", async () => {
    let stored: Record<string, unknown> = { guest_terminal: false, language: "en" };
    await gh_mount("./GuestTerminalCard.svelte", {
      get_config: () => stored,
      set_config: (a: Record<string, unknown>) => {
        stored = a.config as Record<string, unknown>;
        return null;
      },
    });
    const sw = () => gh_q<HTMLButtonElement>('[data-switch="terminal"]')!;
    expect(sw().getAttribute("aria-checked")).toBe("false");
    stored = { ...stored, language: "de" };
    await gh_click('[data-switch="terminal"]');
    expect(gh_calls("set_config").map((c) => c.args.config)).toEqual([{ guest_terminal: true, language: "de" }]);
    expect(sw().getAttribute("aria-checked")).toBe("true");
  });
});

describe("guest agent card", () => {
  const CARD = "./GuestAgentCard.svelte";
  const ON = {
    signed_in: false,
    guest: true,
    allow_agent: true,
    allow_shell: false,
    guest_agent: { accounts: [{ id: "u1", name: "Ada", email: "ada@x.test" }, { id: "u2", name: "", email: "bob@x.test" }] },
  };

  test("sends the opposite value and applies the answered status", async () => {
    await gh_mount(CARD, { account_set_allow_shell: (a: Record<string, unknown>) => ({ ...ON, allow_shell: a.allow }) }, {}, ON);
    expect(gh_text('[data-account="u1"]')).toContain("ada@x.test");
    expect(gh_text('[data-account="u2"] .guest-linked-name')).toBe("bob@x.test");
    await gh_click('[data-switch="shell"]');
    expect(gh_calls("account_set_allow_shell").map((c) => c.args)).toEqual([{ allow: true }]);
    expect(gh_q('[data-switch="shell"]')!.getAttribute("aria-checked")).toBe("true");
  });

  test.each([
    [{ detail: "unreachable" }, (): string => translate("account.err.network")],
    [{ status: 409, detail: "The agent is busy" }, (): string => "The agent is busy"],
  ])("a failure %j is worded", async (err, text) => {
    await gh_mount(CARD, { account_set_allow_agent: reject(err) }, {}, { ...ON, guest_agent: null });
    expect(gh_text('[data-field="no-accounts"]')).toBe(translate("guest.aiNone"));
    await gh_click('[data-switch="agent"]');
    expect(gh_calls("account_set_allow_agent").map((c) => c.args)).toEqual([{ allow: false }]);
    expect(gh_text(".guest-error")).toBe(text());
    expect(gh_q('[data-switch="agent"]')!.getAttribute("aria-checked")).toBe("true");
  });
});

describe("session links card", () => {
  const CARD = "./links/SessionLinksCard.svelte";
  const NOW = Date.UTC(2026, 0, 1);
  const link = (id: string, hours: number, ask = true) => ({ id, url: `https://k.test/j/${id}#s`, expires_at: NOW + hours * 3_600_000, ask });

  test("lists on mount and every 30 s, a created link goes first in place of its id and is copied", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(NOW);
    let listed = [link("a", 2), link("b", 90 / 60, false)];
    await gh_mount(CARD, { session_link_list: () => listed, session_link_create: (a: Record<string, unknown>) => ({ ...link("b", Number(a.expiresIn) / 3600), ask: a.ask }) }, { online: true });
    expect([...document.querySelectorAll("li[data-link]")].map((e) => (e as HTMLElement).dataset.link)).toEqual(["a", "b"]);
    expect(gh_text('[data-link="b"] [data-field="left"]')).toBe(`${translate("link.leftH", { n: 2 })} · ${translate("link.noAsk")}`);
    await gh_click('[data-action="share"]');
    expect(gh_q<HTMLInputElement>('input[name="link-lifetime"][value="86400"]')!.checked).toBe(true);
    expect(gh_q<HTMLInputElement>('input[name="link-ask"]')!.checked).toBe(true);
    await gh_click('[data-action="create"]');
    expect(gh_calls("session_link_create").map((c) => c.args)).toEqual([{ expiresIn: 86400, ask: true }]);
    expect([...document.querySelectorAll("li[data-link]")].map((e) => (e as HTMLElement).dataset.link)).toEqual(["b", "a"]);
    expect(gh_text('[data-link="b"] [data-field="left"]')).toBe(`${translate("link.leftH", { n: 24 })} · ${translate("link.asks")}`);
    expect(gh_q(".links-form")).toBeNull();
    expect(gh_calls("write_clipboard_text").map((c) => c.args.text)).toEqual([link("b", 24).url]);
    const before = gh_calls("session_link_list").length;
    listed = [link("c", 50)];
    vi.advanceTimersByTime(30_000);
    await gh_settle();
    expect(gh_calls("session_link_list").length).toBe(before + 1);
    expect(gh_text('[data-link="c"] [data-field="left"]')).toContain(translate("link.leftD", { n: 2 }));
  });

  test("revoke removes at once, shows a failure and lists again after the answer; an event lists again", async () => {
    let listed = [link("a", 2), link("b", 3)];
    let answerRevoke: (() => void) | null = null;
    await gh_mount(
      CARD,
      {
        session_link_list: () => listed,
        session_link_revoke: () =>
          new Promise((_, fail) => {
            answerRevoke = () => fail({ status: 502, detail: "Bad gateway" });
          }),
      },
      { online: true },
    );
    const lists = gh_calls("session_link_list").length;
    await gh_click('[data-link="a"] [data-action="revoke"]');
    expect(gh_q('[data-link="a"]')).toBeNull();
    expect(gh_calls("session_link_revoke").map((c) => c.args)).toEqual([{ id: "a" }]);
    expect(gh_calls("session_link_list").length).toBe(lists);
    listed = [link("b", 3)];
    answerRevoke!();
    await gh_settle();
    expect(gh_text(".links-error")).toBe("Bad gateway");
    expect(gh_calls("session_link_list").length).toBe(lists + 1);
    listed = [];
    shell.fire("session-links");
    await gh_settle();
    expect(document.querySelectorAll("li[data-link]").length).toBe(0);
  });

  test("offline: the offline header and no share", async () => {
    await gh_mount(CARD, { session_link_list: [] }, { online: false });
    expect(gh_text(".links-text p")).toBe(translate("link.offline"));
    expect(gh_q<HTMLButtonElement>('[data-action="share"]')!.disabled).toBe(true);
  });
});
