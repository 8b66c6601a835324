// Another view may ask which tab the settings page opens on next (the agent
// page asks for the account tab); the page takes the request once.

import { get } from "svelte/store";
import { nextSettingsTab } from "../chrome/settingsTab";

export const SETTINGS_TABS = ["display", "network", "security", "controllers", "account", "general"] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export const TAB_ICONS: Record<SettingsTab, string> = {
  display: "monitor",
  network: "wifi",
  security: "shield",
  controllers: "gaming",
  account: "user",
  general: "settings",
};

export function requestSettingsTab(tab: SettingsTab): void {
  nextSettingsTab.set(tab);
}

export function takeSettingsTab(): SettingsTab {
  const asked = get(nextSettingsTab);
  nextSettingsTab.set(null);
  return (SETTINGS_TABS as readonly string[]).includes(asked ?? "") ? (asked as SettingsTab) : "display";
}
