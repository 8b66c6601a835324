// Counts the saved configuration records: the settings page adds one per
// saved record, and whoever holds a copy of the configuration reads it again.

import { writable } from "svelte/store";

export const configRevision = writable(0);

export function configSaved(): void {
  configRevision.update((n) => n + 1);
}
