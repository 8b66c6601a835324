// The simulated state of one document, built from the address's query.

import { parseDeepLink, type DeepLink } from "../native/deeplink";
import { currentPlatform, type Platform } from "../native/platform";
import * as fx from "./fixtures";

export type PreviewFailure = { status: number | null; detail: string; error?: string; mfa_token?: string; conflict?: unknown };

// Rejections carry the same object shape the account commands use.
export function fail(status: number | null, detail: string, extra: Partial<PreviewFailure> = {}): never {
  throw { status, detail, ...extra } satisfies PreviewFailure;
}

export type GuestAgent = { allow_agent: boolean; allow_shell: boolean; accounts: { id: string; email: string; name: string; added_at: string }[] };

export type AccountState = {
  signed_in: boolean;
  guest: boolean;
  server: string;
  user: { id: string; email: string; name: string | null; password: boolean } | null;
  device: Record<string, unknown> | null;
  allow_agent: boolean;
  allow_shell: boolean;
  unlock_supported: boolean;
  unlock_password: boolean;
  link: "offline" | "online";
  guest_agent: GuestAgent | null;
  vault: "off" | "open" | "locked";
};

export type ShareItem = { id: number; name: string; size: number };
export type ShareBox = { host: boolean; id: number; mine: ShareItem[]; theirs: ShareItem[] };

export type Query = {
  guest: boolean;
  ai: boolean;
  vaultLocked: boolean;
  tunnels: boolean;
  orgs: boolean;
  shared: boolean;
  machineAccess: boolean;
  macService: boolean;
  onboarding: boolean;
  deeplink: DeepLink | null;
  conns: boolean;
  portmapNone: boolean;
  draw: boolean;
  platform: Platform;
};

export function readQuery(search: string): Query {
  const q = new URLSearchParams(search);
  return {
    guest: q.has("guest") || q.has("ai"),
    ai: q.has("ai"),
    vaultLocked: q.get("vault") === "locked",
    tunnels: q.has("tunnels"),
    orgs: q.has("orgs"),
    shared: q.has("shared"),
    machineAccess: q.has("machineAccess"),
    macService: q.has("macService"),
    onboarding: q.has("onboarding"),
    deeplink: q.has("deeplink") ? parseDeepLink(q.get("deeplink")) : null,
    conns: q.has("conns"),
    portmapNone: q.get("portmap") === "none",
    draw: q.has("draw"),
    platform: currentPlatform(search),
  };
}

export const DEFAULT_CONFIG = {
  relay: fx.PREVIEW_RELAY,
  relay_keys: [] as string[],
  network_mode: "auto",
  device_name: "This computer",
  language: "en",
  unattended_access: false,
  allow_terminal: true,
  guest_terminal: false,
  connect_password: "",
  transmit_audio: true,
  mute_host_audio: false,
  audio_input: "",
  node_port: 0,
  avatar_mode: "user",
  native_video: false,
  request_admin: true,
  virtual_display: "auto",
  record_incoming: false,
  alert_notifications: true,
  port_mapping: true,
};

export type Device = ReturnType<typeof fx.accountDevices>[number] & Record<string, unknown>;

export type PreviewState = {
  query: Query;
  now: () => number;
  account: AccountState;
  devices: Device[];
  alerts: ReturnType<typeof fx.alerts>;
  agents: ReturnType<typeof fx.agents>;
  activity: ReturnType<typeof fx.agentActivity>;
  guestMachines: Record<string, unknown>[];
  accountData: Map<string, { key: string; value: unknown; version: number; updated_at: string }>;
  config: Record<string, unknown>;
  peerPasswords: Map<string, string>;
  links: { id: string; url: string; expires_at: string; created_at: string; ask: boolean }[];
  linkCounter: number;
  boxes: Map<string, ShareBox>;
  boxNextId: number;
  permissions: Record<string, string> | null;
  machineAccess: { available: boolean; service: boolean; enrolled: boolean; user: string | null; hosting: boolean; machineIdentity: boolean; macService: string };
  deepLinkTaken: boolean;
  // Set by the organisation server and the scripts server on first use.
  orgServer: unknown;
  ssoRecords: Map<string, unknown>;
  scriptsServer: unknown;
};

// Whether a peer id is a device id (nine digits once white space goes).
export function normalizePeerId(id: string): string {
  const bare = id.replace(/\s+/g, "");
  return /^[0-9]{9}$/.test(bare) ? bare : id.trim();
}

export function guestAgentRecord(now: number, withAccounts: boolean): GuestAgent {
  return { allow_agent: withAccounts, allow_shell: false, accounts: withAccounts ? fx.guestAccounts(now) : [] };
}

const signedOutAccount = (): AccountState => ({
  signed_in: false,
  guest: false,
  server: fx.PREVIEW_SERVER,
  user: null,
  device: null,
  allow_agent: false,
  allow_shell: false,
  unlock_supported: true,
  unlock_password: false,
  link: "offline",
  guest_agent: null,
  vault: "off",
});

// Fills in a signed-in account: user, this device and the device list.
export function signIn(s: PreviewState, user: { email: string; name: string | null; password: boolean }): void {
  const now = s.now();
  s.devices = fx.accountDevices(now) as Device[];
  s.alerts = fx.alerts(now);
  s.agents = fx.agents(now);
  s.activity = fx.agentActivity(now);
  const self = s.devices.find((d) => d.current) ?? null;
  s.account = {
    ...s.account,
    signed_in: true,
    guest: false,
    guest_agent: null,
    user: { id: fx.PREVIEW_USER.id, email: user.email, name: user.name, password: user.password },
    device: self ? { ...self } : null,
    allow_agent: self ? self.allow_agent : false,
    allow_shell: self ? self.allow_shell : false,
    link: "online",
    vault: user.password ? (s.query.vaultLocked ? "locked" : "open") : "off",
  };
}

export function createState(search: string, now: () => number = Date.now): PreviewState {
  const query = readQuery(search);
  const t = now();
  const s: PreviewState = {
    query,
    now,
    account: signedOutAccount(),
    devices: [],
    alerts: [],
    agents: [],
    activity: [],
    guestMachines: [],
    accountData: new Map(),
    config: { ...DEFAULT_CONFIG, relay_keys: [] },
    peerPasswords: new Map(),
    links: [],
    linkCounter: 0,
    boxes: new Map(),
    boxNextId: 101,
    permissions: query.onboarding
      ? { microphone: "unknown", accessibility: "missing", screen: "missing", systemAudio: "unknown", micDriver: "missing", cameraExt: "missing", files: "missing", automation: "unknown" }
      : null,
    machineAccess: {
      available: query.machineAccess,
      service: query.machineAccess,
      enrolled: false,
      user: null,
      hosting: false,
      machineIdentity: true,
      macService: query.macService ? "notRegistered" : "notFound",
    },
    deepLinkTaken: false,
    orgServer: null,
    ssoRecords: new Map(),
    scriptsServer: null,
  };
  if (query.guest) {
    s.account = { ...s.account, guest: true, link: "online", guest_agent: guestAgentRecord(t, query.ai) };
    if (query.ai) s.account = { ...s.account, allow_agent: true };
  } else if (query.tunnels || query.orgs) {
    signIn(s, { email: fx.PREVIEW_USER.email, name: fx.PREVIEW_USER.name, password: true });
  }
  if (query.conns) {
    // The host's box of the first live connection.
    s.boxes.set(boxKey(true, 1), { host: true, id: 1, mine: [], theirs: fx.THEIR_BOX_ITEMS.map((i) => ({ ...i })) });
  }
  return s;
}

export const boxKey = (host: boolean, id: number) => `${host ? "h" : "v"}:${id}`;

export const clone = <T>(value: T): T => structuredClone(value);
