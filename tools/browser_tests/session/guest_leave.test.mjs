// Leaving guest mode while a helper is connected: a real host in guest mode
// (started with the guest command, online through the stand-ins) and a real
// signed-in viewer connected to it with the host's password. Signing in on
// the guest home asks first; staying keeps the session, going on returns to
// the gate. Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, shots } from "../lib/harness.mjs";
import { createRun, pairMissing, playFromHome, startPair } from "../lib/pair.mjs";

const TEXT = JSON.parse(readFileSync(new URL("../../../ui/src/lib/texts/table.json", import.meta.url), "utf8"));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "helper@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const programs = Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]]));

let run;
let browser;
let pair;

before(async () => {
  if (pairMissing(PROGRAMS)) return;
  run = createRun({ name: "guest-leave", programs });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1000, height: 1300 } });
  const viewerContext = await browser.newContext({ viewport: { width: 900, height: 600 } });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext, signIn: false });
});

after(async () => {
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

async function must(page, cmd, args) {
  const r = await invoke(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.value)}`);
  return r.value;
}

test("signing in with a helper connected asks first", { timeout: 240_000 }, async (t) => {
  const why = pairMissing(PROGRAMS);
  if (why) return t.skip(why);
  const { hostPage, page, connectPassword } = pair;

  const status = await must(hostPage, "account_guest_start", { server: "" });
  assert.equal(status.guest, true);
  // The page boots again in guest mode first: its start goes online too, and a
  // viewer's handshake that meets the host going online anew can time out.
  await hostPage.reload();
  await hostPage.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  const guestHome = hostPage.locator(".guest-home");
  await guestHome.waitFor({ timeout: 30_000 });
  const id = String(await must(hostPage, "go_online", {})).replace(/\s+/g, "");
  await run.until(async () => {
    const caps = await invoke(hostPage, "local_caps", {});
    return caps.ok && caps.value !== null;
  }, 60_000, "the host's capability probe");

  await must(page, "account_login", { server: "", email: EMAIL, password: PASSWORD });
  await page.reload();
  await page.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  // Online before the connect, or it answers "go online first".
  await must(page, "go_online", {});
  await playFromHome(page, id, connectPassword);

  await guestHome.locator('[data-list="incoming"] [data-sid]').first().waitFor({ timeout: 30_000 });
  await guestHome.locator('[data-action="sign-in"]').click();
  const ask = guestHome.locator(".guest-leave");
  await ask.waitFor();
  assert.equal((await ask.locator("span").first().textContent()).trim(), TEXT["guest.leaveConfirm"]);
  await shots(hostPage, "guest-home-leave-ask");

  // Staying keeps guest mode and the helper's session.
  await ask.locator('[data-action="leave-no"]').click();
  await guestHome.locator('[data-action="sign-in"]').waitFor();
  assert.equal((await must(hostPage, "account_status", {})).guest, true);
  assert.equal(await page.getByTestId("session-view").count(), 1);

  await guestHome.locator('[data-action="sign-in"]').click();
  await ask.locator('[data-action="leave-yes"]').click();
  await hostPage.locator(".gate").waitFor({ timeout: 30_000 });
  assert.equal((await must(hostPage, "account_status", {})).guest, false);
});
