// Organisations on the account server, reached through `account_org_call`,
// and the rules and wording that several views share.

import { translate } from "../texts";
import { invokeCommand } from "./commands";

export type OrgRole = "owner" | "admin" | "member";
export type AccessLevel = "view" | "control" | "full";

export type OrgMember = { user_id: string; name: string; email: string; role: string; joined_at?: string; me?: boolean };
export type OrgDevice = { id: string; name?: string; platform?: string; owner_id?: string; owner_name?: string; online?: boolean; relay_id?: string; mine?: boolean };
export type OrgAccess = { user_id: string; name?: string; level: string };
export type OrgGroup = { id: string; name: string; allow_agents?: boolean; devices: OrgDevice[]; access: OrgAccess[] };
export type OrgEvent = { id?: string; at?: string; kind: string; actor_name?: string | null; detail?: Record<string, unknown> | null };

export type OrgCall = (method: string, path: string, body?: unknown) => Promise<any>;

export const ORG_NAME_MAX_CHARS = 80;

export const orgCall: OrgCall = (method, path, body) =>
  invokeCommand("account_org_call", { method, path, body: body === undefined ? null : body });

const seg = encodeURIComponent;

// Over any call of the shape of `orgCall`, so a view can be driven by a fake one.
export function orgApiOver(orgCall: OrgCall) {
  return {
    list: () => orgCall("GET", "/v1/orgs"),
    create: (name: string) => orgCall("POST", "/v1/orgs", { name }),
    get: (org: string) => orgCall("GET", `/v1/orgs/${seg(org)}`),
    rename: (org: string, name: string) => orgCall("PATCH", `/v1/orgs/${seg(org)}`, { name }),
    remove: (org: string) => orgCall("DELETE", `/v1/orgs/${seg(org)}`),
    invite: (org: string, role: string) => orgCall("POST", `/v1/orgs/${seg(org)}/invites`, { role }),
    cancelInvite: (org: string, invite: string) => orgCall("DELETE", `/v1/orgs/${seg(org)}/invites/${seg(invite)}`),
    inviteInfo: (code: string) => orgCall("GET", `/v1/org-invites/${seg(code)}`),
    accept: (code: string) => orgCall("POST", "/v1/org-invites/accept", { code }),
    setRole: (org: string, user: string, role: string) => orgCall("PATCH", `/v1/orgs/${seg(org)}/members/${seg(user)}`, { role }),
    removeMember: (org: string, user: string) => orgCall("DELETE", `/v1/orgs/${seg(org)}/members/${seg(user)}`),
    createGroup: (org: string, name: string) => orgCall("POST", `/v1/orgs/${seg(org)}/groups`, { name }),
    renameGroup: (org: string, group: string, name: string) => orgCall("PATCH", `/v1/orgs/${seg(org)}/groups/${seg(group)}`, { name }),
    setGroupAgents: (org: string, group: string, allow: boolean) =>
      orgCall("PATCH", `/v1/orgs/${seg(org)}/groups/${seg(group)}`, { allow_agents: allow }),
    deleteGroup: (org: string, group: string) => orgCall("DELETE", `/v1/orgs/${seg(org)}/groups/${seg(group)}`),
    addDevice: (org: string, group: string, device: string) =>
      orgCall("PUT", `/v1/orgs/${seg(org)}/groups/${seg(group)}/devices/${seg(device)}`),
    removeDevice: (org: string, group: string, device: string) =>
      orgCall("DELETE", `/v1/orgs/${seg(org)}/groups/${seg(group)}/devices/${seg(device)}`),
    setAccess: (org: string, group: string, user: string, level: string) =>
      orgCall("PUT", `/v1/orgs/${seg(org)}/groups/${seg(group)}/access/${seg(user)}`, { level }),
    removeAccess: (org: string, group: string, user: string) =>
      orgCall("DELETE", `/v1/orgs/${seg(org)}/groups/${seg(group)}/access/${seg(user)}`),
    // The limit and the cursor go into the query as they are.
    events: (org: string, limit: number, before?: string | number | null) =>
      orgCall(
        "GET",
        `/v1/orgs/${seg(org)}/events?limit=${limit}` + (before === undefined || before === null ? "" : `&before=${before}`),
      ),
  };
}

export const orgApi = orgApiOver(orgCall);

const isManager = (role: string) => role === "owner" || role === "admin";

// What a role may do, to show or hide controls; the server decides again.
export const orgRules = {
  rename: isManager,
  manageGroups: isManager,
  setAccess: isManager,
  invite: isManager,
  seeActivity: isManager,
  seeSso: isManager,
  remove: (role: string) => role === "owner",
  changeRoles: (role: string) => role === "owner",
  changeSso: (role: string) => role === "owner",
  removeMember: (role: string, targetRole: string) => role === "owner" || (role === "admin" && targetRole === "member"),
  removeDevice: (role: string, device: { mine?: boolean }) => device.mine === true || isManager(role),
};

export function assignableRoles(role: string): OrgRole[] {
  if (role === "owner") return ["member", "admin"];
  if (role === "admin") return ["member"];
  return [];
}

export const roleLabel = (role: string) => translate(`org.role.${role}`);
export const levelLabel = (level: string) => translate(`org.level.${level}`);

export const ownerCount = (members: OrgMember[]) => members.filter((m) => m.role === "owner").length;

// A text key, or the empty text when the change may go ahead.
export function roleChangeProblem(members: OrgMember[], userId: string, newRole: string): string {
  const member = members.find((m) => m.user_id === userId);
  if (!member) return "org.err.notMember";
  if (member.role === "owner" && newRole !== "owner" && ownerCount(members) === 1) return "org.err.lastOwner";
  return "";
}

export function leaveProblem(members: OrgMember[]): string {
  const me = members.find((m) => m.me === true);
  if (me && me.role === "owner" && ownerCount(members) === 1) return "org.err.onlyOwner";
  return "";
}

// Owners and admins reach every group without an entry of their own.
export function membersWithoutAccess(members: OrgMember[], group: OrgGroup): OrgMember[] {
  const having = new Set((group.access ?? []).map((a) => a.user_id));
  return members.filter((m) => m.role === "member" && !having.has(m.user_id));
}

export function devicesNotInGroup<D extends { id: string }>(devices: D[], group: OrgGroup): D[] {
  const inGroup = new Set((group.devices ?? []).map((d) => d.id));
  return devices.filter((d) => !inGroup.has(d.id));
}

// Trimmed, white space folded to single spaces; null unless 1 to 80 characters.
export function cleanName(text: unknown): string | null {
  if (typeof text !== "string") return null;
  const name = text.trim().replace(/\s+/g, " ");
  const length = [...name].length;
  return length >= 1 && length <= ORG_NAME_MAX_CHARS ? name : null;
}

const ROLE_RANK: Record<string, number> = { owner: 0, admin: 1, member: 2 };

export function sortMembers<M extends OrgMember>(members: M[]): M[] {
  const rank = (m: M) => ROLE_RANK[m.role] ?? 3;
  const label = (m: M) => (m.name ?? "").trim() || m.email || "";
  return [...members].sort((a, b) => rank(a) - rank(b) || label(a).localeCompare(label(b)));
}

const INVITE_CODE = /^[a-z]{3}_[A-Za-z0-9_-]{43}$/;
const JOIN_MARK = "#/org/join/";

export const isInviteCode = (text: unknown): boolean => typeof text === "string" && INVITE_CODE.test(text);

// The code itself, or the code of a pasted invite link; null otherwise.
export function inviteCodeFrom(pasted: unknown): string | null {
  if (typeof pasted !== "string") return null;
  const text = pasted.trim();
  if (isInviteCode(text)) return text;
  const at = text.indexOf(JOIN_MARK);
  if (at < 0) return null;
  const code = text.slice(at + JOIN_MARK.length).split(/[/?#\s]/)[0];
  return isInviteCode(code) ? code : null;
}

function timeOf(value: unknown): number {
  if (value instanceof Date) return value.getTime();
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Date.parse(value);
  return NaN;
}

// The time left until `expiry`, as the organisation views word it.
export function expiresIn(expiry: unknown, now: number = Date.now()): string {
  const at = timeOf(expiry);
  if (!Number.isFinite(at)) return "";
  const m = Math.round((at - now) / 60_000);
  if (m <= 0) return translate("org.expired");
  if (m < 60) return translate("org.inMin", { n: m });
  const h = Math.round(m / 60);
  if (h < 24) return translate("org.inHours", { n: h });
  const d = Math.round(h / 24);
  return d === 1 ? translate("org.inDay") : translate("org.inDays", { n: d });
}

const WORDED_KINDS = new Set([
  "created", "renamed", "invite_created", "invite_cancelled", "member_joined", "member_left", "member_removed",
  "role_changed", "group_created", "group_renamed", "group_deleted", "device_shared", "device_unshared",
  "access_set", "access_removed",
]);
const ROLES = new Set(["owner", "admin", "member"]);

// A text key and its parameters for one activity event.
export function orgEventText(event: OrgEvent): { key: string; params: Record<string, string> } {
  const detail = (event.detail && typeof event.detail === "object" ? event.detail : {}) as Record<string, unknown>;
  const text = (name: string) => (typeof detail[name] === "string" ? (detail[name] as string) : "");
  const actor = typeof event.actor_name === "string" ? event.actor_name.trim() : "";
  const params: Record<string, string> = { who: actor || "A former member" };
  for (const name of ["name", "from", "to", "member", "group", "device"]) params[name] = text(name);
  params.role = text("role");
  for (const name of ["role", "from", "to"]) {
    const value = detail[name];
    if (typeof value === "string" && ROLES.has(value)) params[name] = roleLabel(value).toLowerCase();
  }
  params.level = text("level") ? levelLabel(text("level")).toLowerCase() : "";
  const kind = String(event.kind ?? "");
  if (kind === "group_agents") {
    return { key: detail.on === true ? "org.event.group_agents_on" : "org.event.group_agents_off", params };
  }
  if (kind === "member_left" && params.member) params.who = params.member;
  if (WORDED_KINDS.has(kind)) return { key: `org.event.${kind}`, params };
  return { key: "org.event.other", params: { ...params, kind: kind.replaceAll("_", " ") } };
}
