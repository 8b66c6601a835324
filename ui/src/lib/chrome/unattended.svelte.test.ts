// The main content hands the home view the saved unattended-access setting,
// read at mount and again after every save of the settings.

import { afterEach, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import type { Seen } from "../testing/stubs";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;

afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  document.body.innerHTML = "";
});

test("unattended access reaches the home view, and follows a saved change", async () => {
  let config: unknown = { unattended_access: true };
  shell = fakeShell((cmd) => (cmd === "get_config" ? config : null));
  vi.resetModules();
  svelte = await import("svelte");
  const { views } = await import("../root/views");
  const { stubView } = await import("../testing/stubs");
  const { SIDEBAR } = await import("../root/layout");
  const { configSaved } = await import("../stores/configRevision");
  const seen: Seen = {};
  views.homeView = stubView("home", seen);
  const MainContent = (await import("./MainContent.svelte")).default;
  app = svelte.mount(MainContent, { target: document.body, props: { view: "home", nav: SIDEBAR, onView: () => {}, onClearConnectErr: () => {}, onGoOnline: () => {} } });
  await settle(20);
  svelte.flushSync();
  expect(seen.home.unattended).toBe(true);
  config = { unattended_access: false };
  configSaved();
  await settle(20);
  svelte.flushSync();
  expect(seen.home.unattended).toBe(false);
  expect(shell.calls.filter((c) => c.cmd === "get_config")).toHaveLength(2);
});
