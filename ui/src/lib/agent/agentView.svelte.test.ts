// The agent view mounted against a scripted shell: the way to sign in, a
// status that cannot be read, and what the status shows or hides.

import { afterEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell> | null = null;

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  shell = null;
  document.body.innerHTML = "";
});

const SIGNED_IN = {
  signed_in: true, guest: false, server: "https://acct.example.com", link: "online", allow_agent: false, allow_shell: false,
  unlock_supported: false, unlock_password: false, user: { id: "u1", email: "a@x.test", name: "A" }, device: { name: "Desk", relay_id: "123456789" },
};

async function mountPage(answer: (cmd: string, args: Record<string, unknown>) => unknown, props: Record<string, unknown> = {}) {
  shell = fakeShell(answer);
  vi.resetModules();
  svelte = await import("svelte");
  const Page = (await import("./AgentPage.svelte")).default;
  app = svelte.mount(Page, { target: document.body, props });
  await settle(30);
  svelte.flushSync();
}

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);

describe("the agent view", () => {
  test("signed out: the prompt opens settings on the account tab", async () => {
    const onOpenAccount = vi.fn();
    await mountPage((cmd) => (cmd === "account_status" ? { signed_in: false, guest: false } : null), { onOpenAccount });
    expect(q("[data-agent-signin]")!.textContent).toContain(translate("agent.acc.signInTitle"));
    q<HTMLButtonElement>("[data-open-account]")!.click();
    const { nextSettingsTab } = await import("../chrome/settingsTab");
    const { get } = await import("svelte/store");
    expect(get(nextSettingsTab)).toBe("account");
    expect(onOpenAccount).toHaveBeenCalledTimes(1);
  });

  test("a status that cannot be read shows why and reads again on retry", async () => {
    let fail = true;
    await mountPage((cmd) => {
      if (cmd !== "account_status") return null;
      if (fail) throw { status: null, detail: "The account could not be read." };
      return SIGNED_IN;
    });
    expect(q("[data-status-error]")!.textContent).toContain("The account could not be read.");
    fail = false;
    q<HTMLButtonElement>("[data-status-error] button")!.click();
    await settle(30);
    svelte.flushSync();
    expect(q("[data-status-error]")).toBeNull();
    expect(q('[data-block="consent"]')).not.toBeNull();
  });

  test.each([
    ["the agent off", { allow_agent: false, allow_shell: true }, false, true, "disabled"],
    ["the agent on, shell off", { allow_agent: true, allow_shell: false }, false, false, "online"],
    ["both on", { allow_agent: true, allow_shell: true }, true, false, "online"],
  ])("%s: the shell switch and the badge", async (_what, flags, shellOn, shellDisabled, badge) => {
    await mountPage((cmd) => (cmd === "account_status" ? { ...SIGNED_IN, ...flags } : cmd === "account_agents" || cmd === "account_agent_activity" ? [] : null));
    const switches = [...document.querySelectorAll<HTMLButtonElement>('[data-block="consent"] [role="switch"]')];
    expect(switches.map((s) => s.getAttribute("aria-checked"))).toEqual([String(flags.allow_agent), String(shellOn)]);
    expect(switches[1].disabled).toBe(shellDisabled);
    expect(q("[data-connection]")!.dataset.connection).toBe(badge);
  });

  test("the unlock block shows only where it is supported; no permission rows without a permission status", async () => {
    await mountPage((cmd) => (cmd === "account_status" ? { ...SIGNED_IN, unlock_supported: true } : null));
    expect(q('[data-block="unlock"]')).not.toBeNull();
    expect(q<HTMLInputElement>("[data-unlock-password]")!.disabled).toBe(true);
    expect(document.querySelectorAll("[data-missing]")).toHaveLength(0);
    expect(shell!.calls.some((c) => c.cmd === "permissions_status")).toBe(true);
  });

  test("missing agent permissions each get their row", async () => {
    await mountPage((cmd) => {
      if (cmd === "account_status") return SIGNED_IN;
      if (cmd === "permissions_status") return { files: "denied", automation: "granted" };
      return null;
    });
    expect([...document.querySelectorAll<HTMLElement>("[data-missing]")].map((r) => r.dataset.missing)).toEqual(["files"]);
    expect(q('[data-block="unlock"]')).toBeNull();
  });
});
