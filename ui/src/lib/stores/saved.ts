// Saving page settings with a visible error state: the views show a failed
// save next to its control and offer the retry.

import { writable, type Readable } from "svelte/store";
import { errorText } from "../native/log";
import { writeStored } from "./storage";

export const NOTIFY_FAILED = "[settings] saved, but notification failed:";

export interface SaveState {
  errors: Record<string, string>;
  pending: Record<string, true>;
  changes: number;
}

const state = writable<SaveState>({ errors: {}, pending: {}, changes: 0 });
const retries = new Map<string, () => unknown>();
const asyncCalls = new Map<string, number>();

function setError(key: string, message: string, retry: () => unknown) {
  retries.set(key, retry);
  state.update((s) => ({ ...s, errors: { ...s.errors, [key]: message } }));
}

function clearError(key: string) {
  retries.delete(key);
  state.update((s) => {
    if (!(key in s.errors)) return s;
    const errors = { ...s.errors };
    delete errors[key];
    return { ...s, errors };
  });
}

function setPending(key: string, on: boolean) {
  state.update((s) => {
    const pending = { ...s.pending };
    if (on) pending[key] = true;
    else delete pending[key];
    return { ...s, pending };
  });
}

function save(key: string, value: unknown, bump = true, notify?: () => void): boolean {
  const written = writeStored(key, JSON.stringify(value));
  if (!written.ok) {
    setError(key, written.message, () => save(key, value, bump, notify));
    return false;
  }
  clearError(key);
  if (bump) state.update((s) => ({ ...s, changes: s.changes + 1 }));
  if (notify) {
    try {
      notify();
    } catch (err) {
      console.warn(NOTIFY_FAILED, err);
    }
  }
  return true;
}

// A save made elsewhere (the settings record) counts as a change too.
function countChange(): void {
  state.update((s) => ({ ...s, changes: s.changes + 1 }));
}

function retryAll(): void {
  for (const retry of [...retries.values()]) retry();
}

// Only the newest call of a key settles its error and its pending mark.
async function saveAsync(key: string, action: () => Promise<unknown>): Promise<boolean> {
  const mine = (asyncCalls.get(key) ?? 0) + 1;
  asyncCalls.set(key, mine);
  setPending(key, true);
  let ok = true;
  let message = "";
  try {
    await action();
  } catch (err) {
    ok = false;
    message = errorText(err);
  }
  if (asyncCalls.get(key) !== mine) return ok;
  if (ok) clearError(key);
  else setError(key, message, () => saveAsync(key, action));
  setPending(key, false);
  return ok;
}

export const savedSetting: Readable<SaveState> & {
  save: typeof save;
  retryAll: typeof retryAll;
  saveAsync: typeof saveAsync;
  countChange: typeof countChange;
} = { subscribe: state.subscribe, save, retryAll, saveAsync, countChange };

// For the tests: a fresh document.
export function resetSaveState(): void {
  state.set({ errors: {}, pending: {}, changes: 0 });
  retries.clear();
  asyncCalls.clear();
}
