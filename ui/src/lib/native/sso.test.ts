import { describe, expect, it } from "vitest";
import {
  GOOGLE_ISSUER, issuerFor, issuerProvider, normalizeDomain, requireSsoProblem, sortDomains, ssoApi, ssoProviders,
} from "./sso";

describe("ssoApi", () => {
  const calls: unknown[][] = [];
  const api = ssoApi(async (...args) => {
    calls.push(args);
    return { ok: true };
  });
  it.each([
    ["get", ["o/1"], ["GET", "/v1/orgs/o%2F1/sso"]],
    ["save", ["o1", { issuer: "https://id.example", client_id: "c", required: true, client_secret: "s3" }],
      ["PUT", "/v1/orgs/o1/sso", { issuer: "https://id.example", client_id: "c", required: true, client_secret: "s3" }]],
    ["save", ["o1", { issuer: "https://id.example", client_id: "c", required: false, client_secret: "" }],
      ["PUT", "/v1/orgs/o1/sso", { issuer: "https://id.example", client_id: "c", required: false }]],
    ["save", ["o1", { issuer: "https://id.example", client_id: "c", required: false }],
      ["PUT", "/v1/orgs/o1/sso", { issuer: "https://id.example", client_id: "c", required: false }]],
    ["remove", ["o1"], ["DELETE", "/v1/orgs/o1/sso"]],
    ["addDomain", ["o1", "example.com"], ["POST", "/v1/orgs/o1/domains", { domain: "example.com" }]],
    ["verifyDomain", ["o1", "example.com"], ["POST", "/v1/orgs/o1/domains/example.com/verify"]],
    ["removeDomain", ["o1", "a/b"], ["DELETE", "/v1/orgs/o1/domains/a%2Fb"]],
  ] as [string, unknown[], unknown[]][])("%s(%j)", async (op, args, want) => {
    await (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[op](...args);
    expect(calls.at(-1)).toEqual(want);
  });
  it("offers the providers in order", () => {
    expect(ssoProviders).toEqual(["google", "microsoft", "oidc"]);
  });
});

describe("issuers", () => {
  it.each([
    [GOOGLE_ISSUER, { provider: "google", tenant: "", issuer: GOOGLE_ISSUER }],
    [`${GOOGLE_ISSUER}/`, { provider: "google", tenant: "", issuer: GOOGLE_ISSUER }],
    ["https://login.microsoftonline.com/contoso.onmicrosoft.com/v2.0",
      { provider: "microsoft", tenant: "contoso.onmicrosoft.com", issuer: "https://login.microsoftonline.com/contoso.onmicrosoft.com/v2.0" }],
    ["https://login.microsoftonline.com/abc/oauth2", { provider: "oidc", tenant: "", issuer: "https://login.microsoftonline.com/abc/oauth2" }],
    ["  https://id.example/realms/x  ", { provider: "oidc", tenant: "", issuer: "https://id.example/realms/x" }],
  ])("%s is %j", (issuer, want) => {
    expect(issuerProvider(issuer)).toEqual(want);
  });

  it.each([
    ["google", "", "", { issuer: GOOGLE_ISSUER }],
    ["microsoft", " 9188040d-6c67-4c5b-b112-36a304b66dad ", "", { issuer: "https://login.microsoftonline.com/9188040d-6c67-4c5b-b112-36a304b66dad/v2.0" }],
    ["microsoft", "contoso.com", "", { issuer: "https://login.microsoftonline.com/contoso.com/v2.0" }],
    ["microsoft", "Common", "", { problem: "sso.err.tenant" }],
    ["microsoft", "ORGANIZATIONS", "", { problem: "sso.err.tenant" }],
    ["microsoft", "consumers", "", { problem: "sso.err.tenant" }],
    ["microsoft", "", "", { problem: "sso.err.tenant" }],
    ["microsoft", "-abc", "", { problem: "sso.err.tenant" }],
    ["microsoft", "a/b", "", { problem: "sso.err.tenant" }],
    ["microsoft", "a".repeat(100), "", { issuer: `https://login.microsoftonline.com/${"a".repeat(100)}/v2.0` }],
    ["microsoft", "a".repeat(101), "", { problem: "sso.err.tenant" }],
    ["oidc", "", " https://id.example/realms/x/// ", { issuer: "https://id.example/realms/x" }],
    ["oidc", "", "http://id.example", { problem: "sso.err.issuer" }],
    ["oidc", "", "https://id.example/?tenant=1", { problem: "sso.err.issuer" }],
    ["oidc", "", "https://id.example/?", { problem: "sso.err.issuer" }],
    ["oidc", "", "https://id.example/#x", { problem: "sso.err.issuer" }],
    ["oidc", "", "https://user:pw@id.example", { problem: "sso.err.issuer" }],
    ["oidc", "", "https://user@id.example", { problem: "sso.err.issuer" }],
    ["oidc", "", "id.example", { problem: "sso.err.issuer" }],
    ["oidc", "", "", { problem: "sso.err.issuer" }],
  ])("%s %j %j", (provider, tenant, issuer, want) => {
    expect(issuerFor(provider, tenant, issuer)).toEqual(want);
  });
});

describe("normalizeDomain", () => {
  it.each([
    ["HTTPS://Mail.Example.COM./inbox?x=1", "mail.example.com"],
    ["  example.org  ", "example.org"],
    ["ada@Example.com", "example.com"],
    ["a@b@corp.example.net", "corp.example.net"],
    ["git+ssh://host.example.io/repo", "host.example.io"],
    ["example.com#top", "example.com"],
    ["localhost", null],
    ["192.168.1.10", null],
    ["example.123", null],
    ["exa_mple.com", null],
    ["-bad.example.com", null],
    ["bad-.example.com", null],
    ["a..example.com", null],
    ["", null],
    ["https://", null],
    [`${"a".repeat(63)}.com`, `${"a".repeat(63)}.com`],
    [`${"a".repeat(64)}.com`, null],
    // 253 characters at most, 63 per label.
    [`${"a".repeat(63)}.${"b".repeat(63)}.${"c".repeat(63)}.${"d".repeat(61)}`, `${"a".repeat(63)}.${"b".repeat(63)}.${"c".repeat(63)}.${"d".repeat(61)}`],
    [`${"a".repeat(63)}.${"b".repeat(63)}.${"c".repeat(63)}.${"d".repeat(62)}`, null],
  ])("%j → %j", (input, want) => {
    expect(normalizeDomain(input)).toBe(want);
  });
});

describe("domain lists", () => {
  it("sorts verified first, then by name", () => {
    const list = [
      { domain: "b.example", verified: false }, { domain: "z.example", verified: true },
      { domain: "a.example", verified: false }, { domain: "c.example", verified: true },
    ];
    expect(sortDomains(list).map((d) => d.domain)).toEqual(["c.example", "z.example", "a.example", "b.example"]);
  });
  it.each([
    [true, [], "sso.err.requireDomain"],
    [true, [{ domain: "a.example", verified: false }], "sso.err.requireDomain"],
    [true, [{ domain: "a.example", verified: true }], ""],
    [false, [], ""],
  ])("required %s with %j", (required, domains, want) => {
    expect(requireSsoProblem(required, domains)).toBe(want);
  });
});
