import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { withShell } from "../testing/shell";
import { translate } from "../texts";

let shell: ReturnType<typeof withShell>;
let org: typeof import("./org");

beforeAll(async () => {
  shell = withShell(() => Promise.resolve({ ok: true }));
  vi.resetModules();
  org = await import("./org");
});
afterAll(() => shell.restore());

const m = (user_id: string, role: string, name = "", email = "", me = false) => ({ user_id, role, name, email, me });

describe("orgApi", () => {
  it.each([
    ["list", [], "GET", "/v1/orgs", null],
    ["create", ["Ops"], "POST", "/v1/orgs", { name: "Ops" }],
    ["get", ["o/1"], "GET", "/v1/orgs/o%2F1", null],
    ["rename", ["o1", "New"], "PATCH", "/v1/orgs/o1", { name: "New" }],
    ["remove", ["o1"], "DELETE", "/v1/orgs/o1", null],
    ["invite", ["o1", "admin"], "POST", "/v1/orgs/o1/invites", { role: "admin" }],
    ["cancelInvite", ["o1", "i?1"], "DELETE", "/v1/orgs/o1/invites/i%3F1", null],
    ["inviteInfo", ["abc_x#y"], "GET", "/v1/org-invites/abc_x%23y", null],
    ["accept", ["abc_x"], "POST", "/v1/org-invites/accept", { code: "abc_x" }],
    ["setRole", ["o1", "u 1", "owner"], "PATCH", "/v1/orgs/o1/members/u%201", { role: "owner" }],
    ["removeMember", ["o1", "u1"], "DELETE", "/v1/orgs/o1/members/u1", null],
    ["createGroup", ["o1", "G"], "POST", "/v1/orgs/o1/groups", { name: "G" }],
    ["renameGroup", ["o1", "g1", "H"], "PATCH", "/v1/orgs/o1/groups/g1", { name: "H" }],
    ["setGroupAgents", ["o1", "g1", true], "PATCH", "/v1/orgs/o1/groups/g1", { allow_agents: true }],
    ["deleteGroup", ["o1", "g1"], "DELETE", "/v1/orgs/o1/groups/g1", null],
    ["addDevice", ["o1", "g1", "d/1"], "PUT", "/v1/orgs/o1/groups/g1/devices/d%2F1", null],
    ["removeDevice", ["o1", "g1", "d1"], "DELETE", "/v1/orgs/o1/groups/g1/devices/d1", null],
    ["setAccess", ["o1", "g1", "u1", "full"], "PUT", "/v1/orgs/o1/groups/g1/access/u1", { level: "full" }],
    ["removeAccess", ["o1", "g1", "u1"], "DELETE", "/v1/orgs/o1/groups/g1/access/u1", null],
    ["events", ["o/1", 50], "GET", "/v1/orgs/o%2F1/events?limit=50", null],
    ["events", ["o1", 20, "ev 9"], "GET", "/v1/orgs/o1/events?limit=20&before=ev 9", null],
  ] as [string, unknown[], string, string, unknown][])("%s(%j)", async (op, args, method, path, body) => {
    await (org.orgApi as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[op](...args);
    expect(shell.calls.at(-1)).toEqual({ cmd: "account_org_call", args: { method, path, body } });
  });

  it("has the twenty operations", () => {
    expect(Object.keys(org.orgApi).length).toBe(20);
  });
});

describe("rules", () => {
  it.each([
    ["owner", true, true],
    ["admin", true, false],
    ["member", false, false],
  ])("%s: manage %s, owner-only %s", (role, manage, ownerOnly) => {
    for (const r of ["rename", "manageGroups", "setAccess", "invite", "seeActivity", "seeSso"] as const) expect(org.orgRules[r](role)).toBe(manage);
    for (const r of ["remove", "changeRoles", "changeSso"] as const) expect(org.orgRules[r](role)).toBe(ownerOnly);
  });

  it.each([
    ["owner", "owner", true], ["owner", "admin", true], ["admin", "member", true],
    ["admin", "admin", false], ["admin", "owner", false], ["member", "member", false],
  ])("%s removes a %s: %s", (role, target, want) => {
    expect(org.orgRules.removeMember(role, target)).toBe(want);
  });

  it.each([
    ["member", true, true], ["member", false, false], ["admin", false, true], ["owner", false, true],
  ])("%s removes a device (mine %s): %s", (role, mine, want) => {
    expect(org.orgRules.removeDevice(role, { mine })).toBe(want);
  });

  it.each([["owner", ["member", "admin"]], ["admin", ["member"]], ["member", []], ["guest", []]])("%s assigns %j", (role, want) => {
    expect(org.assignableRoles(role)).toEqual(want);
  });

  it("labels roles and levels from the table", () => {
    expect(org.roleLabel("admin")).toBe(translate("org.role.admin"));
    expect(org.levelLabel("full")).toBe(translate("org.level.full"));
    expect(org.roleLabel("guest")).toBe("org.role.guest");
  });
});

describe("member problems", () => {
  const members = [m("a", "owner", "Ann", "", true), m("b", "admin"), m("c", "member")];
  it.each([
    [members, "x", "admin", "org.err.notMember"],
    [members, "a", "admin", "org.err.lastOwner"],
    [members, "a", "owner", ""],
    [[...members, m("d", "owner")], "a", "member", ""],
    [members, "c", "admin", ""],
  ] as [ReturnType<typeof m>[], string, string, string][])("role change of %#", (list, user, role, want) => {
    expect(org.roleChangeProblem(list, user, role)).toBe(want);
  });

  it.each([
    [members, "org.err.onlyOwner"],
    [[...members, m("d", "owner")], ""],
    [[m("a", "owner"), m("b", "admin", "", "", true)], ""],
    [[], ""],
  ] as [ReturnType<typeof m>[], string][])("leaving %#", (list, want) => {
    expect(org.leaveProblem(list)).toBe(want);
  });

  it("counts owners and finds members without access and devices outside a group", () => {
    const group = { id: "g", name: "G", devices: [{ id: "d1" }], access: [{ user_id: "c", level: "view" }] };
    const all = [...members, m("e", "member")];
    expect(org.ownerCount(all)).toBe(1);
    expect(org.membersWithoutAccess(all, group).map((x) => x.user_id)).toEqual(["e"]);
    expect(org.devicesNotInGroup([{ id: "d1" }, { id: "d2" }], group)).toEqual([{ id: "d2" }]);
  });
});

describe("cleanName", () => {
  it.each([
    ["  Ops   team \t one ", "Ops team one"],
    ["x", "x"],
    ["a".repeat(80), "a".repeat(80)],
    ["a".repeat(81), null],
    ["      ", null],
    ["", null],
    [" \n ", null],
    [`${"é".repeat(80)}`, "é".repeat(80)],
    [42, null],
  ] as [unknown, string | null][])("%j → %j", (input, want) => {
    expect(org.cleanName(input)).toBe(want);
  });
});

describe("sortMembers", () => {
  it("orders owners, admins, members, each by name or else e-mail", () => {
    const list = [
      m("1", "member", "zed"), m("2", "admin", "Bob"), m("3", "member", "", "amy@example.com"),
      m("4", "owner", "Yan"), m("5", "member", "Ben"), m("6", "admin", "", "al@example.com"),
    ];
    const sorted = org.sortMembers(list);
    expect(sorted.map((x) => x.user_id)).toEqual(["4", "6", "2", "3", "5", "1"]);
    expect(list[0].user_id).toBe("1");
  });
});

describe("invite codes", () => {
  const code = `kio_${"A".repeat(20)}-_${"b9".repeat(10)}c`;
  it("knows the code's form", () => {
    expect(code.length).toBe(47);
    expect(org.isInviteCode(code)).toBe(true);
    expect(org.isInviteCode(code.slice(0, -1))).toBe(false);
    expect(org.isInviteCode(`${code}x`)).toBe(false);
    expect(org.isInviteCode(`KIO${code.slice(3)}`)).toBe(false);
    expect(org.isInviteCode(code.replace("-", "+"))).toBe(false);
  });

  it.each([
    [code, code],
    [`  ${code}\n`, code],
    [`https://app.example/#/org/join/${code}`, code],
    [`https://app.example/#/org/join/${code}?from=mail`, code],
    [`https://app.example/#/org/join/${code}/more`, code],
    [`see https://app.example/#/org/join/${code} now`, code],
    [`https://app.example/#/org/join/${code}x`, null],
    [`https://app.example/org/join/${code}`, null],
    ["hello", null],
    ["", null],
  ] as [string, string | null][])("%s", (pasted, want) => {
    expect(org.inviteCodeFrom(pasted)).toBe(want);
  });
});

describe("expiresIn", () => {
  const now = Date.parse("2026-01-01T00:00:00Z");
  const at = (s: number) => new Date(now + s * 1000).toISOString();
  it.each([
    [at(90), translate("org.inMin", { n: 2 })],
    [at(30), translate("org.inMin", { n: 1 })],
    [at(29), translate("org.expired")],
    [at(-600), translate("org.expired")],
    [at(59 * 60), translate("org.inMin", { n: 59 })],
    [at(60 * 60), translate("org.inHours", { n: 1 })],
    [at(23 * 3600), translate("org.inHours", { n: 23 })],
    [at(24 * 3600), translate("org.inDay")],
    [at(36 * 3600), translate("org.inDays", { n: 2 })],
    [at(7 * 86400), translate("org.inDays", { n: 7 })],
    [now + 90_000, translate("org.inMin", { n: 2 })],
    ["not a time", ""],
    [null, ""],
    ["", ""],
  ] as [unknown, string][])("%s", (expiry, want) => {
    expect(org.expiresIn(expiry, now)).toBe(want);
  });
  it("words 90 seconds as two minutes", () => {
    expect(org.expiresIn(at(90), now)).toBe("in 2 min");
  });
});

describe("orgEventText", () => {
  const ev = (kind: string, detail: Record<string, unknown> = {}, actor: string | null = "Ann") => ({ kind, actor_name: actor, detail });
  const text = (e: ReturnType<typeof ev>) => {
    const { key, params } = org.orgEventText(e);
    return translate(key, params);
  };
  it.each([
    [ev("group_agents", { group: "Lab", on: true }), "Ann let the AI agents of the members control the devices of \"Lab\"."],
    [ev("group_agents", { group: "Lab", on: false }), "Ann stopped the AI agents of the members on the devices of \"Lab\"."],
    [ev("group_agents", { group: "Lab" }), "Ann stopped the AI agents of the members on the devices of \"Lab\"."],
    [ev("member_left", { member: "Bob" }), "Bob left the organization."],
    [ev("member_left", {}), "Ann left the organization."],
    [ev("member_left", {}, "   "), "A former member left the organization."],
    [ev("created", { name: "Ops" }, null), "A former member made the organization \"Ops\"."],
    [ev("role_changed", { member: "Bob", from: "member", to: "admin" }),
      `Ann changed the role of Bob from ${translate("org.role.member").toLowerCase()} to ${translate("org.role.admin").toLowerCase()}.`],
    [ev("renamed", { from: "admin", to: "Ops" }), `Ann changed the name from "${translate("org.role.admin").toLowerCase()}" to "Ops".`],
    [ev("access_set", { member: "Bob", level: "control", group: "Lab" }),
      `Ann gave Bob "${translate("org.level.control").toLowerCase()}" access to "Lab".`],
    [ev("invite_created", { role: "admin" }), `Ann made an invite link for a new ${translate("org.role.admin").toLowerCase()}.`],
    [ev("device_shared", { device: 5, group: "Lab" }), "Ann put the device \"\" into \"Lab\"."],
    [ev("sso_policy_changed"), "Ann: sso policy changed."],
    [ev("group_agents_on", { group: "Lab" }), "Ann: group agents on."],
  ])("%j", (event, want) => {
    expect(text(event)).toBe(want);
  });
  it("gives the other key with the kind in words", () => {
    expect(org.orgEventText(ev("some_new_kind"))).toMatchObject({ key: "org.event.other", params: { kind: "some new kind", who: "Ann" } });
  });
});
