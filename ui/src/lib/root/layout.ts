// What the main window shows where: the sidebar's view, the chrome's title,
// which layers are visible, and when the native video must be covered.

import { translate } from "../texts";
import type { SessionEntry, SessionTabs } from "../tabs/sessionTabs";

export type MainView = "home" | "devices" | "tunnels" | "org" | "agent" | "scripts" | "settings" | "connections" | "files";

export const SIDEBAR: readonly { id: MainView; icon: string }[] = Object.freeze([
  { id: "home", icon: "connect" },
  { id: "devices", icon: "devices" },
  { id: "tunnels", icon: "globe" },
  { id: "org", icon: "users" },
  { id: "agent", icon: "agent" },
  { id: "scripts", icon: "terminal" },
  { id: "settings", icon: "settings" },
]);

// The view a window opens on, from its address's query.
export function initialView(search: string): MainView {
  const q = new URLSearchParams(search);
  if (q.has("tunnels")) return "tunnels";
  if (q.has("scripts")) return "scripts";
  if (q.has("orgs")) return "org";
  if (q.has("filesPage")) return "files";
  return "home";
}

type TabsView = Pick<SessionTabs, "activeTab" | "splitMode" | "panes" | "sessions">;

export function chromeTitle(guest: boolean, tabs: Pick<SessionTabs, "activeTab">, view: MainView): string {
  if (guest) return translate("guest.title");
  return tabs.activeTab === "home" ? translate(`nav.${view}`) : "";
}

// Home, the gate, the guest home and the onboarding show only on the home tab outside split mode.
export function homeLayersShown(tabs: Pick<SessionTabs, "activeTab" | "splitMode">): boolean {
  return tabs.activeTab === "home" && tabs.splitMode === "off";
}

export function sessionLayerShown(tabs: TabsView, tabId: number): boolean {
  if (tabs.splitMode === "off") return tabs.activeTab === tabId;
  return tabs.panes.includes(tabId);
}

export function filesViewShown(tabs: Pick<SessionTabs, "activeTab" | "splitMode">, view: MainView): boolean {
  return view === "files" && homeLayersShown(tabs);
}

// The name a notification gives the client of a play session.
export function clientName(tabs: Pick<SessionTabs, "sessions">, playId: number): string | null {
  const s: SessionEntry | undefined = tabs.sessions.find((e) => e.playId === playId);
  if (!s) return null;
  return s.label ?? s.target.name;
}

// The native video sits above the page: anything the page draws over a
// session has to cover it.
export function coverNativeVideo(pickerOpen: boolean, openOverlays: number, promptShown: boolean): boolean {
  return pickerOpen || openOverlays > 0 || promptShown;
}

// The chrome and tab strip hide in fullscreen, except on the home tab outside split mode.
export function chromeShown(tabs: Pick<SessionTabs, "fullscreen" | "activeTab" | "splitMode">): boolean {
  return !tabs.fullscreen || (tabs.activeTab === "home" && tabs.splitMode === "off");
}

export function tabStripShown(tabs: Pick<SessionTabs, "fullscreen" | "activeTab" | "splitMode" | "sessions">): boolean {
  return tabs.sessions.length > 0 && tabs.splitMode === "off" && chromeShown(tabs);
}
