// A request to open the permissions walkthrough, from a view that is not its
// owner (the settings page's permissions row); the main window's onboarding
// part takes it.

import { writable } from "svelte/store";

export const onboardingAsked = writable<{ permission: string | null } | null>(null);

export function askOnboarding(permission: string | null = null): void {
  onboardingAsked.set({ permission });
}
