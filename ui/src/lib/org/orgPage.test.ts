// The organisations controllers over a fake organisation call: late answers
// for another organisation, refused role changes, the typed-name
// confirmation, the armed domain removal and the secret that is only sent
// when typed.

import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { createOrgPage } from "./orgPage";
import { createSsoSection } from "./ssoSection";

type Pending = { method: string; path: string; body: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void };

// Every call waits until the test answers it.
function fakeCall() {
  const pending: Pending[] = [];
  const sent: { method: string; path: string; body: unknown }[] = [];
  const call = (method: string, path: string, body?: unknown) =>
    new Promise<any>((resolve, reject) => {
      sent.push({ method, path, body });
      pending.push({ method, path, body, resolve, reject });
    });
  const take = (method: string, path: string) => {
    const at = pending.findIndex((p) => p.method === method && p.path === path);
    if (at < 0) throw new Error(`no pending ${method} ${path}; pending: ${pending.map((p) => `${p.method} ${p.path}`).join(", ")}`);
    return pending.splice(at, 1)[0];
  };
  return { call, pending, sent, take };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

const MEMBERS = [
  { user_id: "u-me", name: "Ann", email: "ann@bar.test", role: "owner", me: true },
  { user_id: "u-bob", name: "Bob", email: "bob@bar.test", role: "member" },
];
const org = (id: string, name: string, members = MEMBERS) => ({ id, name, role: "owner", members, groups: [], invites: [] });

function page() {
  const f = fakeCall();
  const p = createOrgPage({ call: f.call, devices: async () => [], copy: async () => true });
  return { f, p };
}

describe("the organisations page", () => {
  test("an answer for an organisation no longer shown is dropped, and a later read wins", async () => {
    const { f, p } = page();
    p.open("o-1");
    const first = f.take("GET", "/v1/orgs/o-1");
    p.open("o-2");
    first.resolve(org("o-1", "One"));
    await flush();
    expect(p.get().detail).toBeNull();
    f.take("GET", "/v1/orgs/o-2").resolve(org("o-2", "Two"));
    await flush();
    expect(p.get().detail?.name).toBe("Two");

    // Two reads of the same organisation: the older answer coming last is dropped.
    void p.refresh();
    void p.refresh();
    const reads = f.pending.filter((x) => x.path === "/v1/orgs/o-2");
    expect(reads).toHaveLength(2);
    reads[1].resolve(org("o-2", "Two, renamed"));
    await flush();
    reads[0].resolve(org("o-2", "Two, stale"));
    await flush();
    expect(p.get().detail?.name).toBe("Two, renamed");
  });

  test.each([
    ["refused here: the only owner", "u-me", "admin", null, translate("org.err.lastOwner")],
    ["refused by the server", "u-bob", "admin", { status: 403, detail: "Your role in this organization does not allow this." }, "Your role in this organization does not allow this."],
  ])("a role change %s shows the old role again with the error", async (_name, user, role, serverError, shown) => {
    const { f, p } = page();
    p.open("o-1");
    f.take("GET", "/v1/orgs/o-1").resolve(org("o-1", "One"));
    await flush();
    const member = MEMBERS.find((m) => m.user_id === user)!;
    const done = p.changeRole(member, role);
    if (serverError) {
      expect(p.get().roleShown[user]).toBe(role);
      f.take("PATCH", `/v1/orgs/o-1/members/${user}`).reject(serverError);
    }
    await done;
    expect(p.get().roleShown[user]).toBe(member.role);
    expect(p.get().memberErrors[user]).toBe(shown);
    if (!serverError) expect(f.sent.filter((x) => x.method === "PATCH")).toEqual([]);
  });

  test("a confirmation with a name to type runs only once the trimmed text is the name, and keeps its error", async () => {
    const { f, p } = page();
    p.open("o-1");
    f.take("GET", "/v1/orgs/o-1").resolve(org("o-1", "Bar Lab"));
    await flush();
    p.askDelete();
    for (const typed of ["", "Bar", "bar lab", "Bar  Lab"]) {
      p.confirmTyped(typed);
      await p.confirmRun();
      expect(f.sent.some((x) => x.method === "DELETE")).toBe(false);
    }
    p.confirmTyped("  Bar Lab ");
    const run = p.confirmRun();
    // Running: it cannot be closed.
    p.confirmClose();
    expect(p.get().confirm?.running).toBe(true);
    f.take("DELETE", "/v1/orgs/o-1").reject({ status: 500, detail: "The server broke." });
    await run;
    expect(p.get().confirm?.error).toBe("The server broke.");
    expect(p.get().confirm?.running).toBe(false);

    const again = p.confirmRun();
    f.take("DELETE", "/v1/orgs/o-1").resolve(null);
    await flush();
    f.take("GET", "/v1/orgs").resolve({ orgs: [] });
    await again;
    expect(p.get().confirm).toBeNull();
    expect(p.get().shown).toBeNull();
  });

  test("activity comes 20 at a time by its cursor, and cancelling the invite just made hides its link", async () => {
    const { f, p } = page();
    p.open("o-1");
    f.take("GET", "/v1/orgs/o-1").resolve(org("o-1", "One"));
    await flush();
    void p.loadEvents();
    f.take("GET", "/v1/orgs/o-1/events?limit=20").resolve({ events: [{ id: "e2", kind: "created" }], next: "e2" });
    await flush();
    void p.moreEvents();
    f.take("GET", "/v1/orgs/o-1/events?limit=20&before=e2").resolve({ events: [{ id: "e1", kind: "renamed" }], next: null });
    await flush();
    expect(p.get().events.map((e) => e.id)).toEqual(["e2", "e1"]);
    expect(p.get().eventsNext).toBeNull();

    void p.invite("member");
    f.take("POST", "/v1/orgs/o-1/invites").resolve({ id: "i-9", code: "kri_x", url: "https://acc.test/#/org/join/kri_x", role: "member" });
    await flush();
    f.take("GET", "/v1/orgs/o-1").resolve(org("o-1", "One"));
    await flush();
    expect(p.get().newInvite?.id).toBe("i-9");
    p.askCancelInvite({ id: "i-9", code: "kri_x", role: "member" });
    expect(p.get().confirm?.cancel).toBe(translate("org.invites.keep"));
    const run = p.confirmRun();
    f.take("DELETE", "/v1/orgs/o-1/invites/i-9").resolve(null);
    await flush();
    f.take("GET", "/v1/orgs/o-1").resolve(org("o-1", "One"));
    await run;
    expect(p.get().newInvite).toBeNull();
    expect(p.get().confirm).toBeNull();
  });

  test("joining takes a whole link or the bare code and nothing else", async () => {
    const { f, p } = page();
    const code = "inv_" + "A".repeat(43);
    for (const [text, ok] of [
      [`https://acc.test/#/org/join/${code}`, true],
      [`  ${code} `, true],
      ["https://acc.test/#/org/join/inv_short", false],
      ["hello", false],
    ] as const) {
      p.joinText(text);
      void p.readJoin();
      if (ok) {
        f.take("GET", `/v1/org-invites/${code}`).reject({ status: 404, detail: "This invite is not valid any more." });
        await flush();
        expect(p.get().join.error).toBe(translate("org.join.gone"));
      } else {
        expect(p.get().join.error).toBe(translate("org.join.badLink"));
      }
    }
  });
});

describe("the single sign-on section", () => {
  async function section(answer: unknown) {
    const f = fakeCall();
    const sso = createSsoSection(f.call, "o-1", true);
    const loading = sso.load();
    f.take("GET", "/v1/orgs/o-1/sso").resolve(answer);
    await loading;
    return { f, sso };
  }
  const DOMAINS = [
    { domain: "a.test", verified: false, record_name: "_kestrune.a.test", record_value: "kestrune-verify=1" },
    { domain: "b.test", verified: false, record_name: "_kestrune.b.test", record_value: "kestrune-verify=2" },
  ];

  test("a remove click on one domain and then on another arms the second", async () => {
    const { f, sso } = await section({ sso: null, redirect_uri: "https://acc.test/v1/auth/sso/callback", domains: DOMAINS });
    await sso.removeDomain("a.test");
    expect(sso.get().removeDomainArmed).toBe("a.test");
    await sso.removeDomain("b.test");
    expect(sso.get().removeDomainArmed).toBe("b.test");
    expect(f.sent.filter((x) => x.method === "DELETE")).toEqual([]);
    const removing = sso.removeDomain("b.test");
    f.take("DELETE", "/v1/orgs/o-1/domains/b.test").resolve(null);
    await flush();
    f.take("GET", "/v1/orgs/o-1/sso").resolve({ sso: null, domains: DOMAINS.slice(0, 1) });
    await removing;
    expect(sso.get().domains.map((d) => d.domain)).toEqual(["a.test"]);
  });

  test("saving without a typed secret sends none; with none stored it is refused", async () => {
    const stored = { sso: { issuer: "https://accounts.google.com", client_id: "c", secret_set: true, required: false }, domains: [] };
    const { f, sso } = await section(stored);
    const saving = sso.save();
    const put = f.take("PUT", "/v1/orgs/o-1/sso");
    expect(put.body).toEqual({ issuer: "https://accounts.google.com", client_id: "c", required: false });
    put.resolve(stored);
    await saving;
    expect(sso.get().note).toBe(translate("sso.saved"));

    const bare = await section({ sso: null, domains: [] });
    bare.sso.edit({ clientId: "c" });
    await bare.sso.save();
    expect(bare.sso.get().error).toBe(translate("sso.err.secret"));
    bare.sso.edit({ secret: "s", required: true });
    await bare.sso.save();
    expect(bare.sso.get().error).toBe(translate("sso.err.requireDomain"));
    expect(bare.f.sent.filter((x) => x.method === "PUT")).toEqual([]);
  });
});
