// Where the views plug in: one mount point per view, filled by the code that
// builds it with one line (`approval: ApprovalWindow,`). An unfilled role view
// renders nothing, and its window still boots.

import type { Component } from "svelte";
import type { WindowRole } from "./role";
import MainContent from "../chrome/MainContent.svelte";
import RestartNotices from "../chrome/RestartNotices.svelte";
import TabStrip from "../chrome/TabStrip.svelte";
import WindowChrome from "../chrome/WindowChrome.svelte";
import GateScreen from "../account/GateScreen.svelte";
import ConnectingScreen from "../connecting/ConnectingScreen.svelte";
import AgentPage from "../agent/AgentPage.svelte";
import DevicesPage from "../devices/DevicesPage.svelte";
import FilesPage from "../files/FilesPage.svelte";
import FilesWindow from "../files/FilesWindow.svelte";
import HomeView from "../home/HomeView.svelte";
import OnboardingPanel from "../onboarding/OnboardingPanel.svelte";
import AgentBadge from "../prompts/AgentBadge.svelte";
import AnnotationOverlay from "../prompts/AnnotationOverlay.svelte";
import DeepLinkPrompt from "../prompts/DeepLinkPrompt.svelte";
import PasswordPrompt from "../prompts/PasswordPrompt.svelte";
import OrgPage from "../org/OrgPage.svelte";
import ScriptsPage from "../scripts/ScriptsPage.svelte";
import SettingsPage from "../settings/SettingsPage.svelte";
import ShareBox from "../sharebox/ShareBox.svelte";
import TunnelsPage from "../tunnels/TunnelsPage.svelte";
import UpdateDialog from "../update/UpdateDialog.svelte";
import SplitPicker from "../windows/SplitPicker.svelte";
import DetachedSessionWindow from "../windows/DetachedSessionWindow.svelte";
import SessionView from "../session/SessionView.svelte";
import DrawingPad from "../session/drawing/DrawingPad.svelte";
import ChatWindow from "../session/channels/ChatWindow.svelte";
import TerminalPanel from "../terminal/TerminalPanel.svelte";
import ApprovalWindow from "../host/ApprovalWindow.svelte";
import ConnectionsList from "../host/ConnectionsList.svelte";
import NotificationToasts from "../host/NotificationToasts.svelte";
import GuestHome from "../guest/GuestHome.svelte";
import SessionLinksCard from "../guest/links/SessionLinksCard.svelte";

// Each view takes its own props.
export type View = Component<any> | null;

export type RoleView =
  | "detachedSession"
  | "annotationOverlay"
  | "drawingPad"
  | "agentBadge"
  | "approval"
  | "filesWindow"
  | "terminalPanel";
export type MainPart =
  | "chrome"
  | "tabStrip"
  | "restartNotices"
  | "mainContent"
  | "onboarding"
  | "gate"
  | "homeView"
  | "passwordPrompt"
  | "deepLinkPrompt"
  | "connecting"
  | "session"
  | "splitPicker"
  | "chatWindow"
  | "notificationToasts"
  | "updateDialog"
  | "guestHome"
  | "connectionsList"
  | "sessionLinksCard"
  | "shareBox";
export type PageView = "devices" | "tunnels" | "org" | "agent" | "scripts" | "files" | "settings";

export const views: Record<RoleView | MainPart | PageView, View> = {
  // the views of the windows other than the main one
  detachedSession: DetachedSessionWindow,
  annotationOverlay: AnnotationOverlay,
  drawingPad: DrawingPad,
  agentBadge: AgentBadge,
  approval: ApprovalWindow,
  filesWindow: FilesWindow,
  terminalPanel: TerminalPanel,
  // parts of the main window
  chrome: WindowChrome,
  tabStrip: TabStrip,
  restartNotices: RestartNotices,
  mainContent: MainContent,
  onboarding: OnboardingPanel,
  gate: GateScreen,
  homeView: HomeView,
  passwordPrompt: PasswordPrompt,
  deepLinkPrompt: DeepLinkPrompt,
  connecting: ConnectingScreen,
  session: SessionView,
  splitPicker: SplitPicker,
  chatWindow: ChatWindow,
  notificationToasts: NotificationToasts,
  updateDialog: UpdateDialog,
  guestHome: GuestHome,
  connectionsList: ConnectionsList,
  sessionLinksCard: SessionLinksCard,
  // one session's share box (host side by session id, viewer side by play id)
  shareBox: ShareBox,
  // the pages of the main window's sidebar
  devices: DevicesPage,
  tunnels: TunnelsPage,
  org: OrgPage,
  agent: AgentPage,
  scripts: ScriptsPage,
  files: FilesPage,
  settings: SettingsPage,
};

export type ViewChoice = { view: RoleView | "main"; props: Record<string, unknown> };

// The role's view, the first row that applies winning, with the inputs the
// view takes.
export function chooseView(role: WindowRole): ViewChoice {
  if (role.session !== null) return { view: "detachedSession", props: { id: role.session } };
  if (role.annot === "overlay" || role.annot === "overlayPreview")
    return { view: "annotationOverlay", props: { preview: role.annot === "overlayPreview" } };
  if (role.annot === "draw" || role.annot === "drawOff") return { view: "drawingPad", props: { on: role.annot === "draw" } };
  if (role.badge !== null) return { view: "agentBadge", props: { initial: role.badge } };
  if (role.approve) return { view: "approval", props: { ...role.approve } };
  if (role.files) return { view: "filesWindow", props: { playId: role.files.id, peer: role.files.peer } };
  if (role.terminal) {
    const { id, peer, standalone } = role.terminal;
    return { view: "terminalPanel", props: { playId: id, peer, standalone } };
  }
  return { view: "main", props: {} };
}
