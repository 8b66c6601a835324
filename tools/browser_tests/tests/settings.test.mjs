// The settings page on the scripted harness (kestrune-served-harness): every
// tab reached by keyboard alone, the save of a name and a port, a refused
// port, the router's mapping and its poll, machine access, a failing save
// with its retry, and the update dialog; and on the real program the
// interface's hardware acceleration switched off before the web view starts,
// and the settings saved into config.json by the real program.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, rmdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { calls, invoke, launchBrowser, openPage, script, shots, startAccountStandin, startServed, until, waitCall } from "../lib/harness.mjs";
import { mainWith, tabTo } from "../lib/pages.mjs";

let app;
let browser;
let context;
before(async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  app = await startServed({ exe });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const CONFIG = { relay: "127.0.0.1:9", network_mode: "auto", node_port: 0, device_name: "Kestrune Device", avatar_mode: "user", connect_password: "" };
const ok = (value) => [{ ok: true, value }];

const BASE = {
  account_status: ok({ signed_in: true, guest: false, user: { id: "u1", email: "ada@example.org", name: "Ada" } }),
  get_config: ok(CONFIG),
  set_config: ok(null),
  go_online: ok("123456789"),
  session_password: ok("pw"),
  auto_connect_target: ok(null),
  local_caps: ok({ platform: "linux", encoders: [], decoders: [] }),
  window_button_layout: ok(""),
  device_user_name: ok("ada"),
  node_port: ok(40500),
  port_mapping_status: ok({ external: "203.0.113.7:40500", method: "upnp" }),
  machine_access_status: ok({ available: true, enrolled: true, hosting: true, user: "ada", machineIdentity: true }),
  log_dir_path: ok("/home/ada/.local/share/com.kestrune.app/logs"),
  // The main window sends the host its stream preferences once they load.
  set_stream_settings: ok(null),
};

async function openSettings(page) {
  await tabTo(page, '[data-nav="settings"]');
  await page.keyboard.press("Enter");
  await page.locator("nav.settings-rail").waitFor();
}

async function openTab(page, id) {
  await tabTo(page, `[data-tab="${id}"]`);
  await page.keyboard.press("Enter");
  await page.locator(`[data-pane="${id}"]`).waitFor();
}

test("every tab by keyboard alone; a name and a port saved, a bad port refused; the mapping and its poll", { timeout: 120_000 }, async () => {
  const { page, fresh } = await mainWith(context, app, BASE);
  await openSettings(page);
  assert.equal(await page.locator('nav.settings-rail [aria-current="page"]').getAttribute("data-tab"), "display");
  await shots(page, "settings-display");

  await openTab(page, "general");
  assert.equal(await page.evaluate(() => document.activeElement.matches(":focus-visible")), true);
  await shots(page, "settings-general-focus");
  const name = page.getByRole("textbox", { name: "Display name" });
  assert.equal(await name.inputValue(), "");
  await tabTo(page, '[data-row="displayName"]');
  await page.keyboard.type("  Bar Host 42  ");
  await page.keyboard.press("Tab");
  const [saved] = await waitCall(page, "set_config", { match: fresh });
  assert.equal(saved.args.config.device_name, "Bar Host 42");
  await page.locator(".kr-toast", { hasText: "Settings saved." }).waitFor();
  await shots(page, "settings-toast");

  await openTab(page, "network");
  await page.locator("[data-mapping]", { hasText: "UPnP" }).waitFor();
  await tabTo(page, '[data-row="nodePort"]');
  await page.keyboard.type("70000");
  await page.keyboard.press("Tab");
  const port = page.locator('[data-row="nodePort"]');
  await until(async () => (await port.getAttribute("aria-invalid")) === "true", 5000, "the port marked invalid");
  const note = await port.getAttribute("aria-describedby");
  assert.match(await page.locator(`#${note}`).textContent(), /\S/);
  assert.equal((await calls(page, "set_config")).filter(fresh).length, 1, "a refused port saves nothing");
  await shots(page, "settings-network-invalid");
  await tabTo(page, '[data-row="nodePort"]');
  await page.keyboard.press("Control+a");
  await page.keyboard.type("40123");
  await page.keyboard.press("Tab");
  const ports = await waitCall(page, "set_config", { count: 2, match: fresh });
  assert.equal(ports[1].args.config.node_port, 40123);
  await tabTo(page, '[data-value="relay-only"]');
  await page.keyboard.press("Enter");
  const modes = await waitCall(page, "set_config", { count: 3, match: fresh });
  assert.deepEqual([modes[2].args.config.network_mode, modes[2].args.config.node_port], ["relay-only", 40123]);
  await page.locator("[data-mapping]", { hasText: "relay" }).waitFor();

  // The poll runs every 3 s while the tab is shown and stops when it is left.
  const polls = () => calls(page, "port_mapping_status").then((c) => c.filter(fresh).length);
  const seen = await polls();
  await until(async () => (await polls()) > seen, 8000, "another mapping poll");
  await openTab(page, "security");
  const left = await polls();
  await new Promise((r) => setTimeout(r, 7000));
  assert.equal(await polls(), left, "the poll went on after the tab was left");

  await page.locator("[data-access-note]", { hasText: "ada" }).waitFor();
  await tabTo(page, '[data-row="connectPw"]');
  await page.keyboard.type("abcdefg");
  await page.keyboard.press("Tab");
  await page.locator('[data-pw-short][role="alert"]').waitFor();
  await shots(page, "settings-security-short");
  await tabTo(page, '[data-row="connectPw"]');
  await page.keyboard.press("Control+a");
  await page.keyboard.type("abcdefgh1");
  await page.keyboard.press("Tab");
  const pws = await waitCall(page, "set_config", { count: 4, match: fresh });
  assert.equal(pws[3].args.config.connect_password, "abcdefgh1");
  await page.close();
});

test("a failing save shows the banner and keeps the value; the retry sends it", { timeout: 90_000 }, async () => {
  const { page, fresh } = await mainWith(context, app, { ...BASE, set_config: [{ ok: false, value: "config.json: Is a directory" }] });
  await openSettings(page);
  await openTab(page, "general");
  await tabTo(page, '[data-row="displayName"]');
  await page.keyboard.type("Desk 7");
  await page.keyboard.press("Tab");
  const banner = page.locator('[data-banner="config"]');
  await banner.waitFor();
  assert.match(await banner.textContent(), /config\.json: Is a directory/);
  assert.equal(await page.locator('[data-row="displayName"]').inputValue(), "Desk 7");
  await shots(page, "settings-banner");
  await script(page, "set_config", ok(null));
  await banner.getByRole("button").click();
  const sent = await waitCall(page, "set_config", { count: 2, match: fresh });
  assert.equal(sent[1].args.config.device_name, "Desk 7");
  await banner.waitFor({ state: "detached" });
  await page.close();
});

test("without an updater, Check now ends in the failed check", { timeout: 60_000 }, async () => {
  const { page } = await mainWith(context, app, BASE);
  await openSettings(page);
  await openTab(page, "general");
  const id = await page.getByRole("button", { name: /Check now/ }).getAttribute("id");
  await tabTo(page, `[id="${id}"]`, 80);
  await page.keyboard.press("Enter");
  await page.locator("[data-update-status]", { hasText: "The check failed." }).waitFor({ timeout: 15_000 });
  await shots(page, "settings-general");
  await page.close();
});

test("an offered update through the dialog", { timeout: 90_000 }, async () => {
  const { page } = await mainWith(context, app, {
    ...BASE,
    "plugin:updater|check": ok({ rid: 4, version: "2.0.0", currentVersion: "1.2.3", body: "Faster start." }),
    self_update_possible: ok(true),
  });
  await openSettings(page);
  await openTab(page, "general");
  await page.getByRole("button", { name: /Check now/ }).click();
  const view = page.getByRole("button", { name: /View the update/ });
  await view.waitFor();
  await view.click();
  const dialog = page.getByRole("dialog", { name: "An update is available" });
  await dialog.waitFor();
  await shots(page, "settings-update-dialog");
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press("Tab");
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, "focus left the dialog");
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.close();
});

test("the real program paints in software when the settings turn acceleration off", { timeout: 90_000 }, async () => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  for (const [accel, painted] of [[false, true], [true, false]]) {
    const home = mkdtempSync(join(tmpdir(), "kestrune-settings-"));
    const dir = join(home, "config", "com.kestrune.app");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: "127.0.0.1:9", ui_hardware_accel: accel }), { mode: 0o600 });
    // Absent in the child (undefined is left out), so the start-up decides it.
    const real = await startServed({ exe, home, env: { WEBKIT_DISABLE_COMPOSITING_MODE: undefined } });
    try {
      const page = await openPage(context, real, "main");
      assert.deepEqual(await invoke(page, "webview_sw_painted", {}), { ok: true, value: painted }, `ui_hardware_accel ${accel}`);
      await page.close();
    } finally {
      await real.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
});

// The real program behind the page: what the page saves is what config.json
// holds, a refused value leaves the file as it was, a restart shows the saved
// values, and a config.json that cannot be written keeps the value on screen
// until the retry succeeds; the Logs row opens the log folder.
test("on the real program the page's saves reach config.json, survive a restart and wait out an unwritable file", { timeout: 180_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const email = "settings@x.test";
  const password = "pw-settings-1";
  const standin = await startAccountStandin([[email, password]]);
  const home = mkdtempSync(join(tmpdir(), "kestrune-settings-real-"));
  const dir = join(home, "config", "com.kestrune.app");
  const file = join(dir, "config.json");
  const stored = () => JSON.parse(readFileSync(file, "utf8"));
  const storedHas = (key, value) => {
    try {
      return stored()[key] === value;
    } catch {
      return false;
    }
  };
  // A recording opener first on PATH: the Logs row opens the folder through it.
  const bin = join(home, "bin");
  const opened = join(home, "opened.txt");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" > "${opened}.tmp" && mv "${opened}.tmp" "${opened}"\n`, { mode: 0o755 });
  let real;
  const open = async () => {
    real = await startServed({ exe, home, env: { ...standin.env, PATH: `${bin}:${process.env.PATH}` } });
    const page = await openPage(context, real, "main");
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 15_000 });
    return page;
  };
  const openSettingsAt = async (page, tab) => {
    await page.locator('[data-nav="settings"]').click();
    await page.locator(`[data-tab="${tab}"]`).click();
    await page.locator(`[data-pane="${tab}"]`).waitFor();
  };
  const enter = async (page, row, text) => {
    await page.locator(`[data-row="${row}"]`).fill(text);
    await page.locator(`[data-row="${row}"]`).press("Tab");
  };
  try {
    let page = await open();
    const signedIn = await invoke(page, "account_login", { server: "", email, password });
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
    await page.reload();
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 15_000 });

    await openSettingsAt(page, "general");
    await enter(page, "displayName", "  Bar Host 42  ");
    await until(() => storedHas("device_name", "Bar Host 42"), 10_000, "the name in config.json");
    await openSettingsAt(page, "network");
    await enter(page, "nodePort", "40123");
    await until(() => storedHas("node_port", 40123), 10_000, "the port in config.json");
    await page.locator('[data-value="relay-only"]').click();
    await until(() => storedHas("network_mode", "relay-only"), 10_000, "relay-only in config.json");
    await openSettingsAt(page, "security");
    await enter(page, "connectPw", "abcdefgh1");
    await until(() => storedHas("connect_password", "abcdefgh1"), 10_000, "the password in config.json");
    assert.equal(statSync(file).mode & 0o777, 0o600, "config.json is the user's alone");
    assert.equal(statSync(dir).mode & 0o777, 0o700, "its folder is the user's alone");

    // A refused port is never sent: the file stays byte for byte.
    const before = readFileSync(file);
    await openSettingsAt(page, "network");
    await enter(page, "nodePort", "70000");
    await until(async () => (await page.locator('[data-row="nodePort"]').getAttribute("aria-invalid")) === "true", 5000, "the port marked invalid");
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(readFileSync(file), before, "a refused port changed config.json");
    await page.close();
    await real.stop();

    page = await open();
    await openSettingsAt(page, "general");
    assert.equal(await page.locator('[data-row="displayName"]').inputValue(), "Bar Host 42");
    await openSettingsAt(page, "network");
    assert.equal(await page.locator('[data-row="nodePort"]').inputValue(), "40123");
    assert.equal(await page.locator('[data-value="relay-only"]').getAttribute("aria-pressed"), "true");

    // The Logs row makes the log folder, hands it to the opener and shows it.
    const logs = join(home, "data", "com.kestrune.app", "logs");
    await openSettingsAt(page, "general");
    await page.getByRole("button", { name: /Open the logs/ }).click();
    await page.locator("[data-log-path]", { hasText: logs }).waitFor();
    await until(() => existsSync(opened), 10_000, "the opener to be started");
    assert.equal(readFileSync(opened, "utf8"), `1|${logs}\n`);
    assert.equal(statSync(logs).isDirectory(), true);

    // config.json replaced by a folder: the save fails, the banner shows and
    // the value stays; once the folder is gone the retry writes it.
    rmSync(file);
    mkdirSync(file);
    await openSettingsAt(page, "general");
    await enter(page, "displayName", "Desk 7");
    const banner = page.locator('[data-banner="config"]');
    await banner.waitFor();
    assert.equal(await page.locator('[data-row="displayName"]').inputValue(), "Desk 7");
    await shots(page, "settings-real-banner");
    rmdirSync(file);
    await banner.getByRole("button").click();
    await banner.waitFor({ state: "detached" });
    await until(() => storedHas("device_name", "Desk 7"), 10_000, "the retried name in config.json");
    assert.equal(stored().node_port, 40123, "the retry kept the other values");
    await page.close();
  } finally {
    await real?.stop();
    standin.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
