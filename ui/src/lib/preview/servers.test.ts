import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isInviteCode } from "../native/org";
import { previewCommand, previewState, resetPreview } from "./index";
import { GROUP_LIMIT, OPEN_INVITE_LIMIT, ORG_LIMIT, orgServer } from "./orgServer";

const rejection = (p: Promise<unknown>) => p.then(() => "resolved", (e) => e);
const org = (method: string, path: string, body: unknown = null) => previewCommand("account_org_call", { method, path, body }) as Promise<any>;
const scripts = (method: string, path: string, body: unknown = null) =>
  previewCommand("account_scripts_call", { method, path, body }) as Promise<any>;
const ROLE_REFUSED = { status: 403, detail: "Your role in this organization does not allow this." };

// The signed-in preview user owns "o-studio", is a member of "o-club" and can join "o-open".
async function asPreviewUser(search = "?orgs") {
  resetPreview(search);
  if (!previewState().account.signed_in) await previewCommand("account_login", { email: "robin@example.net", password: "x" });
}

beforeEach(async () => {
  vi.useFakeTimers();
  await asPreviewUser();
});
afterEach(() => vi.useRealTimers());

describe("simulated organisation server", () => {
  it("starts with an owned, a joined and a joinable organisation", async () => {
    const { orgs } = await org("GET", "/v1/orgs");
    expect(orgs.map((o: any) => [o.name, o.role])).toEqual([["Preview Studio", "owner"], ["Weekend Club", "member"]]);
    const studio = await org("GET", "/v1/orgs/o-studio");
    expect(studio.invites.length).toBeGreaterThan(0);
    expect(studio.members.filter((m: any) => m.me)).toHaveLength(1);
    // A member does not see the invites.
    expect((await org("GET", "/v1/orgs/o-club")).invites).toBeUndefined();
    const openCode = orgServer(previewState()).orgs.find((o) => o.id === "o-open")!.invites[0].code;
    expect(isInviteCode(openCode)).toBe(true);
    expect(await org("GET", `/v1/org-invites/${openCode}`)).toMatchObject({ org: { id: "o-open" }, role: "member", member: false });
    expect((await org("GET", "/v1/orgs/o-studio/events")).events.length).toBeGreaterThan(0);
  });

  it.each([
    ["GET", "/v1/orgs/o-nowhere", { status: 404, detail: "This organization does not exist." }],
    ["GET", "/v1/orgs/o-open", { status: 404, detail: "This organization does not exist." }],
    ["GET", "/v1/nothing", { status: 404, detail: "Not found" }],
    ["GET", "/v1/orgs/o-studio/unknown", { status: 404, detail: "Not found" }],
    ["PATCH", "/v1/orgs/o-club", ROLE_REFUSED],
    ["DELETE", "/v1/orgs/o-club", ROLE_REFUSED],
    ["GET", "/v1/orgs/o-club/events", ROLE_REFUSED],
    ["POST", "/v1/orgs/o-club/invites", ROLE_REFUSED],
    ["POST", "/v1/orgs/o-club/groups", ROLE_REFUSED],
    ["GET", "/v1/org-invites/inv_nothing", { status: 404, detail: "This invite is not valid any more." }],
  ])("%s %s is refused", async (method, path, refusal) => {
    expect(await rejection(org(method, path, { name: "X", role: "member" }))).toEqual(refusal);
  });

  it("percent-decodes the path's segments", async () => {
    expect((await org("GET", "/v1/orgs/o%2Dstudio")).id).toBe("o-studio");
  });

  it.each([
    ["", { status: 422, detail: "Give a name of 1 to 80 characters." }],
    ["   ", { status: 422, detail: "Give a name of 1 to 80 characters." }],
    ["x".repeat(81), { status: 422, detail: "Give a name of 1 to 80 characters." }],
    ["  Two   words ", null],
  ])("creates an organisation named %j", async (name, refusal) => {
    const outcome = await rejection(org("POST", "/v1/orgs", { name }));
    if (refusal) return expect(outcome).toEqual(refusal);
    expect(outcome).toBe("resolved");
    const { orgs } = await org("GET", "/v1/orgs");
    const made = orgs.find((o: any) => o.name === "Two words");
    expect(made).toMatchObject({ role: "owner", members: 1 });
    expect((await org("GET", `/v1/orgs/${made.id}/events`)).events.map((e: any) => e.kind)).toEqual(["created"]);
  });

  it("refuses the twenty-first organisation, created or joined", async () => {
    for (let i = 3; i <= ORG_LIMIT; i++) await org("POST", "/v1/orgs", { name: `Org ${i}` });
    expect((await org("GET", "/v1/orgs")).orgs).toHaveLength(ORG_LIMIT);
    const full = { status: 409, detail: "You are in 20 organizations. Leave one first." };
    expect(await rejection(org("POST", "/v1/orgs", { name: "One more" }))).toEqual(full);
    const code = orgServer(previewState()).orgs.find((o) => o.id === "o-open")!.invites[0].code;
    expect(await rejection(org("POST", "/v1/org-invites/accept", { code }))).toEqual(full);
    // Leaving one makes room again.
    await org("DELETE", `/v1/orgs/o-club/members/u-preview`);
    expect(await org("POST", "/v1/org-invites/accept", { code })).toEqual({ org: { id: "o-open", name: "Open Lab" }, role: "member" });
  });

  it("joins through an invite once, using it up, and answers a member with the present role", async () => {
    const studioInvite = (await org("GET", "/v1/orgs/o-studio")).invites[0];
    expect(await org("POST", "/v1/org-invites/accept", { code: studioInvite.code })).toEqual({ org: { id: "o-studio", name: "Preview Studio" }, role: "owner" });
    const code = orgServer(previewState()).orgs.find((o) => o.id === "o-open")!.invites[0].code;
    await org("POST", "/v1/org-invites/accept", { code });
    expect(await rejection(org("GET", `/v1/org-invites/${code}`))).toEqual({ status: 404, detail: "This invite is not valid any more." });
    const events = orgServer(previewState()).orgs.find((o) => o.id === "o-open")!.events;
    expect(events[0]).toMatchObject({ kind: "member_joined", actor_name: "Robin Preview" });
  });

  it("refuses an invite after it expired", async () => {
    const code = orgServer(previewState()).orgs.find((o) => o.id === "o-open")!.invites[0].code;
    vi.setSystemTime(Date.now() + 7 * 86_400_000);
    expect(await rejection(org("POST", "/v1/org-invites/accept", { code }))).toEqual({ status: 404, detail: "This invite is not valid any more." });
  });

  it("makes invites with the invite rules and refuses the fifty-first open one", async () => {
    expect(await rejection(org("POST", "/v1/orgs/o-studio/invites", { role: "owner" }))).toEqual({ status: 422, detail: "The role of an invite is member or admin." });
    const invite = await org("POST", "/v1/orgs/o-studio/invites", { role: "admin" });
    expect(isInviteCode(invite.code)).toBe(true);
    expect(invite.url.endsWith(`#/org/join/${invite.code}`)).toBe(true);
    expect(Date.parse(invite.expires_at) - Date.now()).toBe(7 * 86_400_000);
    const open = (await org("GET", "/v1/orgs/o-studio")).invites.length;
    for (let i = open; i < OPEN_INVITE_LIMIT; i++) await org("POST", "/v1/orgs/o-studio/invites", { role: "member" });
    expect(await rejection(org("POST", "/v1/orgs/o-studio/invites", { role: "member" }))).toEqual({
      status: 409,
      detail: "This organization has 50 open invites. Cancel some first.",
    });
    await org("DELETE", `/v1/orgs/o-studio/invites/${invite.id}`);
    expect(await rejection(org("DELETE", `/v1/orgs/o-studio/invites/${invite.id}`))).toEqual({ status: 404, detail: "This invite does not exist." });
    await expect(org("POST", "/v1/orgs/o-studio/invites", { role: "member" })).resolves.toMatchObject({ role: "member" });
  });

  it("lets an admin invite members but not admins", async () => {
    const studio = orgServer(previewState()).orgs.find((o) => o.id === "o-studio")!;
    studio.members.find((m) => m.user_id === "u-preview")!.role = "admin";
    studio.members.find((m) => m.user_id === "u-alex")!.role = "owner";
    expect(await rejection(org("POST", "/v1/orgs/o-studio/invites", { role: "admin" }))).toEqual({ status: 403, detail: "Only an owner can invite an admin." });
    await expect(org("POST", "/v1/orgs/o-studio/invites", { role: "member" })).resolves.toMatchObject({ role: "member" });
  });

  it("refuses a second group named like the first in other capitals, on creation and on rename", async () => {
    const conflict = { status: 409, detail: 'A group with the name "dESIGN" exists.' };
    expect(await rejection(org("POST", "/v1/orgs/o-studio/groups", { name: "dESIGN" }))).toEqual(conflict);
    expect(await rejection(org("PATCH", "/v1/orgs/o-studio/groups/g-build", { name: "dESIGN" }))).toEqual(conflict);
    // A group may take its own name in other capitals.
    const renamed = await org("PATCH", "/v1/orgs/o-studio/groups/g-design", { name: "DESIGN" });
    expect(renamed.groups.map((g: any) => g.name)).toContain("DESIGN");
  });

  it("refuses the hundred-and-first group", async () => {
    for (let i = 2; i < GROUP_LIMIT; i++) await org("POST", "/v1/orgs/o-studio/groups", { name: `Group ${i}` });
    expect((await org("GET", "/v1/orgs/o-studio")).groups).toHaveLength(GROUP_LIMIT);
    expect(await rejection(org("POST", "/v1/orgs/o-studio/groups", { name: "Too many" }))).toEqual({ status: 409, detail: "This organization has 100 groups." });
  });

  it("switches agents on a group, recording only a change", async () => {
    await org("PATCH", "/v1/orgs/o-studio/groups/g-build", { allow_agents: true });
    await org("PATCH", "/v1/orgs/o-studio/groups/g-design", { allow_agents: true });
    const { events } = await org("GET", "/v1/orgs/o-studio/events?limit=1");
    expect(events[0]).toMatchObject({ kind: "group_agents", detail: { group: "Design", on: true } });
    expect(await rejection(org("PATCH", "/v1/orgs/o-studio/groups/g-none", { allow_agents: true }))).toEqual({ status: 404, detail: "This group does not exist." });
  });

  it("keeps the last owner and lets a co-owner go", async () => {
    const lastOwner = (await rejection(org("DELETE", "/v1/orgs/o-studio/members/u-preview"))) as any;
    expect(lastOwner.status).toBe(409);
    expect(lastOwner.detail).toMatch(/must have an owner/);
    expect(await rejection(org("PATCH", "/v1/orgs/o-studio/members/u-preview", { role: "member" }))).toMatchObject({ status: 409, detail: lastOwner.detail });
    expect(await rejection(org("PATCH", "/v1/orgs/o-studio/members/u-alex", { role: "boss" }))).toEqual({ status: 422, detail: "The role is owner, admin or member." });
    expect(await rejection(org("PATCH", "/v1/orgs/o-studio/members/u-nobody", { role: "member" }))).toEqual({ status: 404, detail: "This person is not a member." });
    await org("PATCH", "/v1/orgs/o-studio/members/u-alex", { role: "owner" });
    await expect(org("DELETE", "/v1/orgs/o-studio/members/u-preview")).resolves.toBeNull();
    expect((await org("GET", "/v1/orgs")).orgs.map((o: any) => o.id)).not.toContain("o-studio");
  });

  it("takes a removed member's access entries and devices out of every group", async () => {
    const after = await org("DELETE", "/v1/orgs/o-studio/members/u-kim");
    const build = after.groups.find((g: any) => g.id === "g-build");
    const design = after.groups.find((g: any) => g.id === "g-design");
    expect(build.devices).toEqual([]);
    expect(design.access).toEqual([]);
    expect((await org("GET", "/v1/orgs/o-studio/events?limit=1")).events[0]).toMatchObject({ kind: "member_removed", detail: { member: "Kim Team" } });
  });

  it("lets a member leave but not remove others", async () => {
    expect(await rejection(org("DELETE", "/v1/orgs/o-club/members/u-lee"))).toEqual(ROLE_REFUSED);
    await org("DELETE", "/v1/orgs/o-club/members/u-preview");
    expect(await rejection(org("GET", "/v1/orgs/o-club"))).toEqual({ status: 404, detail: "This organization does not exist." });
  });

  it.each([
    ["", 50],
    ["?limit=0", 50],
    ["?limit=x", 50],
    ["?limit=-4", 1],
    ["?limit=500", 200],
    ["?limit=3", 3],
  ])("clamps the events limit %j to %i", async (query, limit) => {
    for (let i = 0; i < 240; i++) await org("PATCH", "/v1/orgs/o-studio", { name: `Name ${i}` });
    const { events, next } = await org("GET", `/v1/orgs/o-studio/events${query}`);
    expect(events).toHaveLength(limit);
    expect(next).toBe(events[events.length - 1].id);
  });

  it("pages the events with before and ends with a null next", async () => {
    const all = (await org("GET", "/v1/orgs/o-studio/events?limit=200")).events;
    const seen: string[] = [];
    let before: string | null = null;
    for (let guard = 0; guard < 20; guard++) {
      const page: any = await org("GET", `/v1/orgs/o-studio/events?limit=4${before ? `&before=${before}` : ""}`);
      seen.push(...page.events.map((e: any) => e.id));
      before = page.next;
      if (before === null) break;
    }
    expect(seen).toEqual(all.map((e: any) => e.id));
    // A page that ends exactly at the last event has nothing after it.
    const exact = await org("GET", `/v1/orgs/o-studio/events?limit=${all.length}`);
    expect(exact.next).toBeNull();
  });

  it("renames, recording only a change", async () => {
    const before = (await org("GET", "/v1/orgs/o-studio/events")).events.length;
    await org("PATCH", "/v1/orgs/o-studio", { name: "Preview Studio" });
    await org("PATCH", "/v1/orgs/o-studio", { name: "Studio Two" });
    const { events } = await org("GET", "/v1/orgs/o-studio/events");
    expect(events).toHaveLength(before + 1);
    expect(events[0]).toMatchObject({ kind: "renamed", detail: { from: "Preview Studio", to: "Studio Two" } });
  });

  it("shares only the caller's own device, once, and unshares it", async () => {
    expect(await rejection(org("PUT", "/v1/orgs/o-studio/groups/g-build/devices/od-mac"))).toEqual({
      status: 404,
      detail: "Unknown device. Only the owner of a device can share it.",
    });
    await org("PUT", "/v1/orgs/o-studio/groups/g-build/devices/d-board");
    const shared = await org("PUT", "/v1/orgs/o-studio/groups/g-build/devices/d-board");
    const build = shared.groups.find((g: any) => g.id === "g-build");
    expect(build.devices.filter((d: any) => d.id === "d-board")).toEqual([expect.objectContaining({ mine: true, owner_name: "Robin Preview" })]);
    await org("DELETE", "/v1/orgs/o-studio/groups/g-build/devices/d-board");
    expect(await rejection(org("DELETE", "/v1/orgs/o-studio/groups/g-build/devices/d-board"))).toEqual({ status: 404, detail: "This device is not in the group." });
  });

  it("sets and removes access entries with their checks", async () => {
    const path = "/v1/orgs/o-studio/groups/g-build/access";
    expect(await rejection(org("PUT", `${path}/u-nobody`, { level: "view" }))).toEqual({ status: 404, detail: "Unknown member." });
    expect(await rejection(org("PUT", `${path}/u-alex`, { level: "admin" }))).toEqual({ status: 422, detail: "The level is view, control or full." });
    const set = await org("PUT", `${path}/u-kim`, { level: "full" });
    expect(set.groups.find((g: any) => g.id === "g-build").access).toEqual([{ user_id: "u-kim", level: "full", name: "Kim Team" }]);
    const count = (await org("GET", "/v1/orgs/o-studio/events?limit=200")).events.length;
    await org("DELETE", `${path}/u-kim`);
    await org("DELETE", `${path}/u-kim`);
    const { events } = await org("GET", "/v1/orgs/o-studio/events?limit=200");
    expect(events).toHaveLength(count + 1);
    expect(events[0].kind).toBe("access_removed");
  });

  it("lists the devices shared with the caller at the best level, sorted by name, without the caller's own", async () => {
    await org("PUT", "/v1/orgs/o-studio/groups/g-build/devices/d-board");
    const { devices } = await org("GET", "/v1/orgs/devices");
    expect(devices.map((d: any) => [d.name, d.level, d.agent])).toEqual([
      ["Build server", "full", true],
      ["Club gaming PC", "full", true],
      ["Design studio Mac", "full", false],
    ]);
    expect(await previewCommand("account_shared_devices")).toEqual(devices);
  });

  it("gives a member only the levels of its access entries", async () => {
    const club = orgServer(previewState()).orgs.find((o) => o.id === "o-club")!;
    club.groups[0].access = [{ user_id: "u-preview", level: "view" }];
    const { devices } = await org("GET", "/v1/orgs/devices");
    expect(devices.find((d: any) => d.name === "Club gaming PC")).toMatchObject({ level: "view", agent: false });
  });
});

describe("simulated single sign-on", () => {
  const sso = "/v1/orgs/o-studio/sso";
  const domains = "/v1/orgs/o-studio/domains";
  const good = { issuer: "https://idp.example.org", client_id: "client", client_secret: "secret", required: false };

  it.each([
    [{ ...good, issuer: "http://idp.example.org" }, { status: 422, detail: "The issuer is not an OpenID Connect provider that Kestrune can use." }],
    [{ ...good, issuer: "https://login.microsoftonline.com/common/v2.0" }, { status: 422, detail: "The issuer is not an OpenID Connect provider that Kestrune can use." }],
    [{ ...good, issuer: "https://login.microsoftonline.com/organizations/v2.0" }, { status: 422, detail: "The issuer is not an OpenID Connect provider that Kestrune can use." }],
    [{ ...good, client_id: " " }, { status: 422, detail: "Give the client ID." }],
    [{ ...good, client_secret: "" }, { status: 422, detail: "Give the client secret." }],
    [{ ...good, required: true }, { status: 422, detail: "Verify a domain before you require SSO." }],
    [good, null],
  ])("PUT sso %j", async (body, refusal) => {
    const outcome = await rejection(org("PUT", sso, body));
    expect(outcome).toEqual(refusal ?? "resolved");
  });

  it("keeps a stored secret, shows only that it is set, and requires with a verified domain", async () => {
    await org("PUT", sso, good);
    const again = await org("PUT", sso, { ...good, client_secret: "" });
    expect(again).toMatchObject({ secret_set: true, redirect_uri: expect.stringMatching(/^https:/) });
    expect(JSON.stringify(await org("GET", sso))).not.toContain("secret\"");
    const added = await org("POST", domains, { domain: "https://Corp.Example.COM/path" });
    expect(added).toMatchObject({ domain: "corp.example.com", verified: false, record_name: "_kestrune.corp.example.com" });
    expect(added.record_value).toMatch(/^kestrune-verify=[0-9a-f]{24}$/);
    expect(await org("POST", domains, { domain: "corp.example.com" })).toEqual(added);
    await org("POST", `${domains}/corp.example.com/verify`);
    expect((await org("PUT", sso, { ...good, required: true })).required).toBe(true);
    await org("DELETE", `${domains}/corp.example.com`);
    expect((await org("GET", sso)).required).toBe(false);
  });

  it.each([
    ["not a domain", { status: 422, detail: "This is not a domain name." }],
    ["taken.example", { status: 409, detail: "A different organization verified this domain." }],
  ])("refuses the domain %j", async (domain, refusal) => {
    expect(await rejection(org("POST", domains, { domain }))).toEqual(refusal);
  });

  it("refuses the twenty-first domain", async () => {
    for (let i = 0; i < 20; i++) await org("POST", domains, { domain: `d${i}.example.com` });
    expect(await rejection(org("POST", domains, { domain: "d20.example.com" }))).toEqual({ status: 422, detail: "An organization can have 20 domains." });
  });

  it("leaves a fail domain unverified with its record name in the text", async () => {
    await org("POST", domains, { domain: "fail.example.com" });
    expect(await rejection(org("POST", `${domains}/fail.example.com/verify`))).toEqual({
      status: 422,
      detail: "The TXT record _kestrune.fail.example.com is not there yet. A change of the DNS can take some minutes.",
    });
    expect(await rejection(org("POST", `${domains}/other.example.com/verify`))).toEqual({ status: 404, detail: "This organization does not have this domain." });
  });

  it("lets an admin read but not change, and refuses a member", async () => {
    const studio = orgServer(previewState()).orgs.find((o) => o.id === "o-studio")!;
    studio.members.find((m) => m.user_id === "u-preview")!.role = "admin";
    studio.members.find((m) => m.user_id === "u-alex")!.role = "owner";
    await expect(org("GET", sso)).resolves.toMatchObject({ secret_set: false });
    expect(await rejection(org("PUT", sso, good))).toEqual({ status: 403, detail: "Only an owner of the organization can change SSO." });
    expect(await rejection(org("GET", "/v1/orgs/o-club/sso"))).toEqual(ROLE_REFUSED);
  });
});

describe("simulated scripts server", () => {
  beforeEach(() => asPreviewUser(""));

  it.each([
    ["POST", "/v1/scripts", { name: " ", body: "ls" }, { status: 422, detail: "Give the script a name." }],
    ["POST", "/v1/scripts", { name: "A", body: "  \n" }, { status: 422, detail: "The script is empty." }],
    ["POST", "/v1/scripts/runs", { body: " ", devices: ["d-office"] }, { status: 422, detail: "The script is empty." }],
    ["POST", "/v1/scripts/runs", { body: "ls", devices: [] }, { status: 422, detail: "Select at least one device." }],
    ["POST", "/v1/scripts/runs", { body: "ls", devices: ["d-office", "od-mac"] }, { status: 422, detail: "A selected device is not a device of this account." }],
    ["GET", "/v1/scripts/runs/run-x", null, { status: 404, detail: "Unknown run." }],
    ["PATCH", "/v1/scripts/sc-x", { name: "A" }, { status: 404, detail: "Unknown script." }],
    ["GET", "/v1/other", null, { status: 404, detail: "Not found." }],
  ])("%s %s %j is refused", async (method, path, body, refusal) => {
    expect(await rejection(scripts(method, path, body))).toEqual(refusal);
  });

  it("keeps scripts sorted by name and edits one", async () => {
    const { script } = await scripts("POST", "/v1/scripts", { name: "Apt update", body: "apt update" });
    expect((await scripts("GET", "/v1/scripts")).scripts.map((s: any) => s.name)).toEqual(["Apt update", "Disk space", "Uptime"]);
    expect(await rejection(scripts("PATCH", `/v1/scripts/${script.id}`, { name: "  " }))).toEqual({ status: 422, detail: "Give the script a name." });
    await scripts("PATCH", `/v1/scripts/${script.id}`, { name: "Zz", body: "ls" });
    await scripts("DELETE", "/v1/scripts/sc-1");
    expect((await scripts("GET", "/v1/scripts")).scripts.map((s: any) => [s.name, s.body])).toEqual([["Uptime", "uptime"], ["Zz", "ls"]]);
  });

  it.each([
    ["df -h", "done", 0, /Filesystem|Free/],
    ["echo hi\nuptime", "done", 0, /Office PC\necho hi/],
    ["do something that will fail", "failed", 1, /^$/],
  ])("runs %j: offline and refused devices finish at once, the others 1.5 s later", async (body, state, exit, out) => {
    previewState().devices.find((d) => d.id === "d-board")!.allow_shell = true;
    const { run } = await scripts("POST", "/v1/scripts/runs", { name: "t", body, devices: ["d-office", "d-board", "d-self"] });
    expect(run.timeout_seconds).toBe(60);
    expect(run.results.map((r: any) => r.state)).toEqual(["running", "offline", "refused"]);
    expect(run.results[1].error).toBe("The device is offline.");
    expect(run.results[2].error).toMatch(/^Commands are off on this device\. Turn on "Allow AI agents to run commands"/);
    await vi.advanceTimersByTimeAsync(1_499);
    expect((await scripts("GET", `/v1/scripts/runs/${run.id}`)).run.results[0].state).toBe("running");
    await vi.advanceTimersByTimeAsync(1);
    const done = (await scripts("GET", `/v1/scripts/runs/${run.id}`)).run.results[0];
    expect(done).toMatchObject({ state, exit_code: exit });
    expect(done.stdout).toMatch(out);
    if (state === "failed") expect(done.stderr).toBe("command failed");
  });

  it("lists the 20 newest runs with a 200-character preview and counts", async () => {
    for (let i = 0; i < 22; i++) await scripts("POST", "/v1/scripts/runs", { body: `${i} ${"x".repeat(300)}`, devices: ["d-board"], timeout_seconds: 30 });
    const { runs } = await scripts("GET", "/v1/scripts/runs");
    expect(runs).toHaveLength(20);
    expect(runs[0].preview.startsWith("21 ")).toBe(true);
    expect(runs[0].preview).toHaveLength(200);
    // The board has commands off: refused before its offline state counts.
    expect(runs[0].counts).toMatchObject({ refused: 1, offline: 0, running: 0 });
    expect(runs[0].timeout_seconds).toBe(30);
  });
});
