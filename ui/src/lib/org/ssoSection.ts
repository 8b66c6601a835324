// The single sign-on section of one organisation: its settings form, the
// removal armed by a first click, and the domains with their proof records,
// one domain action at a time.

import { writable, type Readable } from "svelte/store";
import { issuerFor, issuerProvider, normalizeDomain, requireSsoProblem, sortDomains, ssoApi, type SsoDomain, type SsoProvider } from "../native/sso";
import type { OrgCall } from "../native/org";
import { translate } from "../texts";

export const SSO_COPIED_MS = 1500;

export type SsoRecord = { issuer: string; client_id: string; secret_set: boolean; required: boolean };
export type SsoForm = { provider: SsoProvider; tenant: string; issuer: string; clientId: string; secret: string; required: boolean };

export type SsoState = {
  loading: boolean;
  loadError: string;
  sso: SsoRecord | null;
  redirectUri: string;
  domains: SsoDomain[];
  form: SsoForm;
  saving: boolean;
  error: string;
  note: string;
  removeArmed: boolean;
  domainText: string;
  domainBusy: string | null;
  verifying: string | null;
  domainError: string;
  domainNote: string;
  removeDomainArmed: string | null;
  copied: string | null;
};

export const ssoStateOf = (s: Pick<SsoState, "sso">) => (!s.sso ? "off" : s.sso.required ? "required" : "on");
export const verifiedCount = (domains: SsoDomain[]) => domains.filter((d) => d.verified === true).length;
// The warning shows at once while "required" is checked without a verified domain.
export const requireWarning = (s: Pick<SsoState, "form" | "domains">) => requireSsoProblem(s.form.required, s.domains);

function formOf(sso: SsoRecord | null): SsoForm {
  if (!sso) return { provider: "google", tenant: "", issuer: "", clientId: "", secret: "", required: false };
  const p = issuerProvider(sso.issuer);
  return { provider: p.provider, tenant: p.tenant, issuer: p.provider === "oidc" ? p.issuer : "", clientId: sso.client_id ?? "", secret: "", required: sso.required === true };
}

// The error's message, else its detail, else its text.
export function ssoErrorText(err: unknown): string {
  if (err && typeof err === "object") {
    const e = err as { message?: unknown; detail?: unknown };
    if (typeof e.message === "string" && e.message) return e.message;
    if (typeof e.detail === "string" && e.detail) return e.detail;
  }
  return String(err);
}

function asSso(value: unknown): SsoRecord | null {
  const v = value as Partial<SsoRecord> | null;
  if (!v || typeof v !== "object" || typeof v.issuer !== "string") return null;
  return { issuer: v.issuer, client_id: typeof v.client_id === "string" ? v.client_id : "", secret_set: v.secret_set === true, required: v.required === true };
}

export function createSsoSection(call: OrgCall, org: string, canChange: boolean) {
  const api = ssoApi(call);
  const state = writable<SsoState>({
    loading: true, loadError: "", sso: null, redirectUri: "", domains: [], form: formOf(null),
    saving: false, error: "", note: "", removeArmed: false,
    domainText: "", domainBusy: null, verifying: null, domainError: "", domainNote: "", removeDomainArmed: null, copied: null,
  });
  let s!: SsoState;
  state.subscribe((v) => (s = v));
  const set = (patch: Partial<SsoState>) => state.update((v) => ({ ...v, ...patch }));
  let alive = true;
  let loadSeq = 0;
  let copiedTimer: ReturnType<typeof setTimeout> | null = null;

  // Refills the form unless `keepForm`, so a domain change keeps what is being typed.
  async function load(keepForm = false): Promise<void> {
    const mine = ++loadSeq;
    set({ loadError: "" });
    try {
      const answer = (await api.get(org)) as { sso?: unknown; redirect_uri?: unknown; domains?: unknown } | null;
      if (!alive || mine !== loadSeq) return;
      const sso = asSso(answer?.sso);
      set({
        loading: false,
        sso,
        redirectUri: typeof answer?.redirect_uri === "string" ? answer.redirect_uri : "",
        domains: sortDomains(Array.isArray(answer?.domains) ? (answer!.domains as SsoDomain[]) : []),
        ...(keepForm ? {} : { form: formOf(sso) }),
      });
    } catch (err) {
      if (alive && mine === loadSeq) set({ loading: false, loadError: ssoErrorText(err) });
    }
  }

  async function domainAction(domain: string, run: () => Promise<unknown>, note: string, verifying = false): Promise<boolean> {
    if (!canChange || s.domainBusy !== null) return false;
    set({ domainBusy: domain, verifying: verifying ? domain : null, domainError: "", domainNote: "", removeDomainArmed: null });
    try {
      await run();
      if (!alive) return false;
      await load(true);
      set({ domainBusy: null, verifying: null, domainNote: note });
      return true;
    } catch (err) {
      if (alive) set({ domainBusy: null, verifying: null, domainError: ssoErrorText(err) });
      return false;
    }
  }

  return {
    state: state as Readable<SsoState>,
    get: () => s,
    load: () => load(false),
    stop(): void {
      alive = false;
      if (copiedTimer !== null) clearTimeout(copiedTimer);
    },
    edit(patch: Partial<SsoForm>): void {
      if (canChange) set({ form: { ...s.form, ...patch }, removeArmed: false });
    },

    async save(): Promise<void> {
      if (!canChange || s.saving) return;
      set({ error: "", note: "", removeArmed: false });
      const f = s.form;
      const built = issuerFor(f.provider, f.tenant, f.issuer);
      if ("problem" in built) return void set({ error: translate(built.problem) });
      const clientId = f.clientId.trim();
      if (clientId === "") return void set({ error: translate("sso.err.clientId") });
      if (f.secret === "" && !s.sso?.secret_set) return void set({ error: translate("sso.err.secret") });
      const problem = requireSsoProblem(f.required, s.domains);
      if (problem) return void set({ error: translate(problem) });
      set({ saving: true });
      try {
        const answer = (await api.save(org, { issuer: built.issuer, client_id: clientId, required: f.required, client_secret: f.secret || undefined })) as {
          sso?: unknown;
          redirect_uri?: unknown;
        } | null;
        if (!alive) return;
        const sso = asSso(answer?.sso);
        set({
          saving: false,
          sso,
          form: formOf(sso),
          note: translate("sso.saved"),
          ...(typeof answer?.redirect_uri === "string" ? { redirectUri: answer.redirect_uri } : {}),
        });
      } catch (err) {
        if (alive) set({ saving: false, error: ssoErrorText(err) });
      }
    },

    async remove(): Promise<void> {
      if (!canChange || !s.sso || s.saving) return;
      if (!s.removeArmed) return void set({ removeArmed: true, note: "", error: "" });
      set({ saving: true, removeArmed: false });
      try {
        await api.remove(org);
        if (!alive) return;
        await load(false);
        set({ saving: false, note: translate("sso.removed") });
      } catch (err) {
        if (alive) set({ saving: false, error: ssoErrorText(err) });
      }
    },

    domainTyped: (text: string) => set({ domainText: text }),
    async addDomain(): Promise<void> {
      if (!canChange || s.domainBusy !== null) return;
      const domain = normalizeDomain(s.domainText);
      if (domain === null) return void set({ domainError: translate("sso.err.domain"), domainNote: "" });
      const done = await domainAction(domain, () => api.addDomain(org, domain), translate("sso.domainAdded", { domain }));
      if (done) set({ domainText: "" });
    },
    verifyDomain: (domain: string) =>
      domainAction(domain, () => api.verifyDomain(org, domain), translate("sso.domainVerified", { domain }), true),
    // The first click arms the domain's removal; a click on another domain arms that one instead.
    async removeDomain(domain: string): Promise<void> {
      if (!canChange || s.domainBusy !== null) return;
      if (s.removeDomainArmed !== domain) return void set({ removeDomainArmed: domain, domainNote: "", domainError: "" });
      await domainAction(domain, () => api.removeDomain(org, domain), "");
    },

    copied(what: string): void {
      set({ copied: what });
      if (copiedTimer !== null) clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => {
        copiedTimer = null;
        if (alive) set({ copied: null });
      }, SSO_COPIED_MS);
    },
  };
}
