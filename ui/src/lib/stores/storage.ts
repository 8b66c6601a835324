// The page's local storage, every key under "kestrune.". A write that fails
// (quota, private mode) never throws into the caller and never leaves a
// partial text: the change stands in memory for this document, and the
// native log hears about it once per key until a write of it works again.

import { errorText, uiLog } from "../native/log";

export const KEY_PREFIX = "kestrune.";

export type WriteResult = { ok: true } | { ok: false; message: string };

// Values whose write failed, so this window keeps reading its own change.
const unsaved = new Map<string, string | null>();
const reported = new Set<string>();

export function storageKey(name: string): string {
  return KEY_PREFIX + name;
}

function store(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readStored(name: string): string | null {
  const key = storageKey(name);
  if (unsaved.has(key)) return unsaved.get(key) ?? null;
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function failed(key: string, value: string | null, err: unknown): WriteResult {
  unsaved.set(key, value);
  const message = errorText(err);
  if (!reported.has(key)) {
    reported.add(key);
    void uiLog("error", `[storage] cannot save ${key}: ${message}`);
  }
  return { ok: false, message };
}

function succeeded(key: string): WriteResult {
  unsaved.delete(key);
  reported.delete(key);
  return { ok: true };
}

export function writeStored(name: string, value: string): WriteResult {
  const key = storageKey(name);
  try {
    const s = store();
    if (!s) throw new Error("local storage is not available");
    // setItem either stores the whole text or throws and keeps the old one.
    s.setItem(key, value);
    return succeeded(key);
  } catch (err) {
    return failed(key, value, err);
  }
}

export function removeStored(name: string): WriteResult {
  const key = storageKey(name);
  try {
    const s = store();
    if (!s) throw new Error("local storage is not available");
    s.removeItem(key);
    return succeeded(key);
  } catch (err) {
    return failed(key, null, err);
  }
}

// Another window changed a key: its value replaces any change of ours that
// never reached storage.
export function forgetUnsaved(name: string): void {
  unsaved.delete(storageKey(name));
}

// For the tests: a fresh document.
export function resetStorageState(): void {
  unsaved.clear();
  reported.clear();
}
