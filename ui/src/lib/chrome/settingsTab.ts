// The tab the settings page opens on next, when a view asked for one (the
// agent page's account link); the settings page takes it and clears it.

import { writable } from "svelte/store";

export const nextSettingsTab = writable<string | null>(null);
