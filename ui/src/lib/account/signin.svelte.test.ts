// The sign-in form and the gate against a stand-in shell whose account
// commands answer from a script per test.

import { afterEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;
let account: typeof import("../stores/account");

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  document.body.innerHTML = "";
});

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
const SIGNED_IN = { signed_in: true, guest: false, server: "http://127.0.0.1:1", user: { id: "u1", email: "ada@example.com", name: "Ada" } };

async function si_mount(which: "SignInForm" | "GateScreen", answers: Record<string, Answer>, props: Record<string, unknown> = {}) {
  shell = fakeShell((cmd, args) => {
    const a = answers[cmd];
    return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null);
  });
  vi.resetModules();
  svelte = await import("svelte");
  account = await import("../stores/account");
  const View = (which === "SignInForm" ? await import("./SignInForm.svelte") : await import("./GateScreen.svelte")).default;
  app = svelte.mount(View, { target: document.body, props });
  await si_settle();
}

async function si_settle() {
  await settle(20);
  svelte.flushSync();
}
const si_calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const si_q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const si_error = () => si_q(".signin-error")?.textContent?.trim() ?? "";
async function si_type(sel: string, value: string) {
  const input = si_q<HTMLInputElement>(sel)!;
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await si_settle();
}
async function si_click(sel: string) {
  si_q<HTMLButtonElement>(sel)!.click();
  await si_settle();
}
async function si_submit() {
  si_q<HTMLFormElement>("form.signin-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await si_settle();
}
const reject = (e: unknown) => () => {
  throw e;
};

describe("the sign-in form", () => {
  test("the submit button waits for an e-mail and a password", async () => {
    await si_mount("SignInForm", {});
    const submit = () => si_q<HTMLButtonElement>(".signin-submit")!;
    expect(submit().disabled).toBe(true);
    await si_type('input[name="email"]', "ada@example.com");
    expect(submit().disabled).toBe(true);
    await si_type('input[name="password"]', "x");
    expect(submit().disabled).toBe(false);
    expect(si_q('input[name="password"]')!.getAttribute("autocomplete")).toBe("current-password");
    expect(si_q('input[name="name"]')).toBeNull();
  });

  test("a nine-character sign-up password is refused before anything is sent", async () => {
    await si_mount("SignInForm", { account_signup: SIGNED_IN });
    await si_click('[data-signin-tab="signup"]');
    expect(si_q('input[name="name"]')).not.toBeNull();
    expect(si_q('input[name="password"]')!.getAttribute("autocomplete")).toBe("new-password");
    await si_type('input[name="email"]', "ada@example.com");
    await si_type('input[name="password"]', "123456789");
    await si_submit();
    expect(si_error()).toBe(translate("account.passwordShort"));
    expect(si_calls("account_signup")).toHaveLength(0);
    await si_type('input[name="name"]', "Ada");
    await si_type('input[name="password"]', "1234567890");
    await si_submit();
    expect(si_calls("account_signup").map((c) => c.args)).toEqual([{ server: "", email: "ada@example.com", password: "1234567890", name: "Ada" }]);
    expect(account.accountViewOf((await import("svelte/store")).get(account.accountStatus))).toBe("account");
  });

  test("a wrong password reads as such; switching tabs clears it; the server field is sent", async () => {
    await si_mount("SignInForm", { account_login: reject({ status: 401, detail: "unauthorized" }) }, { placeholder: "https://acct.example" });
    await si_click(".signin-advanced");
    expect(si_q<HTMLInputElement>('input[name="server"]')!.placeholder).toBe("https://acct.example");
    await si_type('input[name="server"]', "http://127.0.0.1:9");
    await si_type('input[name="email"]', "ada@example.com");
    await si_type('input[name="password"]', "wrong");
    await si_submit();
    expect(si_calls("account_login").map((c) => c.args)).toEqual([{ server: "http://127.0.0.1:9", email: "ada@example.com", password: "wrong" }]);
    expect(si_error()).toBe(translate("account.err.credentials"));
    expect(si_q<HTMLInputElement>('input[name="password"]')!.value).toBe("wrong");
    await si_click('[data-signin-tab="signup"]');
    expect(si_error()).toBe("");
  });

  test("the two-step form: empty code, code as typed, wrong code, then success", async () => {
    let codes = 0;
    await si_mount("SignInForm", {
      account_login: reject({ status: 401, detail: "code needed", error: "mfa_required", mfa_token: "tok-1" }),
      account_login_code: (a: Record<string, unknown>) => {
        codes++;
        if (a.code !== "123-456") throw { status: 401, detail: "bad code", error: "mfa_code" };
        return SIGNED_IN;
      },
    });
    await si_type('input[name="email"]', "ada@example.com");
    await si_type('input[name="password"]', "pw-of-ada");
    await si_submit();
    expect(si_q(".signin")!.getAttribute("data-mode")).toBe("mfa");
    expect(document.body.textContent).toContain(translate("account.mfa.intro", { email: "ada@example.com" }));
    await si_type('input[name="code"]', " - -");
    await si_submit();
    expect(si_error()).toBe(translate("account.mfa.codeEmpty"));
    expect(codes).toBe(0);
    await si_type('input[name="code"]', "111111");
    await si_submit();
    expect(si_error()).toBe(translate("account.mfa.wrong"));
    await si_type('input[name="code"]', "123-456");
    await si_submit();
    expect(si_calls("account_login_code").at(-1)!.args).toEqual({ server: "", mfaToken: "tok-1", code: "123-456", password: "pw-of-ada" });
    expect((await import("svelte/store")).get(account.accountStatus)).toEqual(SIGNED_IN);
  });

  const back: [string, unknown, string][] = [
    ["429 during the two-step form", { status: 429, detail: "slow down" }, "account.mfa.tooMany"],
    ["an expired token", { status: 401, detail: "expired", error: "mfa_expired" }, "account.mfa.expired"],
  ];
  test.each(back)("%s returns to the first form", async (_name, failure, key) => {
    await si_mount("SignInForm", {
      account_login: reject({ status: 401, detail: "code needed", error: "mfa_required", mfa_token: "tok-1" }),
      account_login_code: reject(failure),
    });
    await si_type('input[name="email"]', "ada@example.com");
    await si_type('input[name="password"]', "pw-of-ada");
    await si_submit();
    await si_type('input[name="code"]', "123456");
    await si_submit();
    expect(si_q(".signin")!.getAttribute("data-mode")).toBe("login");
    expect(si_error()).toBe(translate(key));
    expect(si_q<HTMLInputElement>('input[name="password"]')!.value).toBe("");
    expect(si_q<HTMLInputElement>('input[name="email"]')!.value).toBe("ada@example.com");
  });

  test("back from the two-step form clears the token and the password", async () => {
    await si_mount("SignInForm", { account_login: reject({ status: 401, detail: "x", error: "mfa_required", mfa_token: "tok-1" }) });
    await si_type('input[name="email"]', "ada@example.com");
    await si_type('input[name="password"]', "pw-of-ada");
    await si_submit();
    await si_click(".signin-actions .btn:not(.btn-primary)");
    expect(si_q(".signin")!.getAttribute("data-mode")).toBe("login");
    expect(si_q<HTMLInputElement>('input[name="password"]')!.value).toBe("");
  });

  test("single sign-on needs an e-mail first and says when the server has none", async () => {
    await si_mount("SignInForm", { account_sso_discover: { sso: false, required: false, org: null } });
    await si_type('input[name="email"]', "ada");
    await si_click(".signin-sso");
    expect(si_error()).toBe(translate("account.sso.emailFirst"));
    expect(document.activeElement).toBe(si_q('input[name="email"]'));
    expect(si_calls("account_sso_discover")).toHaveLength(0);
    await si_type('input[name="email"]', "ada@example.com");
    await si_click(".signin-sso");
    expect(si_error()).toBe(translate("account.sso.none"));
    expect(si_calls("account_sso_login")).toHaveLength(0);
  });

  test("a cancelled single sign-on shows no error; the waiting panel cancels", async () => {
    let release: (e: unknown) => void = () => {};
    await si_mount("SignInForm", {
      account_sso_discover: { sso: true, required: true, org: "Acme" },
      account_sso_login: () => new Promise((_ok, fail) => (release = fail)),
    });
    await si_type('input[name="email"]', "ada@sso.example");
    await si_click(".signin-sso");
    expect(si_q(".signin")!.getAttribute("data-mode")).toBe("sso");
    expect(si_calls("account_sso_login").map((c) => c.args)).toEqual([{ server: "", email: "ada@sso.example" }]);
    await si_click(".sso-wait .btn");
    expect(si_calls("account_sso_cancel")).toHaveLength(1);
    release({ status: null, detail: "cancelled", error: "sso_cancelled" });
    await si_settle();
    expect(si_q(".signin")!.getAttribute("data-mode")).toBe("login");
    expect(si_error()).toBe("");
  });

  test("a failed discovery goes on; a build without single sign-on says so", async () => {
    const missing = "account_sso_login is not available in this build";
    await si_mount("SignInForm", { account_sso_discover: reject("not available in this build"), account_sso_login: reject(missing) });
    await si_type('input[name="email"]', "ada@example.com");
    await si_click(".signin-sso");
    expect(si_calls("account_sso_login")).toHaveLength(1);
    expect(si_error()).toBe(missing);
  });

  test("a server asking for single sign-on starts it", async () => {
    await si_mount("SignInForm", {
      account_login: reject({ status: 403, detail: "use sso", error: "sso_required" }),
      account_sso_discover: { sso: true },
      account_sso_login: SIGNED_IN,
    });
    await si_type('input[name="email"]', "ada@sso.example");
    await si_type('input[name="password"]', "pw");
    await si_submit();
    expect(si_calls("account_sso_login")).toHaveLength(1);
    expect(si_error()).toBe("");
  });
});

describe("the gate", () => {
  test("the pitch, the form without intro and the server as placeholder", async () => {
    await si_mount("GateScreen", {}, { server: "https://acct.example" });
    expect(si_q(".gate-title")!.textContent).toBe(translate("gate.title"));
    expect(si_q(".gate-brand")!.textContent).toContain("Kestrune");
    expect(si_q(".gate-points")!.querySelectorAll("li")).toHaveLength(3);
    expect(si_q(".signin-title")).toBeNull();
    await si_click(".signin-advanced");
    expect(si_q<HTMLInputElement>('input[name="server"]')!.placeholder).toBe("https://acct.example");
  });

  test("continue as a guest: disabled while running, then the guest status", async () => {
    let finish: (v: unknown) => void = () => {};
    await si_mount("GateScreen", { account_guest_start: () => new Promise((ok) => (finish = ok)) }, { server: "https://acct.example" });
    await si_click(".gate-guest");
    expect(si_q<HTMLButtonElement>(".gate-guest")!.disabled).toBe(true);
    expect(si_calls("account_guest_start").map((c) => c.args)).toEqual([{ server: "https://acct.example" }]);
    finish({ signed_in: false, guest: true });
    await si_settle();
    expect(account.accountViewOf((await import("svelte/store")).get(account.accountStatus))).toBe("guest");
    expect(si_q<HTMLButtonElement>(".gate-guest")!.disabled).toBe(false);
  });

  test("a guest start that fails is worded", async () => {
    await si_mount("GateScreen", { account_guest_start: reject({ status: null, detail: "connect refused" }) });
    await si_click(".gate-guest");
    expect(si_q(".gate-error")!.textContent).toBe(translate("account.err.network"));
  });
});
