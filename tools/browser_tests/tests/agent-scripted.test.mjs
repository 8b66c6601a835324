// The AI agent page on the scripted harness, for what the account stand-in
// does not say: a consent change the server refuses with its detail, one it
// cannot be reached for, both switches held while a change runs, the unlock
// password's answer of a build without it, and a connected-app list with a
// duplicate id.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, script, shots, startServed, waitCall } from "../lib/harness.mjs";
import { mainWith } from "../lib/pages.mjs";

let app;
let browser;
let context;
before(async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  app = await startServed({ exe });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 1200 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const ok = (value, delayMs = 0) => [{ ok: true, value, delayMs }];
const STATUS = {
  signed_in: true, guest: false, server: "https://acct.example.com/", link: "online", allow_agent: true, allow_shell: false,
  unlock_supported: true, unlock_password: false, user: { id: "u1", email: "ada@example.org", name: "Ada" }, device: { name: "Desk One" },
};
const APP = { id: "a1", client_id: "c1", client_name: "Helper", scopes: [], created_at: null, last_used_at: null, expires_at: null };
const BASE = {
  account_status: ok(STATUS),
  get_config: ok({ relay: "127.0.0.1:9", device_name: "Desk One" }),
  go_online: ok("123456789"),
  session_password: ok("pw"),
  auto_connect_target: ok(null),
  local_caps: ok({ platform: "linux", encoders: [], decoders: [] }),
  window_button_layout: ok(""),
  account_agents: ok([APP, APP]),
  account_agent_activity: ok([]),
  account_data_get: ok(null),
};

test("refusals the stand-in does not make", { timeout: 120_000 }, async () => {
  const { page, fresh } = await mainWith(context, app, BASE);
  await page.locator('[data-nav="agent"]').click();
  const switches = page.locator('[data-block="consent"] [role="switch"]');
  await switches.first().waitFor();
  assert.equal(await page.locator("[data-connection]").getAttribute("data-connection"), "online");

  // Refused with a detail: shown as the server put it, the switch stays off.
  await script(page, "account_set_allow_shell", [{ ok: false, value: { status: 403, detail: "Commands are not offered on this plan." }, delayMs: 400 }]);
  await switches.nth(1).click();
  await waitCall(page, "account_set_allow_shell", { match: fresh });
  // One change at a time: both switches wait for the answer.
  assert.deepEqual(await switches.evaluateAll((s) => s.map((b) => b.disabled)), [true, true]);
  const error = page.locator("[data-consent-error]");
  await error.waitFor();
  assert.equal(await error.textContent(), "Commands are not offered on this plan.");
  assert.equal(await switches.nth(1).getAttribute("aria-checked"), "false");
  assert.deepEqual(await switches.evaluateAll((s) => s.map((b) => b.disabled)), [false, false]);

  // Unreachable: the network words.
  await script(page, "account_set_allow_shell", [{ ok: false, value: { status: null, detail: "connection refused" } }]);
  await switches.nth(1).click();
  await page.locator("[data-consent-error]", { hasText: "Cannot connect to the account server." }).waitFor();

  // A list with one id twice is refused with its words.
  assert.equal(
    await page.locator("[data-access-error]").textContent(),
    "The server returned an invalid connected-app list. Refresh or update the account server.",
  );

  // A build without the unlock store answers as it does; the typed password stays.
  await page.locator("[data-unlock-password]").fill("secret-pw");
  await page.locator("[data-unlock-save]").click();
  await page.locator("[data-unlock-error]").waitFor();
  assert.match(await page.locator("[data-unlock-error]").textContent(), /not available in this build/);
  assert.equal(await page.locator("[data-unlock-password]").inputValue(), "secret-pw");
  await shots(page, "agent-refusals");
  await page.close();
});
