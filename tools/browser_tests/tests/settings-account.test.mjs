// The account tab of the settings page on the real program against the
// account stand-in: signing in through the form, the card and this device,
// a seeded second device renamed inline (Enter commits, Escape sends
// nothing) and removed through the confirmation, the password change refused
// before any request and then made, and an account without a password.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, shots, startAccountStandin, startRelayStandin, startServed, until } from "../lib/harness.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 1000 } });
});
after(async () => {
  await browser?.close();
});

const ACC_EMAIL = "ada@x.test";
const ACC_PASSWORD = "pw-ada-12345";
const ACC_NEW_PASSWORD = "pw-ada-67890";
const NOPW_EMAIL = "nopw@x.test";
const NOPW_PASSWORD = "pw-nopw-12345";

async function acc_signIn(page, email, password) {
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(email);
  await form.locator('input[name="password"]').fill(password);
  await form.locator(".signin-submit").click();
  await page.locator('[data-nav="settings"]').waitFor({ timeout: 20_000 });
}

async function acc_openTab(page) {
  await page.locator('[data-nav="settings"]').click();
  await page.locator('[data-tab="account"]').click();
  await page.locator('[data-account="card"]').waitFor({ timeout: 20_000 });
}

test("the account tab against the stand-in", { timeout: 180_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("KESTRUNE_RELAY_STANDIN is not set");
  const relay = await startRelayStandin(process.env.KESTRUNE_RELAY_STANDIN);
  const home = mkdtempSync(join(tmpdir(), "kestrune-settings-account-"));
  const scriptFile = join(home, "standin.script");
  const logFile = join(home, "standin.log");
  writeFileSync(
    scriptFile,
    `account ${ACC_EMAIL} ${ACC_PASSWORD} name=Ada\n` +
      `account ${NOPW_EMAIL} ${NOPW_PASSWORD} has-password=false\n` +
      `device ${ACC_EMAIL} "Study PC" platform=windows relay_id=987654321 online=true allow_agent=true\n`,
  );
  const dir = join(home, "config", "com.kestrune.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relay.port}`, device_name: "Desk One", ui_hardware_accel: false }), { mode: 0o600 });
  const requests = () =>
    readFileSync(logFile, "utf8")
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l))
      .filter((r) => typeof r.method === "string");
  const sent = (method, path) => requests().filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

  const standin = await startAccountStandin([], undefined, [
    "--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.port}`, "--relay-key", "acc-relay-key",
  ]);
  let real;
  try {
    real = await startServed({ exe, home, env: standin.env });
    const page = await openPage(context, real, "main");
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
    await acc_signIn(page, ACC_EMAIL, ACC_PASSWORD);
    await acc_openTab(page);

    assert.equal(await page.locator("[data-account-name]").textContent(), "Ada");
    assert.equal(await page.locator("[data-account-email]").textContent(), ACC_EMAIL);
    assert.equal(await page.locator(".account-avatar").textContent(), "A");
    // Online through the relay stand-in: the name and the device id in groups of three.
    await page.locator("[data-this-device]", { hasText: /^Desk One · \d{3} \d{3} \d{3}$/ }).waitFor({ timeout: 30_000 });
    await page.locator('[data-block="mfa"]').waitFor();

    const study = page.locator("[data-device]", { hasText: "Study PC" });
    await study.waitFor();
    assert.equal(await study.locator("[data-device-line]").textContent(), "Windows · 987 654 321 · AI agents allowed");
    const mine = page.locator("[data-device]", { has: page.locator("[data-this-tag]") });
    assert.match(await mine.locator("[data-device-name]").textContent(), /Desk One/);
    assert.equal(await mine.locator("[data-remove]").count(), 0, "this device has no remove button");
    const studyId = await study.getAttribute("data-device");
    await shots(page, "settings-account");

    // The profile's name: saved, then the note goes once the input differs again.
    const nameInput = page.locator("[data-profile-name]");
    const save = page.locator('[data-block="profile"] form.profile-name button[type=submit]');
    assert.equal(await save.isDisabled(), true, "the current name cannot be saved again");
    await nameInput.fill("  Ada L  ");
    await save.click();
    await page.locator("[data-name-saved]").waitFor();
    await page.locator("[data-account-name]", { hasText: "Ada L" }).waitFor();
    await nameInput.press("End");
    await page.keyboard.type("x");
    await page.locator("[data-name-saved]").waitFor({ state: "detached" });
    await nameInput.fill("Ada");
    await save.click();
    await page.locator("[data-account-name]", { hasText: /^Ada$/ }).waitFor();

    // Rename by keyboard: the edit button, the new name, Enter.
    const row = page.locator(`[data-device="${studyId}"]`);
    await row.locator("[data-edit]").focus();
    await page.keyboard.press("Enter");
    const input = row.locator("input[data-rename]");
    await input.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-rename")), true, "the input has the focus");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("Den");
    await page.keyboard.press("Enter");
    await until(() => sent("PATCH", `/v1/devices/${studyId}`).length === 1, 10_000, "the rename's PATCH");
    assert.deepEqual(sent("PATCH", `/v1/devices/${studyId}`)[0].body, { name: "Den" });
    const den = page.locator(`[data-device="${studyId}"]`);
    await den.locator("[data-device-name]", { hasText: "Den" }).waitFor();

    // Escape restores and sends nothing; so does committing the same name.
    await den.locator("[data-edit]").click();
    await den.locator("input[data-rename]").fill("Something else");
    await den.locator("input[data-rename]").press("Escape");
    await den.locator("[data-device-name]", { hasText: "Den" }).waitFor();
    await den.locator("[data-edit]").click();
    await den.locator("input[data-rename]").press("Enter");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(sent("PATCH", `/v1/devices/${studyId}`).length, 1, "Escape or an unchanged name sent a rename");

    // The removal asks first; the dialog keeps the focus and Escape closes it.
    await den.locator("[data-remove]").click();
    const dialog = page.getByRole("dialog", { name: "Remove the device?" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /“Den”/);
    await shots(page, "settings-account-remove");
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, "the focus left the dialog");
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(sent("DELETE", `/v1/devices/${studyId}`).length, 0);
    await den.locator("[data-remove]").click();
    await dialog.locator("[data-remove-confirm]").click();
    await dialog.waitFor({ state: "detached" });
    await den.waitFor({ state: "detached" });
    assert.equal(sent("DELETE", `/v1/devices/${studyId}`).length, 1);

    // The password: nine characters are refused before any request.
    await page.locator("[data-pw-open]").click();
    await page.locator('[data-pw="current"]').fill(ACC_PASSWORD);
    assert.equal(await page.locator('[data-pw="current"]').getAttribute("autocomplete"), "current-password");
    assert.equal(await page.locator('[data-pw="new"]').getAttribute("autocomplete"), "new-password");
    await page.locator('[data-pw="new"]').fill("123456789");
    await page.locator('[data-pw="confirm"]').fill("123456789");
    await page.locator("[data-pw-form] button[type=submit]").click();
    await page.locator("[data-pw-error]", { hasText: "10 characters" }).waitFor();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(sent("POST", "/v1/me/password").length, 0, "a refused password was sent");
    await page.locator('[data-pw="new"]').fill(ACC_NEW_PASSWORD);
    await page.locator('[data-pw="confirm"]').fill(ACC_NEW_PASSWORD);
    await page.locator("[data-pw-form] button[type=submit]").click();
    await page.locator("[data-pw-changed]").waitFor();
    assert.equal(sent("POST", "/v1/me/password").length, 1);
    assert.equal(await page.locator("[data-pw-form]").count(), 0, "the form closed");

    // Signed out and in again with the new password.
    await page.locator("[data-sign-out]").click();
    await page.locator(".gate form.signin-form").waitFor({ timeout: 20_000 });
    await acc_signIn(page, ACC_EMAIL, ACC_NEW_PASSWORD);
    await acc_openTab(page);
    assert.equal(await page.locator("[data-account-name]").textContent(), "Ada");

    // An account without a password: no password form, no two-step row.
    await page.locator("[data-sign-out]").click();
    await page.locator(".gate form.signin-form").waitFor({ timeout: 20_000 });
    await acc_signIn(page, NOPW_EMAIL, NOPW_PASSWORD);
    await acc_openTab(page);
    await page.locator("[data-sso-password]").waitFor();
    assert.equal(await page.locator("[data-pw-open]").count(), 0);
    assert.equal(await page.locator('[data-block="mfa"]').count(), 0);
    assert.equal(await page.locator(".account-avatar").textContent(), "N", "the e-mail's letter without a name");
    await shots(page, "settings-account-nopassword");
    await page.close();
  } finally {
    await real?.stop();
    standin.stop();
    relay.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
