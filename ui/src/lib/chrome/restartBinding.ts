// The session tabs' side of a host restart wait, and the words of a wait.

import type { ConnectMode, RestartBinding, RestartWait } from "../root/services";
import type { SessionTabs } from "../tabs/sessionTabs";
import { translate } from "../texts";

type Tabs = Pick<SessionTabs, "sessions" | "endSession" | "startConnect" | "clearConnectErr">;

const sameId = (a: string, b: string) => a.replace(/\s+/g, "") === b.replace(/\s+/g, "");

export function restartBinding(tabs: Tabs): RestartBinding {
  const of = (id: string, mode: ConnectMode) => tabs.sessions.filter((s) => s.mode === mode && sameId(s.target.id, id));
  return {
    isLive: (id, mode) => of(id, mode).length > 0,
    endSessions: (id, mode) => {
      for (const s of of(id, mode)) tabs.endSession(s.tabId);
    },
    // A reconnect that did not leave a tab clears its error: the wait tries again on its own.
    connect: async (target, mode) => {
      let tabId: number | undefined;
      try {
        tabId = await tabs.startConnect(target, mode);
      } catch {
        tabId = undefined;
      }
      const exists = tabId !== undefined && tabs.sessions.some((s) => s.tabId === tabId);
      if (!exists) tabs.clearConnectErr();
      return exists;
    },
  };
}

export const ACTIVE_PHASES: readonly string[] = ["leaving", "offline", "connecting"];

export function restartText(w: RestartWait): string {
  const name = w.target.name || w.target.id;
  if (w.phase === "connecting") return translate("restart.connecting", { name });
  if (w.phase === "failed") {
    if (w.reason === "host") return translate("restart.failedHost", { name, error: w.error });
    if (w.reason === "noRestart") return translate("restart.failedNoRestart", { name });
    return translate("restart.failedTimeout", { name });
  }
  return translate("restart.waiting", { name });
}
