// The rules of the main window's frame that are not drawing: the look of the
// window buttons, the memory readout, the tab strip's drag-out test and the
// name in the sidebar's footer.

import { translate } from "../texts";

export type ChromeLook = "windows" | "linux" | "none";

export const MEMORY_POLL_MS = 3000;
export const DRAG_OUT_PX = 24;

export const isMacAgent = (ua: string) => /Mac OS X|Macintosh/i.test(ua) && !/iPhone|iPad/i.test(ua);

// The address may force a look; a browser preview and a Mac draw none.
export function chromeLook(search: string, ua: string, inShell: boolean): ChromeLook {
  const forced = new URLSearchParams(search).get("chrome");
  if (forced === "windows" || forced === "linux") return forced;
  if (!inShell || isMacAgent(ua)) return "none";
  return /Windows/i.test(ua) ? "windows" : "linux";
}

const MB = 1_048_576;

// "" hides the readout.
export function formatMemory(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "";
  const mb = Math.round(bytes / MB);
  if (mb < 1024) return `${mb} MB`;
  return `${(bytes / MB / 1024).toFixed(1)} GB`;
}

export type Point = { x: number; y: number };
export type Box = { left: number; top: number; right: number; bottom: number };

// A tab dropped far enough from where it was taken and well outside the strip
// leaves for a window of its own.
export function dragOutDetaches(press: Point | null, release: Point, strip: Box): boolean {
  if (press === null) return false;
  if (Math.hypot(release.x - press.x, release.y - press.y) < DRAG_OUT_PX) return false;
  return (
    release.y < strip.top - DRAG_OUT_PX ||
    release.y > strip.bottom + DRAG_OUT_PX ||
    release.x < strip.left - DRAG_OUT_PX ||
    release.x > strip.right + DRAG_OUT_PX
  );
}

export type SelfUser = { name?: string | null; email?: string | null } | null | undefined;

// The footer's name and the e-mail line under it (only under a real name).
export function selfName(user: SelfUser, deviceUser: unknown): { name: string; email: string } {
  const named = typeof user?.name === "string" ? user.name.trim() : "";
  const email = typeof user?.email === "string" ? user.email.trim() : "";
  if (named) return { name: named, email };
  if (email) return { name: email, email: "" };
  const device = typeof deviceUser === "string" ? deviceUser.trim() : "";
  return { name: device || translate("sidebar.thisDevice"), email: "" };
}

export type OutgoingRow = { tabId: number; playId: number; name: string; id: string; mode: string; since: number; kvm: boolean };

// Files waiting for this user: from outgoing sessions other than KVM devices,
// and from incoming sessions whose viewer may send (not view-only).
export function waitingFiles(
  waiting: (host: boolean, id: number) => number,
  outgoing: readonly Pick<OutgoingRow, "playId" | "kvm">[],
  incoming: readonly { sid: number }[],
  viewOnly: (sid: number) => boolean,
): number {
  const count = (host: boolean, id: number) => {
    const n = waiting(host, id);
    return Number.isFinite(n) && n > 0 ? n : 0;
  };
  let n = 0;
  for (const s of outgoing) if (!s.kvm && s.playId >= 0) n += count(false, s.playId);
  for (const s of incoming) if (!viewOnly(s.sid)) n += count(true, s.sid);
  return n;
}
