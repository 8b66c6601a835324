// The agent page's rules: the tool endpoint, whether it is private, what each
// AI application is given to copy, the labels of scopes and tools, and the
// checks of the connected-app and activity lists.

import { linkBadgeClass, linkState, type LinkState } from "../settings/accountRules";
import { translate } from "../texts";

export const SERVER_NAME = "kestrune";
export const INSTRUCTIONS_KEY = "agent_instructions";
export const INSTRUCTIONS_MAX_CHARS = 4000;
export const ACCESS_POLL_MS = 30_000;
export const ACTIVITY_MAX = 50;

export const APPS = ["claudeCode", "claudeDesktop", "cursor", "codex", "other"] as const;
export type AgentApp = (typeof APPS)[number];

export const BAD_AGENTS_TEXT = "The server returned an invalid connected-app list. Refresh or update the account server.";
export const BAD_ACTIVITY_TEXT = "The server returned invalid agent activity. Refresh or update the account server.";

export const TOOLS = [
  ["devices", "devices"],
  ["shell", "terminal"],
  ["screenshot", "monitor"],
  ["elements", "eye"],
  ["windows", "split"],
  ["batch", "bolt"],
  ["files", "folder"],
  ["click", "hand"],
  ["move", "arrowRight"],
  ["drag", "grip"],
  ["scroll", "chevronDown"],
  ["type", "keyboard"],
  ["keys", "keyboard"],
  ["clipboard", "clipboard"],
  ["unlock", "lock"],
] as const;

const SCOPE_LABELS: Record<string, string> = {
  "devices:read": "List computers",
  "devices:control": "Control permitted computers",
};

const TOOL_LABELS: Record<string, string> = {
  screenshot: "Screenshot",
  ui_elements: "Read window elements",
  batch: "Action batch",
  click: "Click",
  move_mouse: "Move pointer",
  drag: "Drag",
  scroll: "Scroll",
  type_text: "Type text",
  press_key: "Press key",
  set_clipboard: "Set clipboard",
  get_clipboard: "Read clipboard",
  run_command: "Run command",
  download_file: "Get file",
  upload_file: "Send file",
  create_upload_url: "Prepare upload",
  unlock_screen: "Unlock screen",
  list_windows: "List windows",
  focus_window: "Focus window",
  list_devices: "List computers",
};

export const scopeLabel = (scope: string) => SCOPE_LABELS[scope] ?? scope;
export const toolLabel = (tool: string) => TOOL_LABELS[tool] ?? tool;

// The account server without its trailing slashes, then "/mcp".
export function endpointOf(server: string): string {
  return `${server.replace(/\/+$/, "")}/mcp`;
}

function hostOf(endpoint: string): { host: string; protocol: string } | null {
  try {
    const u = new URL(endpoint);
    return { host: u.hostname.toLowerCase(), protocol: u.protocol };
  } catch {
    return null;
  }
}

// Private: a host that no service on the internet can reach. An address that
// cannot be read counts as private, so it never gets the cloud connector.
export function isPrivateEndpoint(endpoint: string): boolean {
  const parsed = hostOf(endpoint);
  if (!parsed) return true;
  const host = parsed.host.replace(/^\[|\]$/g, "");
  if (host === "localhost" || host.endsWith(".local") || host === "::1") return true;
  if (host.startsWith("127.") || host.startsWith("10.") || host.startsWith("192.168.")) return true;
  const m = host.match(/^172\.(\d+)\./);
  if (m && Number(m[1]) >= 16 && Number(m[1]) <= 31) return true;
  if (host.includes(":") && (host.startsWith("fc") || host.startsWith("fd"))) return true;
  return false;
}

// The bridge talks plain http only when told to; this machine needs no telling.
export function needsAllowHttp(endpoint: string): boolean {
  const parsed = hostOf(endpoint);
  if (!parsed || parsed.protocol !== "http:") return false;
  return !["localhost", "127.0.0.1", "[::1]"].includes(parsed.host);
}

export type CopyKind = "command" | "config" | "url" | "message";
export type CopyBox = { kind: CopyKind; value: string; block: boolean };
export type Step = { text: string; copy: CopyBox | null };

const command = (...words: string[]): CopyBox => ({ kind: "command", value: words.join(" "), block: false });
const config = (value: unknown): CopyBox => ({ kind: "config", value: JSON.stringify(value, null, 2), block: true });
const urlBox = (value: string): CopyBox => ({ kind: "url", value, block: false });

export function claudeDesktopConfig(endpoint: string): unknown {
  const args = ["-y", "mcp-remote", endpoint];
  if (needsAllowHttp(endpoint)) args.push("--allow-http");
  return { mcpServers: { [SERVER_NAME]: { command: "npx", args } } };
}

// The numbered steps for an application, the last one the test message.
export function stepsOf(app: AgentApp, server: string, deviceName: string): Step[] {
  const endpoint = endpointOf(server);
  const t = (key: string) => translate(key, { server });
  let steps: Step[];
  if (app === "claudeCode") {
    steps = [
      { text: t("agent.acc.claudeCode.1"), copy: null },
      { text: t("agent.acc.claudeCode.2"), copy: command("claude", "mcp", "add", "--scope", "user", "--transport", "http", SERVER_NAME, endpoint) },
      { text: t("agent.acc.claudeCode.3"), copy: null },
    ];
  } else if (app === "codex") {
    steps = [
      { text: t("agent.acc.codex.1"), copy: null },
      { text: t("agent.acc.codex.2"), copy: command("codex", "mcp", "add", SERVER_NAME, "--url", endpoint) },
      { text: t("agent.acc.codex.3"), copy: command("codex", "mcp", "login", SERVER_NAME) },
    ];
  } else if (app === "cursor") {
    steps = [
      { text: t("agent.acc.cursor.1"), copy: null },
      { text: t("agent.acc.cursor.2"), copy: config({ mcpServers: { [SERVER_NAME]: { url: endpoint } } }) },
      { text: t("agent.acc.cursor.3"), copy: null },
    ];
  } else if (app === "claudeDesktop") {
    steps = isPrivateEndpoint(endpoint)
      ? [
          { text: t("agent.acc.claudeDesktop.bridge1"), copy: null },
          { text: t("agent.acc.claudeDesktop.bridge2"), copy: config(claudeDesktopConfig(endpoint)) },
          { text: t("agent.acc.claudeDesktop.bridge3"), copy: null },
        ]
      : [
          { text: t("agent.acc.claudeDesktop.connector1"), copy: null },
          { text: t("agent.acc.claudeDesktop.connector2"), copy: urlBox(endpoint) },
          { text: t("agent.acc.claudeDesktop.connector3"), copy: null },
        ];
  } else {
    steps = [
      { text: t("agent.acc.other.1"), copy: null },
      { text: t("agent.acc.other.2"), copy: urlBox(endpoint) },
      { text: t("agent.acc.other.3"), copy: null },
    ];
  }
  return [...steps, { text: translate("agent.test"), copy: testMessage(deviceName) }];
}

export function testMessage(deviceName: string): CopyBox {
  const name = deviceName.trim() || translate("agent.acc.thisComputer");
  return { kind: "message", value: translate("agent.acc.testMsg", { name }), block: false };
}

// ------------------------------------------------------------ list checks

export type ConnectedApp = {
  id: string;
  client_id: string;
  client_name: string | null;
  scopes: string[];
  created_at: string | null;
  last_used_at: string | null;
  expires_at: string | null;
};

export type ActivityEntry = {
  id: string;
  client_id: string;
  client_name: string | null;
  device_name: string | null;
  member_name?: string;
  tool: string;
  ok: boolean;
  created_at: string;
};

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const isTime = (v: unknown) => isText(v) && v !== "" && Number.isFinite(Date.parse(v));
const isTimeOrNull = (v: unknown) => v === null || v === undefined || isTime(v);

function uniqueIds(list: Record<string, unknown>[]): boolean {
  const seen = new Set<string>();
  for (const e of list) {
    if (!isText(e.id) || e.id === "" || seen.has(e.id)) return false;
    seen.add(e.id);
  }
  return true;
}

export function checkAgents(answer: unknown): Checked<ConnectedApp[]> {
  const bad = { ok: false as const, error: BAD_AGENTS_TEXT };
  if (!Array.isArray(answer) || !answer.every(isObj) || !uniqueIds(answer)) return bad;
  const out: ConnectedApp[] = [];
  for (const a of answer) {
    if (!isText(a.client_id)) return bad;
    if (a.client_name !== null && a.client_name !== undefined && !isText(a.client_name)) return bad;
    if (!Array.isArray(a.scopes) || !a.scopes.every(isText)) return bad;
    if (!isTimeOrNull(a.created_at) || !isTimeOrNull(a.last_used_at) || !isTimeOrNull(a.expires_at)) return bad;
    out.push({
      id: a.id as string,
      client_id: a.client_id,
      client_name: (a.client_name as string | null | undefined) ?? null,
      scopes: a.scopes as string[],
      created_at: (a.created_at as string | null | undefined) ?? null,
      last_used_at: (a.last_used_at as string | null | undefined) ?? null,
      expires_at: (a.expires_at as string | null | undefined) ?? null,
    });
  }
  return { ok: true, value: out };
}

export function checkActivity(answer: unknown): Checked<ActivityEntry[]> {
  const bad = { ok: false as const, error: BAD_ACTIVITY_TEXT };
  if (!Array.isArray(answer) || !answer.every(isObj) || !uniqueIds(answer)) return bad;
  const out: ActivityEntry[] = [];
  for (const e of answer) {
    if (!isText(e.client_id) || !isText(e.tool) || typeof e.ok !== "boolean" || !isTime(e.created_at)) return bad;
    for (const k of ["client_name", "device_name"]) if (e[k] !== null && e[k] !== undefined && !isText(e[k])) return bad;
    if (e.member_name !== undefined && e.member_name !== null && !isText(e.member_name)) return bad;
    const entry: ActivityEntry = {
      id: e.id as string,
      client_id: e.client_id,
      client_name: (e.client_name as string | null | undefined) ?? null,
      device_name: (e.device_name as string | null | undefined) ?? null,
      tool: e.tool,
      ok: e.ok,
      created_at: e.created_at as string,
    };
    if (isText(e.member_name) && e.member_name !== "") entry.member_name = e.member_name;
    out.push(entry);
  }
  return { ok: true, value: out.slice(0, ACTIVITY_MAX) };
}

// Times in local date and time; a missing one says so.
export function localTime(at: string | null): string {
  if (at === null) return translate("agent.access.unavailable");
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? translate("agent.access.unavailable") : d.toLocaleString();
}

export const appName = (a: Pick<ConnectedApp, "client_name" | "client_id">) => a.client_name || a.client_id;

// ------------------------------------------------------------ connection

export type ConnectionState = LinkState | "disabled";

export function connectionState(allowAgent: boolean, link: unknown): ConnectionState {
  return allowAgent ? linkState(link) : "disabled";
}

export function connectionBadge(state: ConnectionState): "online" | "pending" | "off" {
  return state === "disabled" ? "off" : linkBadgeClass(state);
}

// A consent failure: the network text without a status, else the detail.
export function consentErrorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (isObj(err)) {
    if (typeof err.status !== "number") return translate("account.err.network");
    if (isText(err.detail)) return err.detail;
  }
  return String(err);
}

// Other account failures show their detail.
export function detailText(err: unknown): string {
  if (isObj(err) && isText(err.detail) && err.detail) return err.detail;
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
