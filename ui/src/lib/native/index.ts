// The shared page module: the command and event layer and the helpers that
// several views need. Views import from here, never from the shell directly.

export { isShell } from "./shell";
export { invokeCommand, nativeApi } from "./commands";
export type { AccountError, DragAreas, Quad, Rect } from "./commands";
export { events, listenEvent, subscriptionBag } from "./events";
export type { SubscriptionBag, Unlisten } from "./events";
export { copyText, readClipboardText, setWindowFullscreen, tryValue, windowControl } from "./clipboard";
export { errorText, installErrorReporting, uiLog, ERROR_REPORTS_PER_DOCUMENT } from "./log";
export {
  assignableRoles, cleanName, devicesNotInGroup, expiresIn, inviteCodeFrom, isInviteCode, leaveProblem, levelLabel,
  membersWithoutAccess, orgApi, orgCall, orgEventText, orgRules, ownerCount, roleChangeProblem, roleLabel, sortMembers,
  ORG_NAME_MAX_CHARS,
} from "./org";
export type { AccessLevel, OrgCall, OrgEvent, OrgGroup, OrgMember, OrgRole } from "./org";
export {
  issuerFor, issuerProvider, normalizeDomain, requireSsoProblem, sortDomains, ssoApi, ssoProviders, GOOGLE_ISSUER,
} from "./sso";
export type { SsoDomain, SsoProvider, SsoSettings } from "./sso";
export {
  countResults, mixedShells, resultSummary, runActive, scriptTarget, scriptTargets, scriptTitle, scriptsApi, shellName,
  SCRIPT_BODY_MAX_CHARS, SCRIPT_TIMEOUTS_S,
} from "./scripts";
export type { ScriptDevice, ScriptResult, ScriptRun, ScriptState, ScriptsCall } from "./scripts";
export { checkDeepLink, parseDeepLink, DEEP_LINK_MAX_CHARS } from "./deeplink";
export type { DeepLink } from "./deeplink";
export { currentPlatform, supportsFeature, toCssPoint } from "./platform";
export type { Platform } from "./platform";
