// The organisations view's state and actions: the list, the shown
// organisation with its sections, joining by link, and the confirmation
// dialog. An answer lands only while the organisation it was asked for is
// still shown, and only the latest read of it counts.

import { writable, type Readable } from "svelte/store";
import { accountErrorStatus, accountErrorText } from "../account/accountErrorText";
import {
  cleanName, inviteCodeFrom, orgApiOver, orgRules, roleChangeProblem, type OrgCall, type OrgEvent, type OrgGroup,
  type OrgMember,
} from "../native/org";
import { translate } from "../texts";

export const EVENTS_PAGE = 20;
export const COPIED_MS = 1500;

export type OrgSummary = { id: string; name: string; role: string; members?: number; created_at?: string };
export type OrgInvite = { id: string; code: string; role: string; expires_at?: string; created_at?: string; url?: string };
export type OrgDetail = {
  id: string;
  name: string;
  role: string;
  created_at?: string;
  members: OrgMember[];
  invites?: OrgInvite[];
  groups: OrgGroup[];
};
export type OwnDevice = { id: string; name: string; platform?: string; online?: boolean };

export type ConfirmRequest = {
  title: string;
  sub: string;
  button: string;
  cancel?: string;
  // The text that must be typed before the action runs.
  name?: string;
  action: () => Promise<unknown>;
};
export type ConfirmState = ConfirmRequest & { typed: string; running: boolean; error: string };

export type JoinState = {
  text: string;
  reading: boolean;
  joining: boolean;
  error: string;
  code: string | null;
  info: { org: { id: string; name: string }; role: string; expires_at?: string; member: boolean } | null;
};

export type OrgPageState = {
  orgs: OrgSummary[];
  listLoading: boolean;
  listError: string;
  createError: string;
  creating: boolean;
  shown: string | null;
  detail: OrgDetail | null;
  detailLoading: boolean;
  detailError: string;
  missing: boolean;
  renaming: boolean;
  nameSaved: boolean;
  detailsError: string;
  memberErrors: Record<string, string>;
  // A role select shows this while its change runs or after it was refused.
  roleShown: Record<string, string>;
  invitesError: string;
  inviting: boolean;
  newInvite: OrgInvite | null;
  copied: boolean;
  groupsError: string;
  creatingGroup: boolean;
  groupErrors: Record<string, string>;
  groupBusy: Record<string, boolean>;
  events: OrgEvent[];
  eventsNext: string | null;
  eventsLoading: boolean;
  eventsError: string;
  endingError: string;
  devices: OwnDevice[];
  join: JoinState;
  confirm: ConfirmState | null;
};

export type OrgPageDeps = {
  call: OrgCall;
  devices: () => Promise<unknown>;
  copy: (text: string) => Promise<boolean>;
};

const emptyJoin = (): JoinState => ({ text: "", reading: false, joining: false, error: "", code: null, info: null });

function initial(): OrgPageState {
  return {
    orgs: [], listLoading: false, listError: "", createError: "", creating: false,
    shown: null, detail: null, detailLoading: false, detailError: "", missing: false,
    renaming: false, nameSaved: false, detailsError: "", memberErrors: {}, roleShown: {},
    invitesError: "", inviting: false, newInvite: null, copied: false,
    groupsError: "", creatingGroup: false, groupErrors: {}, groupBusy: {},
    events: [], eventsNext: null, eventsLoading: false, eventsError: "", endingError: "",
    devices: [], join: emptyJoin(), confirm: null,
  };
}

const byName = <T extends { name?: string }>(list: T[]) => [...list].sort((a, b) => (a.name ?? "").localeCompare(b.name ?? ""));

function ownDevices(answer: unknown): OwnDevice[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as { devices?: unknown })?.devices) ? (answer as { devices: unknown[] }).devices : [];
  return byName(
    list
      .filter((d): d is Record<string, unknown> => !!d && typeof d === "object" && typeof (d as { id?: unknown }).id === "string")
      .map((d) => ({
        id: d.id as string,
        name: typeof d.name === "string" && d.name ? d.name : (d.id as string),
        platform: typeof d.platform === "string" ? d.platform : undefined,
        online: d.online === true,
      })),
  );
}

function asDetail(answer: unknown): OrgDetail | null {
  const a = answer as Partial<OrgDetail> | null;
  if (!a || typeof a !== "object" || typeof a.id !== "string") return null;
  return {
    ...(a as OrgDetail),
    name: typeof a.name === "string" ? a.name : "",
    role: typeof a.role === "string" ? a.role : "member",
    members: Array.isArray(a.members) ? a.members : [],
    groups: Array.isArray(a.groups) ? a.groups.map((g) => ({ ...g, devices: g.devices ?? [], access: g.access ?? [] })) : [],
    invites: Array.isArray(a.invites) ? a.invites : undefined,
  };
}

export function createOrgPage(deps: OrgPageDeps) {
  const api = orgApiOver(deps.call);
  const state = writable<OrgPageState>(initial());
  let s!: OrgPageState;
  state.subscribe((v) => (s = v));
  const set = (patch: Partial<OrgPageState>) => state.update((v) => ({ ...v, ...patch }));
  let alive = true;
  // Bumped by every read of the shown organisation and by every switch.
  let detailSeq = 0;
  let eventsSeq = 0;
  let listSeq = 0;
  let copiedTimer: ReturnType<typeof setTimeout> | null = null;

  const still = (org: string) => alive && s.shown === org;

  async function loadList(): Promise<void> {
    const mine = ++listSeq;
    set({ listLoading: true, listError: "" });
    try {
      const answer = (await api.list()) as { orgs?: OrgSummary[] } | null;
      if (!alive || mine !== listSeq) return;
      set({ orgs: byName(Array.isArray(answer?.orgs) ? answer!.orgs : []), listLoading: false });
    } catch (err) {
      if (alive && mine === listSeq) set({ listLoading: false, listError: accountErrorText(err) });
    }
  }

  async function loadDevices(): Promise<void> {
    try {
      const list = ownDevices(await deps.devices());
      if (alive) set({ devices: list });
    } catch {
      // without them no device can be added; the rest still works
    }
  }

  async function loadDetail(org: string): Promise<void> {
    const mine = ++detailSeq;
    set({ detailLoading: s.detail?.id !== org, detailError: "" });
    try {
      const detail = asDetail(await api.get(org));
      if (!still(org) || mine !== detailSeq) return;
      if (!detail) throw new Error(translate("org.missingText"));
      set({ detail, detailLoading: false, missing: false, roleShown: {} });
    } catch (err) {
      if (!still(org) || mine !== detailSeq) return;
      if (accountErrorStatus(err) === 404) set({ detailLoading: false, missing: true, detail: null });
      else set({ detailLoading: false, detailError: accountErrorText(err) });
    }
  }

  async function loadEvents(org: string, before: string | null): Promise<void> {
    const mine = ++eventsSeq;
    set({ eventsLoading: true, eventsError: "" });
    try {
      const answer = (await api.events(org, EVENTS_PAGE, before)) as { events?: OrgEvent[]; next?: unknown } | null;
      if (!still(org) || mine !== eventsSeq) return;
      const page = Array.isArray(answer?.events) ? answer!.events : [];
      const next = typeof answer?.next === "string" || typeof answer?.next === "number" ? String(answer!.next) : null;
      set({ events: before === null ? page : [...s.events, ...page], eventsNext: next, eventsLoading: false });
    } catch (err) {
      if (still(org) && mine === eventsSeq) set({ eventsLoading: false, eventsError: accountErrorText(err) });
    }
  }

  function open(org: string): void {
    detailSeq++;
    eventsSeq++;
    set({
      shown: org, detail: null, missing: false, detailError: "", detailsError: "", memberErrors: {}, roleShown: {},
      invitesError: "", newInvite: null, copied: false, groupsError: "", groupErrors: {}, groupBusy: {}, events: [],
      eventsNext: null, eventsError: "", endingError: "", nameSaved: false,
    });
    void loadDetail(org);
    void loadDevices();
  }

  function back(): void {
    detailSeq++;
    eventsSeq++;
    set({ shown: null, detail: null, missing: false, newInvite: null });
  }

  // Runs one change of the shown organisation, then reads it again; the
  // failure lands where `onError` puts it.
  async function change(run: () => Promise<unknown>, onError: (text: string) => void): Promise<boolean> {
    const org = s.shown;
    if (!org) return false;
    try {
      await run();
    } catch (err) {
      if (still(org)) onError(accountErrorText(err));
      return false;
    }
    if (still(org)) await loadDetail(org);
    return true;
  }

  const groupError = (group: string) => (text: string) => set({ groupErrors: { ...s.groupErrors, [group]: text } });

  async function groupChange(group: string, run: () => Promise<unknown>): Promise<boolean> {
    if (s.groupBusy[group]) return false;
    set({ groupBusy: { ...s.groupBusy, [group]: true }, groupErrors: { ...s.groupErrors, [group]: "" } });
    const done = await change(run, groupError(group));
    set({ groupBusy: { ...s.groupBusy, [group]: false } });
    return done;
  }

  function ask(request: ConfirmRequest): void {
    set({ confirm: { ...request, typed: "", running: false, error: "" } });
  }

  const named = (m: OrgMember) => (m.name ?? "").trim() || m.email || "";

  return {
    state: state as Readable<OrgPageState>,
    get: () => s,
    loadList,
    open,
    back,
    stop(): void {
      alive = false;
      if (copiedTimer !== null) clearTimeout(copiedTimer);
    },
    async start(previewOrg: string | null = null): Promise<void> {
      if (previewOrg) open(previewOrg);
      await loadList();
    },
    // The shown organisation's activity is read again too, for those who see it.
    async refresh(): Promise<void> {
      const org = s.shown;
      const events = org && s.detail && orgRules.seeActivity(s.detail.role) ? loadEvents(org, null) : Promise.resolve();
      await Promise.all([loadList(), org ? loadDetail(org) : Promise.resolve(), events]);
    },
    loadEvents: () => (s.shown ? loadEvents(s.shown, null) : Promise.resolve()),
    moreEvents: () => (s.shown && s.eventsNext !== null && !s.eventsLoading ? loadEvents(s.shown, s.eventsNext) : Promise.resolve()),

    async create(text: string): Promise<boolean> {
      if (s.creating) return false;
      const name = cleanName(text);
      if (name === null) {
        set({ createError: translate("org.badName") });
        return false;
      }
      set({ creating: true, createError: "" });
      try {
        const made = asDetail(await api.create(name));
        if (!alive) return false;
        set({ creating: false });
        await loadList();
        if (made) open(made.id);
        return true;
      } catch (err) {
        if (alive) set({ creating: false, createError: accountErrorText(err) });
        return false;
      }
    },

    async rename(text: string): Promise<void> {
      const org = s.shown;
      if (!org || s.renaming) return;
      const name = cleanName(text);
      if (name === null) {
        set({ detailsError: translate("org.badName") });
        return;
      }
      set({ renaming: true, detailsError: "", nameSaved: false });
      const done = await change(() => api.rename(org, name), (t) => set({ detailsError: t }));
      if (still(org)) set({ renaming: false, nameSaved: done });
      if (done) await loadList();
    },
    nameEdited: () => s.nameSaved && set({ nameSaved: false }),

    // The select shows the new role while it is asked for, and the old one
    // again when it is refused here or by the server.
    async changeRole(member: OrgMember, role: string): Promise<void> {
      const org = s.shown;
      const detail = s.detail;
      if (!org || !detail || role === member.role) return;
      const user = member.user_id;
      const problem = roleChangeProblem(detail.members, user, role);
      if (problem) {
        set({ memberErrors: { ...s.memberErrors, [user]: translate(problem) }, roleShown: { ...s.roleShown, [user]: member.role } });
        return;
      }
      set({ memberErrors: { ...s.memberErrors, [user]: "" }, roleShown: { ...s.roleShown, [user]: role } });
      await change(
        () => api.setRole(org, user, role),
        (t) => set({ memberErrors: { ...s.memberErrors, [user]: t }, roleShown: { ...s.roleShown, [user]: member.role } }),
      );
    },
    askRemoveMember(member: OrgMember): void {
      const org = s.shown;
      const detail = s.detail;
      if (!org || !detail) return;
      const name = named(member);
      ask({
        title: translate("org.members.removeTitle", { name }),
        sub: translate("org.members.removeSub", { name, org: detail.name }),
        button: translate("org.members.remove"),
        action: async () => {
          await api.removeMember(org, member.user_id);
          if (still(org)) await loadDetail(org);
        },
      });
    },

    async invite(role: string): Promise<void> {
      const org = s.shown;
      if (!org || s.inviting) return;
      set({ inviting: true, invitesError: "", newInvite: null, copied: false });
      try {
        const made = (await api.invite(org, role)) as OrgInvite;
        if (!still(org)) return;
        set({ inviting: false, newInvite: made && typeof made.code === "string" ? made : null });
        await loadDetail(org);
      } catch (err) {
        if (still(org)) set({ inviting: false, invitesError: accountErrorText(err) });
      }
    },
    // False when the clipboard refused; the view selects the field instead.
    async copyInvite(): Promise<boolean> {
      const link = s.newInvite?.url ?? s.newInvite?.code;
      if (!link) return false;
      const copied = await deps.copy(link);
      if (!alive) return copied;
      set({ copied });
      if (copied) {
        if (copiedTimer !== null) clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => {
          copiedTimer = null;
          if (alive) set({ copied: false });
        }, COPIED_MS);
      }
      return copied;
    },
    askCancelInvite(invite: OrgInvite): void {
      const org = s.shown;
      if (!org) return;
      ask({
        title: translate("org.invites.cancelTitle"),
        sub: translate("org.invites.cancelSub"),
        button: translate("org.invites.cancelDo"),
        cancel: translate("org.invites.keep"),
        action: async () => {
          await api.cancelInvite(org, invite.id);
          if (!still(org)) return;
          if (s.newInvite?.id === invite.id) set({ newInvite: null, copied: false });
          await loadDetail(org);
        },
      });
    },

    askDelete(): void {
      const org = s.shown;
      const detail = s.detail;
      if (!org || !detail) return;
      ask({
        title: translate("org.deleteTitle", { name: detail.name }),
        sub: translate("org.deleteSub"),
        button: translate("org.deleteDo"),
        name: detail.name,
        action: async () => {
          await api.remove(org);
          if (s.shown === org) back();
          await loadList();
        },
      });
    },
    askLeave(me: OrgMember): void {
      const org = s.shown;
      const detail = s.detail;
      if (!org || !detail) return;
      ask({
        title: translate("org.leaveTitle", { name: detail.name }),
        sub: translate("org.leaveSub"),
        button: translate("org.leave"),
        action: async () => {
          await api.removeMember(org, me.user_id);
          if (s.shown === org) back();
          await loadList();
        },
      });
    },

    async createGroup(text: string): Promise<boolean> {
      const org = s.shown;
      if (!org || s.creatingGroup) return false;
      const name = cleanName(text);
      if (name === null) {
        set({ groupsError: translate("org.groups.badName") });
        return false;
      }
      set({ creatingGroup: true, groupsError: "" });
      const done = await change(() => api.createGroup(org, name), (t) => set({ groupsError: t }));
      if (alive) set({ creatingGroup: false });
      return done;
    },
    // An unchanged name only closes the form (true).
    async renameGroup(group: OrgGroup, text: string): Promise<boolean> {
      const org = s.shown;
      if (!org) return false;
      const name = cleanName(text);
      if (name === null) {
        groupError(group.id)(translate("org.groups.badName"));
        return false;
      }
      if (name === group.name) return true;
      return groupChange(group.id, () => api.renameGroup(org, group.id, name));
    },
    askDeleteGroup(group: OrgGroup): void {
      const org = s.shown;
      if (!org) return;
      const n = group.devices.length;
      ask({
        title: translate("org.group.deleteTitle", { name: group.name }),
        sub: n === 1 ? translate("org.group.deleteSubOne") : translate("org.group.deleteSub", { n }),
        button: translate("org.group.deleteDo"),
        action: async () => {
          await api.deleteGroup(org, group.id);
          if (still(org)) await loadDetail(org);
        },
      });
    },
    setAgents: (group: OrgGroup, on: boolean) => groupChange(group.id, () => api.setGroupAgents(s.shown!, group.id, on)),
    addDevice: (group: OrgGroup, device: string) => groupChange(group.id, () => api.addDevice(s.shown!, group.id, device)),
    removeDevice: (group: OrgGroup, device: string) => groupChange(group.id, () => api.removeDevice(s.shown!, group.id, device)),
    setAccess: (group: OrgGroup, user: string, level: string) =>
      groupChange(group.id, () => api.setAccess(s.shown!, group.id, user, level)),
    removeAccess: (group: OrgGroup, user: string) => groupChange(group.id, () => api.removeAccess(s.shown!, group.id, user)),

    joinText: (text: string) => set({ join: { ...emptyJoin(), text } }),
    async readJoin(): Promise<void> {
      if (s.join.reading || s.join.joining) return;
      const code = inviteCodeFrom(s.join.text);
      if (code === null) {
        set({ join: { ...s.join, error: translate("org.join.badLink"), info: null, code: null } });
        return;
      }
      set({ join: { ...s.join, reading: true, error: "", info: null, code } });
      try {
        const info = (await api.inviteInfo(code)) as JoinState["info"];
        if (alive && s.join.code === code) set({ join: { ...s.join, reading: false, info } });
      } catch (err) {
        if (!alive || s.join.code !== code) return;
        const error = accountErrorStatus(err) === 404 ? translate("org.join.gone") : accountErrorText(err);
        set({ join: { ...s.join, reading: false, error } });
      }
    },
    // Joins, or only opens the organisation for a member.
    async acceptJoin(): Promise<void> {
      const { code, info } = s.join;
      if (!code || !info || s.join.joining) return;
      if (info.member) {
        set({ join: emptyJoin() });
        open(info.org.id);
        return;
      }
      set({ join: { ...s.join, joining: true, error: "" } });
      try {
        const joined = (await api.accept(code)) as { org?: { id?: string } } | null;
        if (!alive) return;
        set({ join: emptyJoin() });
        await loadList();
        open(joined?.org?.id ?? info.org.id);
      } catch (err) {
        if (!alive) return;
        const error = accountErrorStatus(err) === 404 ? translate("org.join.gone") : accountErrorText(err);
        set({ join: { ...s.join, joining: false, error } });
      }
    },

    confirmTyped: (typed: string) => s.confirm && set({ confirm: { ...s.confirm, typed } }),
    confirmReady: (c: ConfirmState | null = s.confirm) => !!c && !c.running && (c.name === undefined || c.typed.trim() === c.name),
    async confirmRun(): Promise<void> {
      const c = s.confirm;
      if (!c || c.running || (c.name !== undefined && c.typed.trim() !== c.name)) return;
      set({ confirm: { ...c, running: true, error: "" } });
      try {
        await c.action();
        if (alive && s.confirm?.action === c.action) set({ confirm: null });
      } catch (err) {
        if (alive && s.confirm?.action === c.action) set({ confirm: { ...s.confirm, running: false, error: accountErrorText(err) } });
      }
    },
    // A running confirmation stays until its action ends.
    confirmClose: () => s.confirm && !s.confirm.running && set({ confirm: null }),
  };
}
