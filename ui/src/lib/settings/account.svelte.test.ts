// The account tab in a stand-in shell: when the device list is asked for,
// and that a saved profile name updates the shared status without a reload.

import { afterEach, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;

const AT_STATUS = {
  signed_in: true,
  guest: false,
  server: "https://acc.example",
  link: "connecting",
  allow_agent: false,
  user: { id: "u1", email: "ada@example.org", name: "Ada", password: true },
  device: { name: "Desk", relay_id: "123456789" },
};

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  document.body.innerHTML = "";
});

async function at_mount(answers: Record<string, unknown>) {
  shell = fakeShell((cmd, args) => {
    const a = answers[cmd];
    return typeof a === "function" ? (a as (x: unknown) => unknown)(args) : (a ?? null);
  });
  vi.resetModules();
  svelte = await import("svelte");
  const account = await import("../stores/account");
  account.accountStatus.set(structuredClone(AT_STATUS));
  const Tab = (await import("./AccountTab.svelte")).default;
  app = svelte.mount(Tab, { target: document.body, props: {} });
  await at_settle();
  return account;
}
async function at_settle() {
  await settle(20);
  svelte.flushSync();
}
const at_calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);

test.each([
  // the change to the status, whether the list is asked for again
  ["the link comes online", (s: typeof AT_STATUS) => ({ ...s, link: "online" }), 2],
  ["this device is renamed", (s: typeof AT_STATUS) => ({ ...s, device: { ...s.device, name: "Den" } }), 2],
  ["the profile name changes", (s: typeof AT_STATUS) => ({ ...s, user: { ...s.user, name: "Ada L" } }), 1],
  ["an equal status arrives", (s: typeof AT_STATUS) => structuredClone(s), 1],
  ["signed out", (s: typeof AT_STATUS) => ({ ...s, signed_in: false, user: null }), 1],
])("the device list when %s", async (_what, change, asked) => {
  const account = await at_mount({ account_devices: [{ id: "d1", name: "Study", platform: "windows", online: true }] });
  expect(at_calls("account_devices")).toHaveLength(1);
  expect(document.querySelector("[data-device='d1'] [data-device-name]")!.textContent).toBe("Study");
  account.accountStatus.set(change(structuredClone(AT_STATUS)));
  await at_settle();
  expect(at_calls("account_devices")).toHaveLength(asked);
});

test("a saved name replaces the shared status, and its note goes once the input differs", async () => {
  const account = await at_mount({
    account_devices: [],
    account_set_name: (args: { name: string }) => ({ ...AT_STATUS, user: { ...AT_STATUS.user, name: args.name } }),
  });
  expect(document.querySelector("[data-no-devices]")!.textContent).toBe(translate("account.noDevices"));
  const input = document.querySelector<HTMLInputElement>("[data-profile-name]")!;
  input.value = "  Grace  ";
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await at_settle();
  input.form!.requestSubmit();
  await at_settle();
  expect(at_calls("account_set_name").map((c) => c.args)).toEqual([{ name: "Grace" }]);
  let shared: unknown;
  account.accountStatus.subscribe((s) => (shared = s))();
  expect((shared as typeof AT_STATUS).user.name).toBe("Grace");
  expect(document.querySelector("[data-name-saved]")).not.toBeNull();
  input.value = "Grace H";
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await at_settle();
  expect(document.querySelector("[data-name-saved]")).toBeNull();
});

test("a failing list shows the worded error", async () => {
  await at_mount({
    account_devices: () => {
      throw { status: 429, detail: "slow down" };
    },
  });
  expect(document.querySelector("[data-list-error]")!.textContent).toBe(translate("account.err.tooMany"));
});

test("a failed removal stays in the dialog, worded; a removal that works closes it and reloads the list", async () => {
  let fail = true;
  await at_mount({
    account_devices: [{ id: "d2", name: "Study", platform: "linux" }],
    account_remove_device: () => {
      if (fail) throw { status: 503, detail: "The server is busy." };
      return null;
    },
  });
  document.querySelector<HTMLButtonElement>("[data-device='d2'] [data-remove]")!.click();
  await at_settle();
  const dialog = () => document.querySelector("[role=dialog]");
  expect(dialog()!.textContent).toContain(translate("account.removeConfirm", { name: "Study" }));
  document.querySelector<HTMLButtonElement>("[data-remove-confirm]")!.click();
  await at_settle();
  expect(document.querySelector("[data-remove-error]")!.textContent).toBe("The server is busy.");
  expect(dialog()).not.toBeNull();
  expect(at_calls("account_devices")).toHaveLength(1);
  fail = false;
  document.querySelector<HTMLButtonElement>("[data-remove-confirm]")!.click();
  await at_settle();
  expect(at_calls("account_remove_device").map((c) => c.args)).toEqual([{ id: "d2" }, { id: "d2" }]);
  expect(dialog()).toBeNull();
  expect(at_calls("account_devices")).toHaveLength(2);
});
