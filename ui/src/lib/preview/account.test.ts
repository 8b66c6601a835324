import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KVM_BAD_PASSWORD, PREVIEW_OLD_PASSWORD, PREVIEW_PASSWORD } from "./fixtures";
import { previewCommand, previewState, resetPreview } from "./index";

const call = (name: string, args: Record<string, unknown> = {}) => previewCommand(name, args);
const rejection = (p: Promise<unknown>) => p.then(() => "resolved", (e) => e);
const SIGNED_OUT = { status: 401, detail: "You are signed out. Sign in again." };

async function signedIn() {
  resetPreview("");
  await call("account_login", { server: "", email: "robin@example.net", password: "whatever" });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetPreview("");
});
afterEach(() => vi.useRealTimers());

describe("preview sign-in rules", () => {
  it.each([
    ["account_login", { email: "no-at-sign", password: "x" }, { status: 401, detail: "Wrong email or password." }],
    ["account_login", { email: "ann@sso.example", password: "x" }, { status: 403, detail: "Your organization signs you in with SSO.", error: "sso_required" }],
    ["account_login", { email: "mfa@example.net", password: "x" }, { status: 403, detail: "This account uses two-step sign-in.", error: "mfa_required", mfa_token: expect.any(String) }],
    ["account_login", { email: "ann@example.net", password: "x" }, null],
    ["account_login_code", { code: "000000" }, { status: 401, detail: "The code is not correct.", error: "mfa_code" }],
    ["account_login_code", { code: "123 456" }, null],
    ["account_login_code", { code: "123-456" }, null],
    ["account_login_code", { code: "12345" }, { status: 401, detail: "The code is not correct.", error: "mfa_code" }],
    ["account_login_code", { code: "1234567" }, { status: 401, detail: "The code is not correct.", error: "mfa_code" }],
    ["account_login_code", { code: "abcdefghij" }, null],
    ["account_login_code", { code: "ABCDE FGH27" }, null],
    ["account_login_code", { code: "abcdefgh1j" }, { status: 401, detail: "The code is not correct.", error: "mfa_code" }],
    ["account_login_code", { code: "abcdefghi" }, { status: 401, detail: "The code is not correct.", error: "mfa_code" }],
    ["account_signup", { email: "nope", password: "long enough!", name: "N" }, { status: 422, detail: "Give a valid email address." }],
    ["account_signup", { email: "x@sso.example", password: "long enough!", name: "N" }, { status: 403, detail: "Your organization signs you in with SSO.", error: "sso_required" }],
    ["account_signup", { email: "x@example.net", password: "ninechars", name: "N" }, { status: 422, detail: "The password must have 10 characters or more." }],
    ["account_signup", { email: "x@example.net", password: "tenchars10", name: "N" }, null],
    ["account_sso_login", { email: "nope" }, { status: 422, detail: "Give a valid email address." }],
    ["account_sso_login", { email: "x@example.net" }, { status: 404, detail: "No organization signs in this address with SSO." }],
    ["account_sso_login", { email: "x@sso.example" }, null],
  ])("%s %j", async (name, args, refusal) => {
    const outcome = await rejection(call(name, { server: "", ...args }));
    const account = (await call("account_status")) as any;
    if (refusal) {
      expect(outcome).toEqual(refusal);
      expect(account.signed_in).toBe(false);
    } else {
      expect(outcome).toBe("resolved");
      expect(account.signed_in).toBe(true);
    }
  });

  it("signs up with the given name, and by single sign-on without a password", async () => {
    const up = (await call("account_signup", { email: "new@example.net", password: "tenchars10", name: "New Person" })) as any;
    expect(up.user).toMatchObject({ email: "new@example.net", name: "New Person", password: true });
    expect(up.vault).toBe("open");
    resetPreview("?vault=locked");
    const sso = (await call("account_sso_login", { email: "ann@sso.example" })) as any;
    expect(sso.user.password).toBe(false);
    const locked = (await call("account_login", { email: "ann@example.net", password: "x" })) as any;
    expect(locked.vault).toBe("locked");
  });

  it.each([
    ["ann@sso.example", { sso: true, required: true, org: expect.any(String) }],
    ["ann@example.net", { sso: false, required: false, org: null }],
  ])("discovers single sign-on for %s", async (email, expected) => {
    expect(await call("account_sso_discover", { email })).toEqual(expected);
  });

  it("refuses guest mode while signed in and starts it when signed out", async () => {
    await signedIn();
    expect(await rejection(call("account_guest_start", { server: "" }))).toEqual({ status: 0, detail: "You are signed in. Sign out first." });
    await call("account_logout");
    const guest = (await call("account_guest_start", { server: "" })) as any;
    expect(guest).toMatchObject({ guest: true, signed_in: false, guest_agent: { allow_agent: false, accounts: [] } });
    expect(await rejection(call("connect", { target: "111222333" }))).toMatchObject({ detail: "Sign in to connect to other computers." });
    await call("account_guest_leave");
    expect(await call("connect", { target: "111222333" })).toMatchObject({ peer: "111222333" });
  });

  it("forgets everything of the account on sign-out", async () => {
    await signedIn();
    await call("account_set_unlock_password", { password: "pin" });
    await call("account_org_call", { method: "POST", path: "/v1/orgs", body: { name: "Made here" } });
    const out = (await call("account_logout")) as any;
    expect(out).toMatchObject({ signed_in: false, user: null, device: null, allow_agent: false, allow_shell: false, unlock_password: false, link: "offline", vault: "off" });
    expect(await rejection(call("account_devices"))).toEqual(SIGNED_OUT);
    await signedIn();
    const orgs = (await call("account_org_call", { method: "GET", path: "/v1/orgs" })) as any;
    expect(orgs.orgs.map((o: any) => o.name)).not.toContain("Made here");
  });

  it.each([
    "account_devices", "account_alerts", "account_agents", "account_agent_activity", "account_wake_device",
    "account_rename_device", "account_device_alerts", "account_data_get", "account_data_put", "account_data_all",
    "account_scripts_call", "account_org_call", "account_change_password", "account_vault_unlock",
  ])("%s needs a signed-in account", async (name) => {
    expect(await rejection(call(name, { id: "d-office", key: "k", method: "GET", path: "/v1/orgs" }))).toEqual(SIGNED_OUT);
  });

  it("refuses organisation calls in guest mode with a null status", async () => {
    resetPreview("?guest");
    expect(await rejection(call("account_org_call", { method: "GET", path: "/v1/orgs" }))).toEqual({
      status: null,
      detail: "Sign in to connect to other computers.",
    });
  });
});

describe("preview devices", () => {
  it("loads the four devices on sign-in", async () => {
    await signedIn();
    const devices = (await call("account_devices")) as any[];
    expect(devices.map((d) => d.platform)).toEqual(["macos", "windows", "linux", "nanokvm"]);
    expect(devices[0].current).toBe(true);
    expect(devices[1]).toMatchObject({ alert_offline: true, alert_disk: true });
    expect(devices[1].inventory.disks.length).toBeGreaterThan(0);
    expect(devices[2]).toMatchObject({ online: false, can_wake: true, relay_id: "" });
  });

  it.each([
    ["d-nobody", { status: 404, detail: "Unknown device." }],
    ["d-office", { status: 409, detail: "This device is online already." }],
    ["d-kvm", { status: 409, detail: "This device is online already." }],
  ])("refuses to wake %s", async (id, refusal) => {
    await signedIn();
    expect(await rejection(call("account_wake_device", { id }))).toEqual(refusal);
  });

  it("refuses to wake an offline device without a network card, and wakes one that has it 6 s later", async () => {
    await signedIn();
    const board = () => call("account_devices").then((l: any) => l.find((d: any) => d.id === "d-board"));
    expect(await call("account_wake_device", { id: "d-board" })).toEqual({ helpers: 1, sent: 4 });
    vi.advanceTimersByTime(5_999);
    expect((await board()).online).toBe(false);
    vi.advanceTimersByTime(1);
    expect((await board()).online).toBe(true);
    expect(await rejection(call("account_wake_device", { id: "d-board" }))).toEqual({ status: 409, detail: "This device is online already." });
  });

  it("refuses a wake of an offline device without a network card, and answers from copies", async () => {
    await signedIn();
    const devices = (await call("account_devices")) as any[];
    // A changed answer must not change the simulation.
    devices[2].can_wake = false;
    const office = previewState().devices.find((d) => d.id === "d-office")!;
    office.online = false;
    expect(await rejection(call("account_wake_device", { id: "d-office" }))).toEqual({
      status: 422,
      detail: "This device did not report a network card for Wake-on-LAN.",
    });
    expect(await call("account_wake_device", { id: "d-board" })).toEqual({ helpers: 1, sent: 4 });
    await call("account_remove_device", { id: "d-office" });
    expect(await rejection(call("account_wake_device", { id: "d-office" }))).toEqual({ status: 404, detail: "Unknown device." });
  });

  it("renames a device, keeps the old name for a blank one, and follows the current device", async () => {
    await signedIn();
    expect(await rejection(call("account_rename_device", { id: "x", name: "a" }))).toEqual({ status: 404, detail: "No such device." });
    await call("account_rename_device", { id: "d-self", name: "  New name " });
    await call("account_rename_device", { id: "d-office", name: "   " });
    const devices = (await call("account_devices")) as any[];
    expect(devices[0].name).toBe("New name");
    expect(devices[1].name).toBe("Office PC");
    expect(((await call("account_status")) as any).device.name).toBe("New name");
  });

  it("sets only boolean alert switches", async () => {
    await signedIn();
    await call("account_device_alerts", { id: "d-office", offline: false, disk: "no" });
    const office = ((await call("account_devices")) as any[])[1];
    expect(office).toMatchObject({ alert_offline: false, alert_disk: true });
    expect(await rejection(call("account_device_alerts", { id: "x", offline: true }))).toEqual({ status: 404, detail: "Unknown device." });
  });

  it.each([
    ["d-kvm", null],
    ["d-office", { status: 403, detail: "Turn on AI agent control on the machine itself, in Kestrune." }],
    ["d-nobody", { status: 404, detail: "No such device." }],
  ])("account_kvm_allow_agent on %s", async (id, refusal) => {
    await signedIn();
    const outcome = await rejection(call("account_kvm_allow_agent", { id, allow: true }));
    if (refusal) expect(outcome).toEqual(refusal);
    else expect(((await call("account_devices")) as any[]).find((d) => d.id === id).allow_agent).toBe(true);
  });

  it("revokes an agent once", async () => {
    await signedIn();
    const [agent] = (await call("account_agents")) as any[];
    expect(agent.scopes).toEqual(["devices:read", "devices:control"]);
    await call("account_revoke_agent", { id: agent.id });
    expect(await call("account_agents")).toEqual([]);
    expect(await rejection(call("account_revoke_agent", { id: agent.id }))).toEqual({ status: 404, detail: "Unknown agent." });
  });

  it("adds a KVM after its 2.5 s check and refuses the preview's wrong password at once", async () => {
    await signedIn();
    expect(await rejection(call("kvm_add", { address: "10.0.0.9", user: "admin", password: KVM_BAD_PASSWORD, name: "" }))).toEqual({
      status: 0,
      detail: "The NanoKVM refused the user name or the password.",
    });
    let answer: any = null;
    const adding = call("kvm_add", { address: "10.0.0.9", user: "admin", password: "right", name: "" }).then((a) => (answer = a));
    await vi.advanceTimersByTimeAsync(2_499);
    expect(answer).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await adding;
    expect(answer).toMatchObject({ name: expect.any(String), check: { error: null, screen: [expect.any(Number), expect.any(Number)] } });
    expect(answer.name).not.toBe("");
  });
});

describe("preview account settings", () => {
  it.each([
    ["wrong", "long enough!", { status: 403, detail: "The current password is wrong." }],
    [PREVIEW_PASSWORD, "ninechars", { status: 422, detail: "The password must have 10 characters or more." }],
    [PREVIEW_PASSWORD, "tenchars10", null],
  ])("changes the password from %j to %j", async (current, next, refusal) => {
    await signedIn();
    const outcome = await rejection(call("account_change_password", { current, new: next }));
    expect(outcome).toEqual(refusal ?? "resolved");
  });

  it.each([
    ["account_vault_unlock", PREVIEW_PASSWORD, null],
    ["account_vault_unlock", PREVIEW_OLD_PASSWORD, { status: 409, detail: "Your saved passwords were locked with an older account password." }],
    ["account_vault_unlock", "other", { status: 403, detail: "The account password is not correct." }],
    ["account_vault_reset", PREVIEW_OLD_PASSWORD, null],
    ["account_vault_reset", "other", { status: 403, detail: "The account password is not correct." }],
  ])("%s with %j", async (name, password, refusal) => {
    resetPreview("?vault=locked");
    await call("account_login", { email: "a@example.net", password: "x" });
    const outcome = await rejection(call(name, { password }));
    expect(outcome).toEqual(refusal ?? "resolved");
    expect(((await call("account_status")) as any).vault).toBe(refusal ? "locked" : "open");
  });

  it("sets and forgets the unlock password", async () => {
    await signedIn();
    expect(await rejection(call("account_set_unlock_password", { password: "" }))).toEqual({ status: 0, detail: "Type the password." });
    expect(((await call("account_set_unlock_password", { password: "pin" })) as any).unlock_password).toBe(true);
    expect(((await call("account_forget_unlock_password")) as any).unlock_password).toBe(false);
  });

  it("sets agent and shell control on the account and on the current device", async () => {
    await signedIn();
    await call("account_set_allow_agent", { allow: true });
    const a = (await call("account_set_allow_shell", { allow: true })) as any;
    expect(a).toMatchObject({ allow_agent: true, allow_shell: true, device: { allow_agent: true, allow_shell: true } });
    expect(((await call("account_devices")) as any[])[0]).toMatchObject({ allow_agent: true, allow_shell: true });
  });

  it("in guest mode turns shell off with agent control and drops the linked accounts", async () => {
    resetPreview("?ai");
    const start = (await call("account_status")) as any;
    expect(start.guest_agent.accounts).toHaveLength(1);
    const on = (await call("account_set_allow_shell", { allow: true })) as any;
    expect(on).toMatchObject({ allow_shell: true, guest_agent: { allow_agent: true, allow_shell: true } });
    const off = (await call("account_set_allow_agent", { allow: false })) as any;
    expect(off).toMatchObject({ allow_agent: false, allow_shell: false, guest_agent: { allow_agent: false, allow_shell: false, accounts: [] } });
  });

  it("removes a linked account of the guest agent", async () => {
    resetPreview("?ai");
    const [linked] = ((await call("account_status")) as any).guest_agent.accounts;
    const after = (await call("account_guest_remove_account", { userId: linked.id })) as any;
    expect(after.guest_agent.accounts).toEqual([]);
  });

  it("sets the user's name, a blank one giving none", async () => {
    await signedIn();
    expect(((await call("account_set_name", { name: "  Robin  " })) as any).user.name).toBe("Robin");
    expect(((await call("account_set_name", { name: "  " })) as any).user.name).toBeNull();
  });

  it.each([
    ["12345678", { status: 422, detail: "Only a device with a 9-digit Kestrune ID can be linked for AI agents." }],
    ["12345 678a", { status: 422, detail: "Only a device with a 9-digit Kestrune ID can be linked for AI agents." }],
    ["912 345 678", { status: 404, detail: "No guest computer with AI agent control on has this ID." }],
  ])("refuses to link the guest machine %j", async (id, refusal) => {
    expect(await rejection(call("account_link_guest", { id }))).toEqual(refusal);
    expect(await call("account_guest_machines")).toEqual([]);
  });

  it("links a guest machine once and unlinks it", async () => {
    expect(await call("account_link_guest", { id: "123 456 789" })).toEqual({ linked: true, already: false });
    expect(await call("account_link_guest", { id: "123456789" })).toEqual({ linked: true, already: true });
    expect(await call("account_guest_machines")).toHaveLength(1);
    await call("account_unlink_guest", { id: "123 456 789" });
    expect(await call("account_guest_machines")).toEqual([]);
  });

  it("keeps versions of account data and refuses a stale base version with the stored entry", async () => {
    await signedIn();
    expect(await call("account_data_get", { key: "book" })).toBeNull();
    // A put onto nothing must name version 0 as its base.
    expect(await rejection(call("account_data_put", { key: "book", value: 1, baseVersion: 3 }))).toEqual({
      status: 409,
      detail: "The value changed on another device.",
      conflict: null,
    });
    const first = (await call("account_data_put", { key: "book", value: { a: 1 }, baseVersion: 0 })) as any;
    expect(first.version).toBe(1);
    await call("account_data_put", { key: "book", value: { a: 2 }, baseVersion: 1 });
    const stale = (await rejection(call("account_data_put", { key: "book", value: { a: 3 }, baseVersion: 1 }))) as any;
    expect(stale).toMatchObject({ status: 409, detail: "The value changed on another device.", conflict: { key: "book", value: { a: 2 }, version: 2 } });
    // Without a base version the put always goes ahead.
    expect(((await call("account_data_put", { key: "book", value: { a: 4 }, baseVersion: null })) as any).version).toBe(3);
    expect(await call("account_data_all")).toEqual({ book: { value: { a: 4 }, version: 3, updated_at: expect.any(String) } });
  });

  it.each([
    ["", [], 0],
    ["?shared", [], 2],
  ])("lists shared devices with query %j", async (search, _x, n) => {
    resetPreview(search);
    await call("account_login", { email: "a@example.net", password: "x" });
    expect(await call("account_shared_devices")).toHaveLength(n);
  });
});

describe("preview machine access and the background service", () => {
  it.each([
    ["", false, { status: null, detail: "The Kestrune service does not run on this computer." }],
    ["?machineAccess", false, { status: null, detail: "Sign in to your account first." }],
    ["?machineAccess", true, null],
  ])("machine_access_set on with query %j (signed in %s)", async (search, signIn, refusal) => {
    resetPreview(search);
    if (signIn) await call("account_login", { email: "a@example.net", password: "x" });
    const outcome = await rejection(call("machine_access_set", { on: true }));
    expect(outcome).toEqual(refusal ?? "resolved");
    if (!refusal) expect(await call("machine_access_status")).toMatchObject({ enrolled: true, user: "a@example.net", machineIdentity: true });
  });

  it("refuses the service switch without the macOS service", async () => {
    expect(await rejection(call("mac_service_set", { on: true }))).toEqual({ status: null, detail: "This setting is for macOS only." });
  });

  it("asks for approval and enables the service 4 s later; off unregisters", async () => {
    resetPreview("?macService");
    expect(await call("machine_access_status")).toMatchObject({ macService: "notRegistered" });
    expect(await call("mac_service_set", { on: true })).toMatchObject({ macService: "requiresApproval" });
    vi.advanceTimersByTime(3_999);
    expect(await call("machine_access_status")).toMatchObject({ macService: "requiresApproval" });
    vi.advanceTimersByTime(1);
    expect(await call("machine_access_status")).toMatchObject({ macService: "enabled", service: true });
    expect(await call("mac_service_set", { on: false })).toMatchObject({ macService: "notRegistered" });
  });
});
