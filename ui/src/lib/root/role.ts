// What a window shows, read once at start from the globals native code
// defines before the page's scripts run and from the window's query (the
// query forms serve the preview outside the shell). A global wins over its
// query. Values of the wrong type are coerced, never refused.

export type ApproveRole = { id: number; peer: string; pw: string };
export type FilesRole = { id: number; peer: string };
export type TerminalRole = { id: number; peer: string; standalone: boolean };
export type AnnotRole = "overlay" | "overlayPreview" | "draw" | "drawOff";

export type WindowRole = {
  approve: ApproveRole | null;
  files: FilesRole | null;
  terminal: TerminalRole | null;
  badge: unknown;
  annot: AnnotRole | null;
  session: number | null;
  isPopup: boolean;
};

export type RoleGlobals = {
  __APPROVE__?: unknown;
  __FILES__?: unknown;
  __TERMINAL__?: unknown;
  __AGENT_BADGE__?: unknown;
  __ANNOT_OVERLAY__?: unknown;
};

// The peer a query form shows, which names none.
export const PREVIEW_PEER = "Preview PC";

const present = (v: unknown) => v !== undefined && v !== null;

function field(v: unknown, key: string): unknown {
  return typeof v === "object" && v !== null ? (v as Record<string, unknown>)[key] : undefined;
}

function toId(v: unknown): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
}

function toText(v: unknown): string {
  return present(v) ? String(v) : "";
}

function toPw(v: unknown): string {
  return present(v) && v !== "" ? String(v) : "none";
}

// All digits and a safe integer, else no session role.
function toSession(v: string | null): number | null {
  if (v === null || !/^[0-9]+$/.test(v)) return null;
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : null;
}

export function windowRole(globals: RoleGlobals = window, search: string = location.search): WindowRole {
  const q = new URLSearchParams(search);

  let approve: ApproveRole | null = null;
  if (present(globals.__APPROVE__)) {
    const g = globals.__APPROVE__;
    approve = { id: toId(field(g, "id")), peer: toText(field(g, "peer")), pw: toPw(field(g, "pw")) };
  } else if (q.has("approve")) {
    approve = { id: toId(q.get("approve")), peer: toText(q.get("peer")), pw: toPw(q.get("pw")) };
  }

  let files: FilesRole | null = null;
  if (present(globals.__FILES__)) {
    const g = globals.__FILES__;
    files = { id: toId(field(g, "id")), peer: toText(field(g, "peer")) };
  } else if (q.has("files")) {
    files = { id: toId(q.get("files")), peer: PREVIEW_PEER };
  }

  let terminal: TerminalRole | null = null;
  if (present(globals.__TERMINAL__)) {
    const g = globals.__TERMINAL__;
    terminal = { id: toId(field(g, "id")), peer: toText(field(g, "peer")), standalone: Boolean(field(g, "standalone")) };
  } else if (q.has("terminal")) {
    terminal = { id: toId(q.get("terminal")), peer: PREVIEW_PEER, standalone: q.has("standalone") };
  }

  let badge: unknown = null;
  if (present(globals.__AGENT_BADGE__)) badge = globals.__AGENT_BADGE__;
  else if (q.has("agentBadge")) badge = q.get("agentBadge");

  let annot: AnnotRole | null = null;
  if (globals.__ANNOT_OVERLAY__ === true) annot = "overlay";
  else if (q.has("annotOverlay")) annot = "overlayPreview";
  else if (q.has("draw") && !q.has("conns")) annot = q.get("draw") === "off" ? "drawOff" : "draw";

  const session = toSession(q.get("session"));

  const isPopup =
    session !== null || approve !== null || files !== null || terminal !== null || badge !== null || annot !== null;
  return { approve, files, terminal, badge, annot, session, isPopup };
}
