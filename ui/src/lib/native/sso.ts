// Single sign-on of an organisation: the account server's operations, the
// provider's issuer address, and domain names.

import type { OrgCall } from "./org";

export type SsoProvider = "google" | "microsoft" | "oidc";
export type SsoDomain = { domain: string; verified: boolean; verified_at?: string | null; record_name?: string; record_value?: string };
export type SsoSettings = { issuer: string; client_id: string; required: boolean; client_secret?: string | null };

export const ssoProviders: SsoProvider[] = ["google", "microsoft", "oidc"];

// The providers' published issuer addresses.
export const GOOGLE_ISSUER = "https://accounts.google.com";
const MICROSOFT_LOGIN = "https://login.microsoftonline.com";
const MICROSOFT_ISSUER = /^https:\/\/login\.microsoftonline\.com\/([^/?#\s]+)\/v2\.0\/?$/;

const TENANT = /^[A-Za-z0-9][A-Za-z0-9.-]{0,99}$/;
const SHARED_TENANTS = new Set(["common", "organizations", "consumers"]);

const seg = encodeURIComponent;

export function ssoApi(call: OrgCall) {
  return {
    get: (org: string) => call("GET", `/v1/orgs/${seg(org)}/sso`),
    // The secret goes only when a new one was typed.
    save: (org: string, settings: SsoSettings) => {
      const body: Record<string, unknown> = {
        issuer: settings.issuer,
        client_id: settings.client_id,
        required: settings.required,
      };
      if (typeof settings.client_secret === "string" && settings.client_secret !== "") body.client_secret = settings.client_secret;
      return call("PUT", `/v1/orgs/${seg(org)}/sso`, body);
    },
    remove: (org: string) => call("DELETE", `/v1/orgs/${seg(org)}/sso`),
    addDomain: (org: string, domain: string) => call("POST", `/v1/orgs/${seg(org)}/domains`, { domain }),
    verifyDomain: (org: string, domain: string) => call("POST", `/v1/orgs/${seg(org)}/domains/${seg(domain)}/verify`),
    removeDomain: (org: string, domain: string) => call("DELETE", `/v1/orgs/${seg(org)}/domains/${seg(domain)}`),
  };
}

const trimSlashes = (text: string) => text.replace(/\/+$/, "");

export function issuerProvider(issuer: unknown): { provider: SsoProvider; tenant: string; issuer: string } {
  const text = typeof issuer === "string" ? issuer.trim() : "";
  if (trimSlashes(text) === GOOGLE_ISSUER) return { provider: "google", tenant: "", issuer: GOOGLE_ISSUER };
  const ms = MICROSOFT_ISSUER.exec(text);
  if (ms) return { provider: "microsoft", tenant: ms[1], issuer: trimSlashes(text) };
  return { provider: "oidc", tenant: "", issuer: text };
}

// {issuer} for the provider's choice, or {problem} with a text key.
export function issuerFor(provider: string, tenant: unknown, issuer: unknown): { issuer: string } | { problem: string } {
  if (provider === "google") return { issuer: GOOGLE_ISSUER };
  if (provider === "microsoft") {
    const t = typeof tenant === "string" ? tenant.trim() : "";
    if (!TENANT.test(t) || SHARED_TENANTS.has(t.toLowerCase())) return { problem: "sso.err.tenant" };
    return { issuer: `${MICROSOFT_LOGIN}/${t}/v2.0` };
  }
  const text = trimSlashes(typeof issuer === "string" ? issuer.trim() : "");
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { problem: "sso.err.issuer" };
  }
  const clean =
    url.protocol === "https:" && url.hostname !== "" && !text.includes("?") && !text.includes("#") &&
    url.username === "" && url.password === "" && !/^https:\/\/[^/]*@/i.test(text);
  return clean ? { issuer: text } : { problem: "sso.err.issuer" };
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//;
const DOMAIN_MAX_CHARS = 253;
const LABEL_MAX_CHARS = 63;

// A bare, lower-case domain name from what the user typed, or null.
export function normalizeDomain(text: unknown): string | null {
  if (typeof text !== "string") return null;
  let d = text.trim().toLowerCase().replace(SCHEME, "");
  const cut = d.search(/[/?#]/);
  if (cut >= 0) d = d.slice(0, cut);
  const at = d.lastIndexOf("@");
  if (at >= 0) d = d.slice(at + 1);
  if (d.endsWith(".")) d = d.slice(0, -1);
  if (d === "" || d.length > DOMAIN_MAX_CHARS || !/^[a-z0-9.-]+$/.test(d)) return null;
  const labels = d.split(".");
  if (labels.length < 2) return null;
  for (const label of labels) {
    if (label === "" || label.length > LABEL_MAX_CHARS || label.startsWith("-") || label.endsWith("-")) return null;
  }
  if (/^[0-9]+$/.test(labels[labels.length - 1])) return null;
  return d;
}

export function sortDomains<D extends SsoDomain>(domains: D[]): D[] {
  return [...domains].sort(
    (a, b) => Number(b.verified === true) - Number(a.verified === true) || (a.domain < b.domain ? -1 : a.domain > b.domain ? 1 : 0),
  );
}

export function requireSsoProblem(required: boolean, domains: SsoDomain[]): string {
  return required && !domains.some((d) => d.verified === true) ? "sso.err.requireDomain" : "";
}
