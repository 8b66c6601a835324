// Light or dark, one choice per window, kept in step across the windows.
// Imported by the layout, so every window applies it before its first paint.

import { get, writable, type Readable } from "svelte/store";
import { emit, insideShell, listen, setWindowTheme } from "../shell/ipc";
import { readStored, storageKey, writeStored, forgetUnsaved } from "./storage";

export const THEME_KEY = "theme.v1";
export const THEME_EVENT = "theme-changed";

const state = writable({ dark: false });
export const theme: Readable<{ dark: boolean }> = { subscribe: state.subscribe };

export function isDark(): boolean {
  return get(state).dark;
}

// Only "dark" and "light" are choices; anything else is no choice (light).
function storedChoice(): boolean | null {
  const v = readStored(THEME_KEY);
  return v === "dark" ? true : v === "light" ? false : null;
}

let applied = 0;
let nativeChain: Promise<void> = Promise.resolve();

export function applyTheme(dark: boolean = isDark()): void {
  const value = dark ? "dark" : "light";
  if (typeof document !== "undefined") document.documentElement.setAttribute("data-theme", value);
  if (!insideShell()) return;
  const mine = ++applied;
  // One native call at a time; a choice overtaken while waiting is never sent.
  nativeChain = nativeChain.then(() => {
    if (mine !== applied) return;
    return setWindowTheme(value).then(
      () => undefined,
      () => undefined,
    );
  });
}

export function setDark(dark: boolean): void {
  writeStored(THEME_KEY, dark ? "dark" : "light");
  state.set({ dark });
  applyTheme(dark);
  if (insideShell()) emit(THEME_EVENT, dark).catch(() => undefined);
}

export function toggleTheme(): void {
  setDark(!isDark());
}

export function adoptTheme(dark: boolean): void {
  if (dark === isDark()) return;
  state.set({ dark });
  applyTheme(dark);
}

let windowFollowing = false;
let shellFollowing = false;

// Safe to call again: each way of following is installed once, the shell's
// event as soon as the page runs inside the shell.
export function followTheme(): void {
  if (typeof window === "undefined") return;
  if (!windowFollowing) {
    windowFollowing = true;
    window.addEventListener("storage", (e) => {
      if (e.key !== storageKey(THEME_KEY)) return;
      forgetUnsaved(THEME_KEY);
      adoptTheme(e.newValue === "dark");
    });
    window.addEventListener("focus", () => {
      const choice = storedChoice();
      if (choice !== null) adoptTheme(choice);
    });
  }
  if (!shellFollowing && insideShell()) {
    shellFollowing = true;
    listen(THEME_EVENT, (payload) => {
      if (typeof payload === "boolean") adoptTheme(payload);
    }).catch(() => {
      shellFollowing = false;
    });
  }
}

state.set({ dark: storedChoice() === true });
applyTheme();
followTheme();
