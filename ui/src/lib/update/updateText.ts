// The update dialog's texts and buttons by phase.

import type { UpdateState } from "../stores/update";
import { translate } from "../texts";

const MB = 1048576;
const mb = (bytes: number) => (bytes / MB).toFixed(1);

export function progressText(received: number, total: number): string {
  if (total > 0) return `${mb(received)} / ${mb(total)} MB (${Math.min(100, Math.round((received / total) * 100))}%)`;
  return `${mb(received)} MB`;
}

// The bar's fill in percent, or null for a full animated bar.
export function barFill(u: UpdateState): number | null {
  if (u.phase === "downloading") return u.total > 0 ? Math.min(100, Math.round((u.received / u.total) * 100)) : null;
  if (u.phase === "installing" || u.phase === "restarting") return null;
  return 0;
}

export function dialogTitle(u: UpdateState): string {
  return translate(u.phase === "ready" ? "update.ready" : "update.available");
}

export interface DialogButtons {
  secondary: { label: string; disabled: boolean };
  primary: { label: string; disabled: boolean; action: "install" | "download" };
}

export function dialogButtons(u: UpdateState): DialogButtons {
  const restarting = u.phase === "restarting";
  return {
    secondary: {
      label: translate(u.phase === "ready" || u.phase === "idle" ? "update.later" : "update.close"),
      disabled: restarting,
    },
    primary: {
      label: translate(u.phase === "ready" ? "update.restart" : u.phase === "error" ? "update.retry" : "update.download"),
      disabled: !u.installable || u.phase === "downloading" || u.phase === "installing" || restarting,
      action: u.phase === "ready" ? "install" : "download",
    },
  };
}
