// The security tab's rules: the connection password and the machine access
// and background service notes.

import { translate } from "../texts";

export const CONNECT_PW_MIN = 8;
export const MAC_SERVICE_POLL_MS = 2000;

export type PasswordChange = { save: true; value: string } | { save: false; short: true };

export function connectPasswordChange(typed: string): PasswordChange {
  const value = typed.trim();
  if (value === "" || value.length >= CONNECT_PW_MIN) return { save: true, value };
  return { save: false, short: true };
}

export function oldPasswordShort(stored: unknown, shortShown: boolean): boolean {
  return !shortShown && typeof stored === "string" && stored.length > 0 && stored.length < CONNECT_PW_MIN;
}

export interface MachineAccess {
  available: boolean;
  enrolled: boolean;
  hosting: boolean;
  user: string;
  machineIdentity: boolean;
  macService: string;
  service: boolean;
}

export function asMachineAccess(answer: unknown): MachineAccess | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  return {
    available: a.available === true,
    enrolled: a.enrolled === true,
    hosting: a.hosting === true,
    user: typeof a.user === "string" ? a.user : "",
    machineIdentity: a.machineIdentity !== false,
    macService: typeof a.macService === "string" ? a.macService : "",
    service: a.service === true,
  };
}

export type Note = { text: string; bad: boolean };

export function machineAccessNotes(m: MachineAccess, error: string): Note[] {
  if (error) return [{ text: error, bad: true }];
  const notes: Note[] = [];
  if (m.enrolled) {
    const on = translate("settings.machineAccessOn", { user: m.user });
    notes.push({ text: m.hosting ? `${on} ${translate("settings.machineAccessHosting")}` : on, bad: false });
  }
  if (!m.machineIdentity) notes.push({ text: translate("settings.machineAccessRestart"), bad: true });
  return notes;
}

const SERVICE_SHOWN = ["notRegistered", "enabled", "requiresApproval"];

export function macServiceShown(m: MachineAccess | null): boolean {
  return m !== null && SERVICE_SHOWN.includes(m.macService);
}

export function macServiceOn(m: MachineAccess): boolean {
  return m.macService === "enabled" || m.macService === "requiresApproval";
}

export function macServicePolls(m: MachineAccess | null): boolean {
  return m !== null && (m.macService === "requiresApproval" || (m.macService === "enabled" && !m.service));
}

export type ServiceNote = { text: string; bad: boolean; open?: true };

export function macServiceNotes(m: MachineAccess, error: string): ServiceNote[] {
  if (error) return [{ text: error, bad: true }];
  if (m.macService === "requiresApproval") return [{ text: translate("settings.macServiceApprove"), bad: false, open: true }];
  if (m.macService === "enabled" && !m.service) return [{ text: translate("settings.macServiceStarting"), bad: false }];
  if (m.macService === "enabled") {
    const notes: ServiceNote[] = [{ text: translate("settings.macServiceOn"), bad: false }];
    if (!m.machineIdentity) notes.push({ text: translate("settings.machineAccessRestart"), bad: true });
    return notes;
  }
  return [];
}
