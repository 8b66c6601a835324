// Single sign-on records of the simulated organisations.

import { normalizeDomain } from "../native/sso";
import * as fx from "./fixtures";
import type { Org } from "./orgServer";
import { fail, type PreviewState } from "./state";

export const DOMAIN_LIMIT = 20;
const SHARED_ISSUERS = /^https:\/\/login\.microsoftonline\.com\/(common|organizations)(\/|$)/i;

export type SsoDomainRecord = { domain: string; verified: boolean; verified_at: string | null; record_name: string; record_value: string };
export type SsoRecord = { issuer: string; client_id: string; client_secret: string | null; required: boolean; domains: SsoDomainRecord[] };

function hex24(): string {
  let out = "";
  for (let i = 0; i < 24; i++) out += Math.floor(Math.random() * 16).toString(16);
  return out;
}

function recordOf(s: PreviewState, org: Org): SsoRecord {
  let rec = s.ssoRecords.get(org.id) as SsoRecord | undefined;
  if (!rec) {
    rec = { issuer: "", client_id: "", client_secret: null, required: false, domains: [] };
    s.ssoRecords.set(org.id, rec);
  }
  return rec;
}

function view(rec: SsoRecord) {
  return {
    issuer: rec.issuer,
    client_id: rec.client_id,
    secret_set: rec.client_secret !== null && rec.client_secret !== "",
    required: rec.required,
    redirect_uri: `${fx.PREVIEW_SERVER}/v1/sso/callback`,
    domains: rec.domains.map((d) => ({ ...d })),
  };
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");

// `rest` starts at "sso" or "domains".
export function ssoCall(s: PreviewState, org: Org, role: string, method: string, rest: string[], body: Record<string, any>): unknown {
  if (role !== "owner" && role !== "admin") fail(403, "Your role in this organization does not allow this.");
  const rec = recordOf(s, org);
  const change = () => {
    if (role !== "owner") fail(403, "Only an owner of the organization can change SSO.");
  };
  if (rest[0] === "sso" && rest.length === 1) {
    if (method === "GET") return view(rec);
    if (method === "PUT") {
      change();
      const issuer = text(body.issuer);
      if (!/^https:\/\/[^/\s]+/i.test(issuer) || SHARED_ISSUERS.test(issuer)) fail(422, "The issuer is not an OpenID Connect provider that Kestrune can use.");
      const clientId = text(body.client_id);
      if (clientId === "") fail(422, "Give the client ID.");
      const secret = text(body.client_secret);
      if (secret === "" && !rec.client_secret) fail(422, "Give the client secret.");
      const required = body.required === true;
      if (required && !rec.domains.some((d) => d.verified)) fail(422, "Verify a domain before you require SSO.");
      rec.issuer = issuer;
      rec.client_id = clientId;
      if (secret !== "") rec.client_secret = secret;
      rec.required = required;
      return view(rec);
    }
    if (method === "DELETE") {
      change();
      s.ssoRecords.delete(org.id);
      return null;
    }
  }
  if (rest[0] === "domains") {
    if (rest.length === 1 && method === "POST") {
      change();
      const domain = normalizeDomain(body.domain);
      if (domain === null) fail(422, "This is not a domain name.");
      if (domain === fx.TAKEN_DOMAIN) fail(409, "A different organization verified this domain.");
      const existing = rec.domains.find((d) => d.domain === domain);
      if (existing) return { ...existing };
      if (rec.domains.length >= DOMAIN_LIMIT) fail(422, `An organization can have ${DOMAIN_LIMIT} domains.`);
      const entry = { domain, verified: false, verified_at: null, record_name: `_kestrune.${domain}`, record_value: `kestrune-verify=${hex24()}` };
      rec.domains.push(entry);
      return { ...entry };
    }
    const entry = rest.length >= 2 ? rec.domains.find((d) => d.domain === rest[1].toLowerCase()) : undefined;
    if (rest.length === 3 && rest[2] === "verify" && method === "POST") {
      change();
      if (!entry) fail(404, "This organization does not have this domain.");
      if (entry.domain.includes("fail")) {
        fail(422, `The TXT record ${entry.record_name} is not there yet. A change of the DNS can take some minutes.`);
      }
      entry.verified = true;
      entry.verified_at = new Date(s.now()).toISOString();
      return { ...entry };
    }
    if (rest.length === 2 && method === "DELETE") {
      change();
      if (!entry) fail(404, "This organization does not have this domain.");
      rec.domains = rec.domains.filter((d) => d !== entry);
      if (!rec.domains.some((d) => d.verified)) rec.required = false;
      return null;
    }
  }
  return fail(404, "Not found");
}
