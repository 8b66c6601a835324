import { describe, expect, test } from "vitest";
import { windowRole, PREVIEW_PEER, type RoleGlobals } from "./role";
import { chooseView } from "./views";

type Case = { what: string; globals?: RoleGlobals; query?: string; view: string; props?: Record<string, unknown>; popup?: boolean };

const cases: Case[] = [
  { what: "the main window has no role", view: "main", popup: false },
  { what: "a detached session", query: "?session=7", view: "detachedSession", props: { id: 7 }, popup: true },
  { what: "session with approve is the detached session", query: "?session=12&approve=3&peer=Ann", view: "detachedSession", props: { id: 12 } },
  { what: "session with an approval global is the detached session", globals: { __APPROVE__: { id: 3, peer: "Ann", pw: "ok" } }, query: "?session=4", view: "detachedSession", props: { id: 4 } },
  { what: "session 12a is the main window", query: "?session=12a", view: "main", popup: false },
  { what: "an empty session is the main window", query: "?session=", view: "main", popup: false },
  { what: "a negative session is the main window", query: "?session=-3", view: "main", popup: false },
  { what: "a session past the safe integers is the main window", query: "?session=9007199254740993", view: "main", popup: false },
  { what: "the largest safe session", query: "?session=9007199254740991", view: "detachedSession", props: { id: 9007199254740991 } },
  { what: "the overlay global", globals: { __ANNOT_OVERLAY__: true }, view: "annotationOverlay", props: { preview: false } },
  { what: "annotOverlay is the overlay preview", query: "?annotOverlay", view: "annotationOverlay", props: { preview: true } },
  { what: "draw is the drawing pad", query: "?draw", view: "drawingPad", props: { on: true } },
  { what: "draw=off is the drawing pad, off", query: "?draw=off", view: "drawingPad", props: { on: false } },
  { what: "draw with conns has no role", query: "?draw&conns", view: "main", popup: false },
  { what: "the overlay before the badge", globals: { __ANNOT_OVERLAY__: true, __AGENT_BADGE__: "working" }, view: "annotationOverlay", props: { preview: false } },
  { what: "the badge global", globals: { __AGENT_BADGE__: "working" }, view: "agentBadge", props: { initial: "working" } },
  { what: "agentBadge in the query", query: "?agentBadge=stopped", view: "agentBadge", props: { initial: "stopped" } },
  { what: "the badge before the approval", globals: { __AGENT_BADGE__: "stopped", __APPROVE__: { id: 1, peer: "a", pw: "ok" } }, view: "agentBadge", props: { initial: "stopped" } },
  { what: "the approval global", globals: { __APPROVE__: { id: 5, peer: "Bob", pw: "link" } }, view: "approval", props: { id: 5, peer: "Bob", pw: "link" } },
  { what: "the approval query", query: "?approve=6&peer=Ann&pw=bad", view: "approval", props: { id: 6, peer: "Ann", pw: "bad" } },
  { what: "no pw is none", query: "?approve=6&peer=Ann", view: "approval", props: { id: 6, peer: "Ann", pw: "none" } },
  { what: "a global without pw is none", globals: { __APPROVE__: { id: 2, peer: "Ann" } }, view: "approval", props: { id: 2, peer: "Ann", pw: "none" } },
  { what: "a query id x is 0", query: "?approve=x&peer=Ann&pw=ok", view: "approval", props: { id: 0, peer: "Ann", pw: "ok" } },
  { what: "ids and peers of the wrong type are coerced", globals: { __APPROVE__: { id: "8", peer: 123456789, pw: "ok" } }, view: "approval", props: { id: 8, peer: "123456789", pw: "ok" } },
  { what: "a global beside its query is the global", globals: { __APPROVE__: { id: 5, peer: "Bob", pw: "ok" } }, query: "?approve=9&peer=Eve&pw=bad", view: "approval", props: { id: 5, peer: "Bob", pw: "ok" } },
  { what: "the approval before the files", globals: { __APPROVE__: { id: 5, peer: "Bob", pw: "ok" }, __FILES__: { id: 3, peer: "x" } }, view: "approval", props: { id: 5, peer: "Bob", pw: "ok" } },
  { what: "the files global", globals: { __FILES__: { id: 7, peer: 'Office "PC"\n' } }, view: "filesWindow", props: { playId: 7, peer: 'Office "PC"\n' } },
  { what: "the files query takes the preview peer", query: "?files=3", view: "filesWindow", props: { playId: 3, peer: PREVIEW_PEER } },
  { what: "a files global beside its query is the global", globals: { __FILES__: { id: 7, peer: "A" } }, query: "?files=3", view: "filesWindow", props: { playId: 7, peer: "A" } },
  { what: "the files before the terminal", globals: { __FILES__: { id: 7, peer: "A" }, __TERMINAL__: { id: 1, peer: "B", standalone: true } }, view: "filesWindow", props: { playId: 7, peer: "A" } },
  { what: "the terminal global", globals: { __TERMINAL__: { id: 4, peer: "B", standalone: true } }, view: "terminalPanel", props: { playId: 4, peer: "B", standalone: true } },
  { what: "the terminal query with standalone", query: "?terminal=2&standalone", view: "terminalPanel", props: { playId: 2, peer: PREVIEW_PEER, standalone: true } },
  { what: "the terminal query without standalone", query: "?terminal=2", view: "terminalPanel", props: { playId: 2, peer: PREVIEW_PEER, standalone: false } },
  { what: "the served address's own keys are no role", query: "?token=0123456789abcdef0123456789abcdef&label=main", view: "main", popup: false },
];

describe("window role", () => {
  test.each(cases)("$what", (c) => {
    const role = windowRole(c.globals ?? {}, c.query ?? "");
    const choice = chooseView(role);
    expect(choice.view).toBe(c.view);
    if (c.props) expect(choice.props).toEqual(c.props);
    expect(role.isPopup).toBe(c.popup ?? true);
  });

  test("the fields of a role", () => {
    expect(windowRole({}, "?draw&conns").annot).toBeNull();
    expect(windowRole({}, "?annotOverlay").annot).toBe("overlayPreview");
    expect(windowRole({}, "?draw=off").annot).toBe("drawOff");
    expect(windowRole({}, "?session=12a").session).toBeNull();
    expect(windowRole({ __ANNOT_OVERLAY__: true }, "?annotOverlay").annot).toBe("overlay");
    // Every field at once: the session wins the view, the others stay readable.
    const all = windowRole({ __FILES__: { id: 1, peer: "p" } }, "?session=5&approve=2&peer=q");
    expect(all).toMatchObject({ session: 5, files: { id: 1, peer: "p" }, approve: { id: 2, peer: "q", pw: "none" }, isPopup: true });
  });
});
