// The account server's organisations, simulated for the preview: the
// caller is the signed-in preview user.

import { cleanName, orgRules, roleChangeProblem, type OrgMember } from "../native/org";
import { translate } from "../texts";
import * as fx from "./fixtures";
import { ssoCall } from "./sso";
import { clone, fail, type PreviewState } from "./state";

export const ORG_LIMIT = 20;
export const OPEN_INVITE_LIMIT = 50;
export const GROUP_LIMIT = 100;
const EVENTS_DEFAULT = 50;
const EVENTS_MAX = 200;
const INVITE_DAYS = 7;
const DAY_MS = 86_400_000;

const ROLE_REFUSED = "Your role in this organization does not allow this.";
const BAD_NAME = "Give a name of 1 to 80 characters.";

export type Member = { user_id: string; name: string; email: string; role: string; joined_at: string };
export type Group = { id: string; name: string; allow_agents: boolean; devices: string[]; access: { user_id: string; level: string }[] };
export type Invite = { id: string; code: string; role: string; expires_at: string; created_at: string };
export type OrgEventRecord = { id: string; at: string; kind: string; actor_name: string; detail: Record<string, unknown> };
export type Org = { id: string; name: string; created_at: string; members: Member[]; groups: Group[]; invites: Invite[]; events: OrgEventRecord[] };
export type OrgDeviceRecord = { id: string; name: string; platform: string; owner_id: string; online: boolean; relay_id: string };

export type OrgServer = {
  orgs: Org[];
  // Devices of other people that their groups can hold.
  devices: OrgDeviceRecord[];
  // People the server knows besides the caller.
  people: Map<string, { name: string; email: string }>;
  // Orgs the caller has not joined, for invites.
  counter: number;
};

const iso = (ms: number) => new Date(ms).toISOString();
const CODE_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

export function inviteCode(): string {
  let code = "inv_";
  for (let i = 0; i < 43; i++) code += CODE_CHARS[Math.floor(Math.random() * CODE_CHARS.length)];
  return code;
}

function caller(s: PreviewState) {
  const user = s.account.user!;
  return { id: user.id, name: user.name ?? "", email: user.email };
}

function seed(s: PreviewState): OrgServer {
  const now = s.now();
  const me = caller(s);
  const alex = { user_id: "u-alex", name: "Alex Team", email: "alex@example.org", role: "admin", joined_at: iso(now - 40 * DAY_MS) };
  const kim = { user_id: "u-kim", name: "Kim Team", email: "kim@example.org", role: "member", joined_at: iso(now - 20 * DAY_MS) };
  const lee = { user_id: "u-lee", name: "Lee Owner", email: "lee@example.org", role: "owner", joined_at: iso(now - 80 * DAY_MS) };
  const mine = (role: string, days: number): Member => ({ user_id: me.id, name: me.name, email: me.email, role, joined_at: iso(now - days * DAY_MS) });
  const server: OrgServer = {
    orgs: [
      {
        id: "o-studio", name: "Preview Studio", created_at: iso(now - 60 * DAY_MS),
        members: [mine("owner", 60), alex, kim],
        groups: [
          { id: "g-design", name: "Design", allow_agents: false, devices: ["od-mac", "d-office"], access: [{ user_id: "u-kim", level: "control" }] },
          { id: "g-build", name: "Build machines", allow_agents: true, devices: ["od-build"], access: [{ user_id: "u-kim", level: "view" }] },
        ],
        invites: [{ id: "i-1", code: inviteCode(), role: "member", expires_at: iso(now + 5 * DAY_MS), created_at: iso(now - 2 * DAY_MS) }],
        events: [],
      },
      {
        id: "o-club", name: "Weekend Club", created_at: iso(now - 90 * DAY_MS),
        members: [lee, mine("member", 10)],
        groups: [{ id: "g-club", name: "Club PCs", allow_agents: true, devices: ["od-club"], access: [{ user_id: me.id, level: "full" }] }],
        invites: [],
        events: [],
      },
      {
        id: "o-open", name: "Open Lab", created_at: iso(now - 15 * DAY_MS),
        members: [{ ...lee }],
        groups: [],
        invites: [{ id: "i-open", code: "inv_PreviewJoinCodeForTheOpenLabOrganisation000", role: "member", expires_at: iso(now + 6 * DAY_MS), created_at: iso(now - DAY_MS) }],
        events: [],
      },
    ],
    devices: [
      { id: "od-mac", name: "Design studio Mac", platform: "macos", owner_id: "u-alex", online: true, relay_id: "314159265" },
      { id: "od-build", name: "Build server", platform: "linux", owner_id: "u-kim", online: false, relay_id: "271828182" },
      { id: "od-club", name: "Club gaming PC", platform: "windows", owner_id: "u-lee", online: true, relay_id: "161803398" },
    ],
    people: new Map([
      ["u-alex", { name: alex.name, email: alex.email }],
      ["u-kim", { name: kim.name, email: kim.email }],
      ["u-lee", { name: lee.name, email: lee.email }],
    ]),
    counter: 0,
  };
  const studio = server.orgs[0];
  const kinds: [string, string, Record<string, unknown>][] = [
    ["created", me.name, { name: studio.name }],
    ["member_joined", alex.name, { member: alex.name, role: "admin" }],
    ["group_created", me.name, { group: "Design" }],
    ["member_joined", kim.name, { member: kim.name, role: "member" }],
    ["device_shared", alex.name, { group: "Design", device: "Design studio Mac" }],
    ["access_set", me.name, { group: "Design", member: kim.name, level: "control" }],
  ];
  kinds.forEach(([kind, actor, detail], i) => {
    server.counter += 1;
    studio.events.unshift({ id: `ev-${server.counter}`, at: iso(now - (kinds.length - i) * 3_600_000), kind, actor_name: actor, detail });
  });
  return server;
}

export function orgServer(s: PreviewState): OrgServer {
  if (!s.orgServer) s.orgServer = seed(s);
  return s.orgServer as OrgServer;
}

function record(server: OrgServer, s: PreviewState, org: Org, kind: string, detail: Record<string, unknown>) {
  const me = caller(s);
  const member = org.members.find((m) => m.user_id === me.id);
  const actor = member?.name || member?.email || me.name || me.email || "A member";
  server.counter += 1;
  org.events.unshift({ id: `ev-${server.counter}`, at: iso(s.now()), kind, actor_name: actor, detail });
}

const byName = <T extends { name: string }>(list: T[]) => [...list].sort((a, b) => a.name.localeCompare(b.name));
const roleOf = (org: Org, userId: string) => org.members.find((m) => m.user_id === userId)?.role ?? null;
const memberOrgs = (server: OrgServer, userId: string) => server.orgs.filter((o) => roleOf(o, userId) !== null);
const openInvites = (org: Org, now: number) => org.invites.filter((i) => Date.parse(i.expires_at) > now);

function deviceRecord(server: OrgServer, s: PreviewState, id: string): OrgDeviceRecord | null {
  const own = s.devices.find((d) => d.id === id);
  if (own) return { id: own.id, name: own.name, platform: own.platform, owner_id: caller(s).id, online: own.online, relay_id: own.relay_id };
  return server.devices.find((d) => d.id === id) ?? null;
}

function personName(org: Org, userId: string): string {
  const m = org.members.find((x) => x.user_id === userId);
  return m ? m.name || m.email : "";
}

function fullView(server: OrgServer, s: PreviewState, org: Org) {
  const me = caller(s);
  const role = roleOf(org, me.id)!;
  const ownerName = (id: string) => {
    if (id === me.id) return me.name || me.email;
    return personName(org, id) || server.people.get(id)?.name || "";
  };
  const view: Record<string, unknown> = {
    id: org.id,
    name: org.name,
    role,
    created_at: org.created_at,
    members: byName(org.members).map((m) => ({ ...m, me: m.user_id === me.id })),
    groups: byName(org.groups).map((g) => ({
      id: g.id,
      name: g.name,
      allow_agents: g.allow_agents,
      devices: g.devices
        .map((id) => deviceRecord(server, s, id))
        .filter((d): d is OrgDeviceRecord => d !== null)
        .map((d) => ({ ...d, owner_name: ownerName(d.owner_id), mine: d.owner_id === me.id })),
      access: g.access.map((a) => ({ ...a, name: personName(org, a.user_id) })),
    })),
  };
  if (orgRules.invite(role)) view.invites = clone(openInvites(org, s.now()));
  return view;
}

const LEVEL_RANK: Record<string, number> = { view: 1, control: 2, full: 3 };

function sharedDevices(server: OrgServer, s: PreviewState) {
  const me = caller(s);
  const best = new Map<string, { device: OrgDeviceRecord; level: string; agent: boolean; owner: string }>();
  for (const org of memberOrgs(server, me.id)) {
    const role = roleOf(org, me.id)!;
    for (const g of org.groups) {
      const level = role === "owner" || role === "admin" ? "full" : g.access.find((a) => a.user_id === me.id)?.level;
      if (!level) continue;
      for (const id of g.devices) {
        const d = deviceRecord(server, s, id);
        if (!d || d.owner_id === me.id) continue;
        const agent = g.allow_agents && level !== "view";
        const seen = best.get(id);
        const owner = personName(org, d.owner_id) || server.people.get(d.owner_id)?.name || "";
        if (!seen) best.set(id, { device: d, level, agent, owner });
        else {
          if (LEVEL_RANK[level] > LEVEL_RANK[seen.level]) seen.level = level;
          seen.agent = seen.agent || agent;
        }
      }
    }
  }
  // Agent use needs a level above view wherever it was granted.
  return byName([...best.values()].map((e) => ({ ...e.device, owner_name: e.owner, level: e.level, agent: e.agent && e.level !== "view" })));
}

function needRule(ok: boolean): void {
  if (!ok) fail(403, ROLE_REFUSED);
}

function groupName(org: Org, raw: unknown, except: Group | null): string {
  const name = cleanName(raw);
  if (name === null) fail(422, BAD_NAME);
  const lower = name.toLowerCase();
  if (org.groups.some((g) => g !== except && g.name.toLowerCase() === lower)) fail(409, `A group with the name "${name}" exists.`);
  return name;
}

export function orgServerCall(s: PreviewState, method: string, rawPath: string, body: unknown): unknown {
  const server = orgServer(s);
  const me = caller(s);
  const now = s.now();
  const b = (body && typeof body === "object" ? body : {}) as Record<string, any>;
  const q = rawPath.indexOf("?");
  const query = new URLSearchParams(q >= 0 ? rawPath.slice(q + 1) : "");
  let seg: string[];
  try {
    seg = (q >= 0 ? rawPath.slice(0, q) : rawPath).split("/").filter((p) => p !== "").map(decodeURIComponent);
  } catch {
    return fail(404, "Not found");
  }
  const notFound = () => fail(404, "Not found");
  if (seg[0] !== "v1") return notFound();

  if (seg[1] === "org-invites") {
    if (seg.length === 3 && seg[2] === "accept" && method === "POST") {
      const found = findInvite(server, String(b.code ?? ""), now);
      if (!found) return fail(404, "This invite is not valid any more.");
      const { org, invite } = found;
      const present = roleOf(org, me.id);
      if (present) return { org: { id: org.id, name: org.name }, role: present };
      if (memberOrgs(server, me.id).length >= ORG_LIMIT) fail(409, `You are in ${ORG_LIMIT} organizations. Leave one first.`);
      org.members.push({ user_id: me.id, name: me.name, email: me.email, role: invite.role, joined_at: iso(now) });
      org.invites = org.invites.filter((i) => i !== invite);
      record(server, s, org, "member_joined", { member: me.name || me.email, role: invite.role });
      return { org: { id: org.id, name: org.name }, role: invite.role };
    }
    if (seg.length === 3 && method === "GET") {
      const found = findInvite(server, seg[2], now);
      if (!found) return fail(404, "This invite is not valid any more.");
      const { org, invite } = found;
      return { org: { id: org.id, name: org.name }, role: invite.role, expires_at: invite.expires_at, member: roleOf(org, me.id) !== null };
    }
    return notFound();
  }
  if (seg[1] !== "orgs") return notFound();

  if (seg.length === 2) {
    if (method === "GET") {
      return {
        orgs: byName(memberOrgs(server, me.id)).map((o) => ({ id: o.id, name: o.name, role: roleOf(o, me.id), members: o.members.length, created_at: o.created_at })),
      };
    }
    if (method === "POST") {
      const name = cleanName(b.name);
      if (name === null) fail(422, BAD_NAME);
      if (memberOrgs(server, me.id).length >= ORG_LIMIT) fail(409, `You are in ${ORG_LIMIT} organizations. Leave one first.`);
      server.counter += 1;
      const org: Org = {
        id: `o-${server.counter}`, name, created_at: iso(now),
        members: [{ user_id: me.id, name: me.name, email: me.email, role: "owner", joined_at: iso(now) }],
        groups: [], invites: [], events: [],
      };
      server.orgs.push(org);
      record(server, s, org, "created", { name });
      return fullView(server, s, org);
    }
    return notFound();
  }
  if (seg.length === 3 && seg[2] === "devices" && method === "GET") return { devices: sharedDevices(server, s) };

  const org = server.orgs.find((o) => o.id === seg[2]);
  const role = org ? roleOf(org, me.id) : null;
  if (!org || !role) return fail(404, "This organization does not exist.");
  if (seg[3] === "sso" || seg[3] === "domains") return ssoCall(s, org, role, method, seg.slice(3), b);

  if (seg.length === 3) {
    if (method === "GET") return fullView(server, s, org);
    if (method === "PATCH") {
      needRule(orgRules.rename(role));
      const name = cleanName(b.name);
      if (name === null) fail(422, BAD_NAME);
      if (name !== org.name) {
        record(server, s, org, "renamed", { from: org.name, to: name });
        org.name = name;
      }
      return fullView(server, s, org);
    }
    if (method === "DELETE") {
      needRule(orgRules.remove(role));
      server.orgs = server.orgs.filter((o) => o !== org);
      s.ssoRecords.delete(org.id);
      return null;
    }
    return notFound();
  }

  const part = seg[3];
  if (part === "events" && seg.length === 4 && method === "GET") {
    needRule(orgRules.seeActivity(role));
    const asked = Number(query.get("limit"));
    const limit = Number.isFinite(asked) && asked !== 0 ? Math.min(EVENTS_MAX, Math.max(1, Math.trunc(asked))) : EVENTS_DEFAULT;
    const before = query.get("before");
    let start = 0;
    if (before !== null && before !== "") {
      const at = org.events.findIndex((e) => e.id === before);
      start = at >= 0 ? at + 1 : org.events.length;
    }
    const events = clone(org.events.slice(start, start + limit));
    const more = start + limit < org.events.length;
    return { events, next: more && events.length > 0 ? events[events.length - 1].id : null };
  }

  if (part === "invites") {
    needRule(orgRules.invite(role));
    if (seg.length === 4 && method === "POST") {
      const inviteRole = b.role;
      if (inviteRole !== "member" && inviteRole !== "admin") fail(422, "The role of an invite is member or admin.");
      if (inviteRole === "admin" && role !== "owner") fail(403, "Only an owner can invite an admin.");
      if (openInvites(org, now).length >= OPEN_INVITE_LIMIT) fail(409, `This organization has ${OPEN_INVITE_LIMIT} open invites. Cancel some first.`);
      server.counter += 1;
      const invite: Invite = { id: `i-${server.counter}`, code: inviteCode(), role: inviteRole, expires_at: iso(now + INVITE_DAYS * DAY_MS), created_at: iso(now) };
      org.invites.push(invite);
      record(server, s, org, "invite_created", { role: inviteRole });
      return { id: invite.id, code: invite.code, url: `${fx.PREVIEW_SERVER}/#/org/join/${invite.code}`, role: invite.role, expires_at: invite.expires_at };
    }
    if (seg.length === 5 && method === "DELETE") {
      const invite = org.invites.find((i) => i.id === seg[4]);
      if (!invite) return fail(404, "This invite does not exist.");
      org.invites = org.invites.filter((i) => i !== invite);
      record(server, s, org, "invite_cancelled", { role: invite.role });
      return null;
    }
    return notFound();
  }

  if (part === "members" && seg.length === 5) {
    const target = org.members.find((m) => m.user_id === seg[4]);
    if (!target) return fail(404, "This person is not a member.");
    const label = target.name || target.email;
    if (method === "PATCH") {
      needRule(orgRules.changeRoles(role));
      const next = b.role;
      if (next !== "owner" && next !== "admin" && next !== "member") fail(422, "The role is owner, admin or member.");
      const problem = roleChangeProblem(org.members as OrgMember[], target.user_id, next);
      if (problem) fail(409, translate(problem));
      if (target.role !== next) {
        record(server, s, org, "role_changed", { member: label, from: target.role, to: next });
        target.role = next;
      }
      return fullView(server, s, org);
    }
    if (method === "DELETE") {
      const self = target.user_id === me.id;
      if (!self) needRule(orgRules.removeMember(role, target.role));
      if (target.role === "owner" && org.members.filter((m) => m.role === "owner").length === 1) fail(409, translate("org.err.lastOwner"));
      org.members = org.members.filter((m) => m !== target);
      for (const g of org.groups) {
        g.access = g.access.filter((a) => a.user_id !== target.user_id);
        g.devices = g.devices.filter((id) => deviceRecord(server, s, id)?.owner_id !== target.user_id);
      }
      record(server, s, org, self ? "member_left" : "member_removed", { member: label });
      return self ? null : fullView(server, s, org);
    }
    return notFound();
  }

  if (part === "groups") {
    if (seg.length === 4 && method === "POST") {
      needRule(orgRules.manageGroups(role));
      const name = groupName(org, b.name, null);
      if (org.groups.length >= GROUP_LIMIT) fail(409, `This organization has ${GROUP_LIMIT} groups.`);
      server.counter += 1;
      org.groups.push({ id: `g-${server.counter}`, name, allow_agents: false, devices: [], access: [] });
      record(server, s, org, "group_created", { group: name });
      return fullView(server, s, org);
    }
    const group = seg.length >= 5 ? org.groups.find((g) => g.id === seg[4]) : undefined;
    if (seg.length < 5) return notFound();
    if (!group) return fail(404, "This group does not exist.");
    if (seg.length === 5) {
      if (method === "PATCH") {
        needRule(orgRules.manageGroups(role));
        if (typeof b.allow_agents === "boolean") {
          if (group.allow_agents !== b.allow_agents) {
            group.allow_agents = b.allow_agents;
            record(server, s, org, "group_agents", { group: group.name, on: b.allow_agents });
          }
        } else {
          const name = groupName(org, b.name, group);
          if (name !== group.name) {
            record(server, s, org, "group_renamed", { from: group.name, to: name });
            group.name = name;
          }
        }
        return fullView(server, s, org);
      }
      if (method === "DELETE") {
        needRule(orgRules.manageGroups(role));
        org.groups = org.groups.filter((g) => g !== group);
        record(server, s, org, "group_deleted", { group: group.name });
        return fullView(server, s, org);
      }
      return notFound();
    }
    if (seg.length === 7 && seg[5] === "devices") {
      const id = seg[6];
      if (method === "PUT") {
        const own = s.devices.find((d) => d.id === id);
        if (!own) return fail(404, "Unknown device. Only the owner of a device can share it.");
        if (!group.devices.includes(id)) {
          group.devices.push(id);
          record(server, s, org, "device_shared", { group: group.name, device: own.name });
        }
        return fullView(server, s, org);
      }
      if (method === "DELETE") {
        if (!group.devices.includes(id)) return fail(404, "This device is not in the group.");
        const d = deviceRecord(server, s, id);
        needRule(orgRules.removeDevice(role, { mine: d?.owner_id === me.id }));
        group.devices = group.devices.filter((x) => x !== id);
        record(server, s, org, "device_unshared", { group: group.name, device: d?.name ?? id });
        return fullView(server, s, org);
      }
      return notFound();
    }
    if (seg.length === 7 && seg[5] === "access") {
      needRule(orgRules.setAccess(role));
      const userId = seg[6];
      if (method === "PUT") {
        const member = org.members.find((m) => m.user_id === userId);
        if (!member) return fail(404, "Unknown member.");
        const level = b.level;
        if (level !== "view" && level !== "control" && level !== "full") fail(422, "The level is view, control or full.");
        const entry = group.access.find((a) => a.user_id === userId);
        if (entry) entry.level = level;
        else group.access.push({ user_id: userId, level });
        record(server, s, org, "access_set", { group: group.name, member: member.name || member.email, level });
        return fullView(server, s, org);
      }
      if (method === "DELETE") {
        const had = group.access.some((a) => a.user_id === userId);
        group.access = group.access.filter((a) => a.user_id !== userId);
        if (had) record(server, s, org, "access_removed", { group: group.name, member: personName(org, userId) });
        return fullView(server, s, org);
      }
      return notFound();
    }
  }
  return notFound();
}

function findInvite(server: OrgServer, code: string, now: number): { org: Org; invite: Invite } | null {
  for (const org of server.orgs) {
    const invite = org.invites.find((i) => i.code === code && Date.parse(i.expires_at) > now);
    if (invite) return { org, invite };
  }
  return null;
}
