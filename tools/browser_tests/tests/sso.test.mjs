// Single sign-on on the real program: the page asks for it, the program
// hands the provider's address to the user's browser (a recording xdg-open
// here), Chromium fills and submits the provider's own sign-in form at the
// account stand-in, the provider sends the browser back to the program's
// loopback page, and the program is signed in.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, shots, startAccountStandin, startServed, until } from "../lib/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the provider's form filled in Chromium signs the program in", { timeout: 120_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const home = mkdtempSync(join(tmpdir(), "kestrune-sso-"));
  const script = join(home, "standin.script");
  writeFileSync(script, "sso-org org.test Org\nsso-idp form\n");
  const standin = await startAccountStandin([], process.env.KESTRUNE_ACCOUNT_STANDIN, ["--script", script]);
  // The user's browser: a recording opener first on PATH.
  const bin = join(home, "bin");
  const opened = join(home, "opened.txt");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" > "${opened}.tmp" && mv "${opened}.tmp" "${opened}"\n`, { mode: 0o755 });
  let app;
  const context = await browser.newContext();
  // The provider is the stand-in, whose certificate authority only the program trusts.
  const user = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    app = await startServed({ exe, home, env: { ...standin.env, PATH: `${bin}:${process.env.PATH}` } });
    const page = await openPage(context, app, "main", "session=0");
    const email = "ada@org.test";
    const found = await invoke(page, "account_sso_discover", { server: "", email });
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.equal(found.value.sso, true, JSON.stringify(found));

    const login = invoke(page, "account_sso_login", { server: "", email });
    await until(() => existsSync(opened), 20_000, "the provider's address handed to the browser");
    const [count, address] = readFileSync(opened, "utf8").trim().split("|");
    assert.equal(count, "1", "the opener gets the address as its one argument");
    assert.ok(address.startsWith(`${standin.base}/v1/auth/sso/start?`), address);

    const tab = await user.newPage();
    await tab.goto(address);
    await tab.locator("#email", { hasText: email }).waitFor({ timeout: 20_000 });
    await tab.locator("#password").fill("anything at all");
    await Promise.all([tab.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\//, { timeout: 20_000 }), tab.locator("#submit").click()]);
    await tab.getByText("You are signed in to Kestrune. You can close this window.").waitFor({ timeout: 20_000 });
    await shots(tab, "sso-signed-in");

    const done = await login;
    assert.equal(done.ok, true, JSON.stringify(done));
    const status = await invoke(page, "account_status", {});
    assert.equal(status.ok, true, JSON.stringify(status));
    assert.equal(status.value.signed_in, true, JSON.stringify(status.value));
    assert.equal(status.value.user?.email, email, JSON.stringify(status.value));
    await tab.close();
    await page.close();
  } finally {
    await user.close().catch(() => {});
    await context.close().catch(() => {});
    await app?.stop();
    standin.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
