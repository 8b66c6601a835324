// The preview's account commands, with the account server's answers.

import * as fx from "./fixtures";
import { GUEST_REFUSED, type Handler } from "./general";
import { orgServerCall } from "./orgServer";
import { scriptsServerCall } from "./scriptsServer";
import { clone, fail, guestAgentRecord, signIn, type PreviewState } from "./state";

const WAKE_MS = 6_000;
const KVM_CHECK_MS = 2_500;
const SERVICE_APPROVAL_MS = 4_000;
const PASSWORD_MIN_CHARS = 10;

const SIGNED_OUT = "You are signed out. Sign in again.";
const MFA_TOKEN = "mfa-preview-7f3a9c";

const text = (v: unknown) => (typeof v === "string" ? v : "");
const status = (s: PreviewState) => clone(s.account);

// Wraps a command that needs a signed-in account.
const signedIn =
  (handler: Handler): Handler =>
  (s, a) => {
    if (!s.account.signed_in) fail(401, SIGNED_OUT);
    return handler(s, a);
  };

function device(s: PreviewState, id: unknown, missing: string) {
  const found = s.devices.find((d) => d.id === id);
  if (!found) fail(404, missing);
  return found;
}

function syncCurrent(s: PreviewState): void {
  const self = s.devices.find((d) => d.current);
  s.account = { ...s.account, device: self ? { ...self } : null };
}

const passwordTooShort = (password: string) => [...password].length < PASSWORD_MIN_CHARS;

// Six digits or ten letters of the Base32 alphabet, spaces and hyphens aside.
export function codeLooksRight(code: string): boolean {
  const bare = code.replace(/[\s-]/g, "");
  if (/^[0-9]{6}$/.test(bare)) return bare !== "000000";
  return /^[a-z2-7]{10}$/i.test(bare);
}

function signOut(s: PreviewState): void {
  s.account = {
    ...s.account,
    signed_in: false,
    guest: false,
    guest_agent: null,
    user: null,
    device: null,
    allow_agent: false,
    allow_shell: false,
    unlock_password: false,
    link: "offline",
    vault: "off",
  };
  s.devices = [];
  s.alerts = [];
  s.agents = [];
  s.activity = [];
  s.orgServer = null;
  s.ssoRecords.clear();
}

const nameFromEmail = (email: string) => email.split("@")[0] || null;

export const accountCommands: Record<string, Handler> = {
  account_status: (s) => status(s),

  account_sso_discover: (_s, a) => {
    const email = text(a.email);
    return email.includes("sso") ? { sso: true, required: true, org: "Preview Single Sign-On Inc." } : { sso: false, required: false, org: null };
  },
  account_sso_login: (s, a) => {
    const email = text(a.email).trim();
    if (!email.includes("@")) fail(422, "Give a valid email address.");
    if (!email.includes("sso")) fail(404, "No organization signs in this address with SSO.");
    signIn(s, { email, name: nameFromEmail(email), password: false });
    return status(s);
  },
  account_sso_cancel: () => null,
  account_login: (s, a) => {
    const email = text(a.email).trim();
    if (!email.includes("@")) fail(401, "Wrong email or password.");
    if (email.includes("sso")) fail(403, "Your organization signs you in with SSO.", { error: "sso_required" });
    if (email.includes("mfa")) fail(403, "This account uses two-step sign-in.", { error: "mfa_required", mfa_token: MFA_TOKEN });
    signIn(s, { email, name: nameFromEmail(email), password: true });
    return status(s);
  },
  account_login_code: (s, a) => {
    if (!codeLooksRight(text(a.code))) fail(401, "The code is not correct.", { error: "mfa_code" });
    signIn(s, { email: fx.PREVIEW_USER.email, name: fx.PREVIEW_USER.name, password: true });
    return status(s);
  },
  account_signup: (s, a) => {
    const email = text(a.email).trim();
    if (!email.includes("@")) fail(422, "Give a valid email address.");
    if (email.includes("sso")) fail(403, "Your organization signs you in with SSO.", { error: "sso_required" });
    if (passwordTooShort(text(a.password))) fail(422, "The password must have 10 characters or more.");
    signIn(s, { email, name: text(a.name).trim() || null, password: true });
    return status(s);
  },
  account_guest_start: (s) => {
    if (s.account.signed_in) fail(0, "You are signed in. Sign out first.");
    s.account = { ...s.account, guest: true, link: "online", guest_agent: guestAgentRecord(s.now(), false) };
    return status(s);
  },
  account_guest_leave: (s) => {
    signOut(s);
    return status(s);
  },
  account_logout: (s) => {
    signOut(s);
    return status(s);
  },
  account_presence: () => [],

  account_wake_device: signedIn((s, a) => {
    const d = device(s, a.id, "Unknown device.");
    if (d.online) fail(409, "This device is online already.");
    if (!d.can_wake) fail(422, "This device did not report a network card for Wake-on-LAN.");
    setTimeout(() => {
      d.online = true;
      d.last_seen_at = new Date(s.now()).toISOString();
    }, WAKE_MS);
    return { helpers: 1, sent: 4 };
  }),
  account_agents: signedIn((s) => clone(s.agents)),
  account_agent_activity: signedIn((s) => clone(s.activity)),
  account_revoke_agent: signedIn((s, a) => {
    if (!s.agents.some((g) => g.id === a.id)) fail(404, "Unknown agent.");
    s.agents = s.agents.filter((g) => g.id !== a.id);
    return null;
  }),
  account_devices: signedIn((s) => clone(s.devices)),
  account_alerts: signedIn((s) => clone(s.alerts)),
  account_shared_devices: signedIn((s) => {
    if (s.query.orgs) return (orgServerCall(s, "GET", "/v1/orgs/devices", null) as { devices: unknown[] }).devices;
    return s.query.shared ? clone(fx.SHARED_DEVICES) : [];
  }),
  account_org_call: (s, a) => {
    if (s.account.guest) fail(null, GUEST_REFUSED);
    if (!s.account.signed_in) fail(401, SIGNED_OUT);
    return orgServerCall(s, text(a.method).toUpperCase(), text(a.path), a.body ?? null);
  },
  account_scripts_call: signedIn((s, a) => scriptsServerCall(s, text(a.method).toUpperCase(), text(a.path), a.body ?? null)),
  account_rename_device: signedIn((s, a) => {
    const d = device(s, a.id, "No such device.");
    const name = text(a.name).trim();
    if (name !== "") d.name = name;
    if (d.current) syncCurrent(s);
    return { ...d };
  }),
  account_device_alerts: signedIn((s, a) => {
    const d = device(s, a.id, "Unknown device.");
    if (typeof a.offline === "boolean") d.alert_offline = a.offline;
    if (typeof a.disk === "boolean") d.alert_disk = a.disk;
    return { ...d };
  }),
  account_kvm_allow_agent: signedIn((s, a) => {
    const d = device(s, a.id, "No such device.");
    if (d.platform !== "nanokvm") fail(403, "Turn on AI agent control on the machine itself, in Kestrune.");
    d.allow_agent = a.allow === true;
    return { ...d };
  }),
  account_remove_device: signedIn((s, a) => {
    s.devices = s.devices.filter((d) => d.id !== a.id);
    return null;
  }),
  account_set_name: signedIn((s, a) => {
    const name = text(a.name).trim();
    s.account = { ...s.account, user: { ...s.account.user!, name: name || null } };
    return status(s);
  }),
  account_change_password: signedIn((_s, a) => {
    if (text(a.current) !== fx.PREVIEW_PASSWORD) fail(403, "The current password is wrong.");
    if (passwordTooShort(text(a.new))) fail(422, "The password must have 10 characters or more.");
    return null;
  }),
  account_set_allow_agent: (s, a) => setFlag(s, "allow_agent", a.allow === true),
  account_set_allow_shell: (s, a) => setFlag(s, "allow_shell", a.allow === true),
  account_set_unlock_password: (s, a) => {
    if (text(a.password) === "") fail(0, "Type the password.");
    s.account = { ...s.account, unlock_password: true };
    return status(s);
  },
  account_forget_unlock_password: (s) => {
    s.account = { ...s.account, unlock_password: false };
    return status(s);
  },
  account_guest_remove_account: (s, a) => {
    const agent = s.account.guest_agent;
    if (agent) s.account = { ...s.account, guest_agent: { ...agent, accounts: agent.accounts.filter((x) => x.id !== a.userId) } };
    return status(s);
  },
  account_vault_unlock: signedIn((s, a) => {
    const password = text(a.password);
    if (password === fx.PREVIEW_OLD_PASSWORD) fail(409, "Your saved passwords were locked with an older account password.");
    if (password !== fx.PREVIEW_PASSWORD) fail(403, "The account password is not correct.");
    s.account = { ...s.account, vault: "open" };
    return status(s);
  }),
  account_vault_reset: signedIn((s, a) => {
    const password = text(a.password);
    if (password !== fx.PREVIEW_PASSWORD && password !== fx.PREVIEW_OLD_PASSWORD) fail(403, "The account password is not correct.");
    s.account = { ...s.account, vault: "open" };
    return status(s);
  }),
  kvm_add: async (s, a) => {
    if (text(a.password) === fx.KVM_BAD_PASSWORD) fail(0, "The NanoKVM refused the user name or the password.");
    await new Promise((resolve) => setTimeout(resolve, KVM_CHECK_MS));
    const name = text(a.name).trim() || "NanoKVM";
    const id = `d-kvm-${s.devices.length + 1}`;
    if (s.account.signed_in) {
      const now = new Date(s.now()).toISOString();
      s.devices.push({
        id, name, platform: "nanokvm", app_version: "", relay_id: "", public_key: "", allow_agent: a.allowAgent === true,
        allow_shell: false, online: true, current: false, last_seen_at: now, created_at: now,
        alert_offline: false, alert_disk: false, can_wake: false,
      });
    }
    return { name, device_id: id, check: { fps: 30, screen: [1920, 1080], error: null } };
  },
  machine_access_status: (s) => ({ ...s.machineAccess }),
  machine_access_set: (s, a) => {
    if (!s.machineAccess.service) fail(null, "The Kestrune service does not run on this computer.");
    const on = a.on === true;
    if (on && !s.account.signed_in) fail(null, "Sign in to your account first.");
    s.machineAccess = { ...s.machineAccess, enrolled: on, user: on ? s.account.user?.email ?? null : null };
    return { ...s.machineAccess };
  },
  mac_service_set: (s, a) => {
    if (s.machineAccess.macService === "notFound") fail(null, "This setting is for macOS only.");
    if (a.on === true) {
      s.machineAccess = { ...s.machineAccess, macService: "requiresApproval" };
      setTimeout(() => {
        if (s.machineAccess.macService === "requiresApproval") s.machineAccess = { ...s.machineAccess, macService: "enabled", service: true };
      }, SERVICE_APPROVAL_MS);
    } else {
      s.machineAccess = { ...s.machineAccess, macService: "notRegistered" };
    }
    return { ...s.machineAccess };
  },
  account_guest_machines: (s) => clone(s.guestMachines),
  account_link_guest: (s, a) => {
    const id = text(a.id).replace(/\s+/g, "");
    if (!/^[0-9]{9}$/.test(id)) fail(422, "Only a device with a 9-digit Kestrune ID can be linked for AI agents.");
    if (id.startsWith("9")) fail(404, "No guest computer with AI agent control on has this ID.");
    const already = s.guestMachines.some((m) => m.relay_id === id);
    if (!already) {
      const now = new Date(s.now()).toISOString();
      s.guestMachines.push({
        id: `g-${id}`, name: `Guest ${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}`, platform: "windows", app_version: "1.4.0",
        relay_id: id, allow_agent: true, allow_shell: false, online: true, last_seen_at: now, added_at: now,
      });
    }
    return { linked: true, already };
  },
  account_unlink_guest: (s, a) => {
    const id = text(a.id).replace(/\s+/g, "");
    s.guestMachines = s.guestMachines.filter((m) => m.relay_id !== id && m.id !== a.id);
    return null;
  },
  account_data_get: signedIn((s, a) => {
    const entry = s.accountData.get(text(a.key));
    return entry ? clone(entry) : null;
  }),
  account_data_put: signedIn((s, a) => {
    const key = text(a.key);
    const stored = s.accountData.get(key);
    const version = stored ? stored.version : 0;
    if (typeof a.baseVersion === "number" && a.baseVersion !== version) {
      fail(409, "The value changed on another device.", { conflict: stored ? clone(stored) : null });
    }
    const entry = { key, value: clone(a.value), version: version + 1, updated_at: new Date(s.now()).toISOString() };
    s.accountData.set(key, entry);
    return clone(entry);
  }),
  account_data_all: signedIn((s) => {
    const all: Record<string, unknown> = {};
    for (const [key, e] of s.accountData) all[key] = { value: clone(e.value), version: e.version, updated_at: e.updated_at };
    return all;
  }),
};

function setFlag(s: PreviewState, flag: "allow_agent" | "allow_shell", on: boolean) {
  if (s.account.guest) {
    const agentOn = flag === "allow_agent" ? on : s.account.allow_agent;
    const shellOn = flag === "allow_shell" ? on && agentOn : agentOn && s.account.allow_shell;
    const agent = s.account.guest_agent ?? guestAgentRecord(s.now(), false);
    s.account = {
      ...s.account,
      allow_agent: agentOn,
      allow_shell: shellOn,
      guest_agent: { allow_agent: agentOn, allow_shell: shellOn, accounts: agentOn ? agent.accounts : [] },
    };
    return status(s);
  }
  if (!s.account.signed_in) fail(401, SIGNED_OUT);
  s.account = { ...s.account, [flag]: on };
  const self = s.devices.find((d) => d.current);
  if (self) self[flag] = on;
  syncCurrent(s);
  return status(s);
}
