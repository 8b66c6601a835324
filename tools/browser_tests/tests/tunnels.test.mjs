// The tunnels page on the real program against the account stand-in, signed
// in: the form opened from the page address, its refusals sent nowhere, a
// tunnel made to a local http.server with its address on the clipboard, the
// row going online with the tunnel socket, a curl through the stand-in's
// visitor port getting the served file and the request log naming it,
// turning it off and on, and removal after the confirmation; the form driven
// by keyboard.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, shots, startAccountStandin, startLineChild, startServed, until } from "../lib/harness.mjs";
import { loadNative, nativeModuleMissing } from "../lib/native_module.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 1000 } });
});
after(async () => {
  await browser?.close();
});

const EMAIL = "tess@x.test";
const PASSWORD = "pw-tess-12345";

async function signIn(page) {
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(EMAIL);
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.locator(".signin-submit").click();
  await page.locator('[data-nav="tunnels"]').waitFor({ timeout: 20_000 });
}

test("the tunnels page against the stand-in", { timeout: 240_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("skipped: KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("skipped: KESTRUNE_RELAY_STANDIN is not set");
  const missing = nativeModuleMissing();
  if (missing) return t.skip(`skipped: ${missing}`);
  if (spawnSync("curl", ["--version"]).status !== 0) return t.skip("skipped: curl is not installed (scripts/setup installs it)");

  const stops = [];
  const home = mkdtempSync(join(tmpdir(), "kestrune-tunnels-"));
  stops.push(() => rmSync(home, { recursive: true, force: true }));
  try {
    const relay = await startLineChild(
      [process.env.KESTRUNE_RELAY_STANDIN, "--listen", "127.0.0.1:0", "--first-id", "123456789"],
      /^listening 127\.0\.0\.1:(\d+)/,
      "the relay stand-in",
    );
    stops.unshift(relay.stop);
    // A local web service to publish, serving one file.
    const served = join(home, "www");
    mkdirSync(served);
    writeFileSync(join(served, "hello.txt"), "hello through the tunnel\n");
    const web = await startLineChild(["python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"], /port (\d+)/, "python3 http.server", { cwd: served });
    stops.unshift(web.stop);
    const webPort = Number(web.m[1]);

    const scriptFile = join(home, "standin.script");
    const logFile = join(home, "standin.log");
    writeFileSync(scriptFile, `account ${EMAIL} ${PASSWORD} name=Tess\n`);
    const dir = join(home, "config", "com.kestrune.app");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relay.m[1]}`, device_name: "Desk One", ui_hardware_accel: false }), { mode: 0o600 });
    const requests = () =>
      readFileSync(logFile, "utf8")
        .split("\n")
        .filter((l) => l.startsWith("{"))
        .map((l) => JSON.parse(l))
        .filter((r) => typeof r.method === "string");
    const sent = (method, path) => requests().filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

    const standin = await startAccountStandin([], undefined, [
      "--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.m[1]}`, "--relay-key", "tun-relay-key",
    ]);
    stops.unshift(standin.stop);
    const real = await startServed({ exe, home, env: standin.env, display: true });
    stops.unshift(() => real.stop());

    const first = await openPage(context, real, "main");
    await first.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
    await signIn(first);
    await first.close();

    // The page address asks for the new-tunnel form.
    const page = await openPage(context, real, "main", "tunnels=new");
    await loadNative(page);
    const form = page.locator("[data-tunnel-form]");
    await form.waitFor({ timeout: 20_000 });
    const dialog = page.locator('[role="dialog"]');
    assert.equal(await dialog.locator("h2").textContent(), "New tunnel");

    // By keyboard: the fields in order, then the switch and the buttons.
    await page.locator("#tunnel-target").focus();
    const order = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("role") || document.activeElement?.textContent?.trim()));
    }
    assert.deepEqual(order, ["tunnel-label", "tunnel-name", "switch", "Cancel", "Make the tunnel"]);

    // A scheme other than http(s) is refused before anything is sent.
    await page.locator("#tunnel-target").fill("ftp://camera");
    await page.locator("#tunnel-target").press("Enter");
    const formError = page.locator("[data-form-error]");
    await formError.waitFor();
    assert.match(await formError.textContent(), /8123/);
    assert.equal(await page.locator(".field.bad #tunnel-target").count(), 1, "the target is marked bad");
    await shots(page, "tunnels-form-bad-target");

    // A reserved public name, under the name.
    await page.locator("#tunnel-target").fill(`127.0.0.1:${webPort}`);
    await page.locator("#tunnel-name").fill("www");
    await page.locator("#tunnel-name").press("Enter");
    const nameError = page.locator("[data-name-error]");
    await nameError.waitFor();
    assert.equal(await nameError.textContent(), "This name is taken.");
    await shots(page, "tunnels-form-reserved");
    assert.equal(sent("POST", "/v1/tunnels").length, 0, "nothing was sent for the refused forms");
    // Typing clears the name's error.
    await page.locator("#tunnel-name").press("Backspace");
    await until(async () => (await nameError.count()) === 0, 10_000, "the name error cleared");

    // Escape closes the form; the head's button opens it again.
    await page.keyboard.press("Escape");
    await until(async () => (await form.count()) === 0, 10_000, "the form closed");
    await page.locator(".kr-empty [data-new-tunnel]").focus();
    await page.keyboard.press("Enter");
    await form.waitFor();
    await page.locator("#tunnel-target").fill(`127.0.0.1:${webPort}/index.html`);
    await page.locator("#tunnel-label").fill("Web <b>files</b>");
    await page.locator("#tunnel-target").press("Enter");
    await until(async () => (await form.count()) === 0, 20_000, "the form closed after the save");
    assert.equal(sent("POST", "/v1/tunnels").length, 1, "one tunnel was made");
    // The target stays on this computer; the account gets the label and no Host header.
    const made = sent("POST", "/v1/tunnels")[0].body;
    assert.deepEqual(typeof made === "string" ? JSON.parse(made) : made, { label: "Web <b>files</b>", host_header: null });

    const row = page.locator("[data-group='this'] [data-tunnel]");
    await row.waitFor();
    assert.equal(await row.locator("[data-tunnel-name]").textContent(), "Web <b>files</b>", "the label shows as text");
    const address = await row.locator("[data-address]").inputValue();
    assert.match(address, /^https?:\/\//);
    await until(async () => (await page.evaluate(() => window.__kestruneNative.readClipboardText())) === address, 20_000, "the address on the clipboard");
    // The row goes online once the tunnel socket is up.
    await until(async () => (await row.getAttribute("data-state")) === "online", 60_000, "the row online");
    await shots(page, "tunnels-page");

    // The edit form shows the target as it was sent: normalised, without the plain scheme.
    await row.locator("[data-edit]").click();
    await form.waitFor();
    assert.equal(await page.locator("#tunnel-target").inputValue(), `127.0.0.1:${webPort}`);
    assert.equal(await dialog.locator("h2").textContent(), "Edit the tunnel");
    await page.keyboard.press("Escape");
    await until(async () => (await form.count()) === 0, 10_000, "the edit form closed");

    // A visitor of the public side: the stand-in's visitor port for this
    // tunnel carries curl through the tunnel socket to the http.server. The
    // row is online once this computer's socket is; the stand-in may take a
    // moment more to hand visitors to it, so a visitor let go is tried again.
    const id = await row.getAttribute("data-tunnel");
    const visitorPort = await standin.visitorPort(id);
    let got;
    await until(async () => {
      got = spawnSync("curl", ["-sS", "--max-time", "30", `http://127.0.0.1:${visitorPort}/hello.txt`], { encoding: "utf8", timeout: 40_000 });
      if (got.status === 0) return true;
      await new Promise((r) => setTimeout(r, 500));
      return false;
    }, 60_000, "a visit through the tunnel").catch((e) => {
      throw new Error(`${e.message}: ${got?.stderr}`);
    });
    assert.equal(got.stdout, "hello through the tunnel\n");

    // The request log names that visit.
    await row.locator("[data-log]").click();
    const log = page.locator("[data-tunnel-log]");
    const visit = log.locator("[data-log-row]", { hasText: "GET /hello.txt" });
    await visit.waitFor({ timeout: 20_000 });
    assert.equal(await visit.locator("[data-log-status]").textContent(), "200");
    assert.equal(await visit.locator("[data-log-from]").textContent(), "127.0.0.1");
    assert.equal(await visit.locator("[data-log-app]").textContent(), "curl");
    assert.match(await visit.locator("[data-log-app]").getAttribute("title"), /^curl\//);
    await shots(page, "tunnels-log");
    await dialog.locator(".btn-primary", { hasText: "Close" }).click();
    await until(async () => (await log.count()) === 0, 10_000, "the log closed");

    // Off, then on again.
    const patches = () => sent("PATCH", `/v1/tunnels/${id}`).length;
    const toggle = row.locator("[data-enable]");
    await toggle.click();
    await until(async () => (await row.getAttribute("data-state")) === "off", 20_000, "the row off");
    assert.equal(patches(), 1);
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await toggle.click();
    await until(async () => (await row.getAttribute("data-state")) !== "off", 20_000, "the row on again");
    assert.equal(patches(), 2);

    // Removal asks first.
    await row.locator("[data-remove]").click();
    await dialog.locator("h2", { hasText: "Remove this tunnel?" }).waitFor();
    assert.match(await page.locator("[data-remove-text]").textContent(), /Web <b>files<\/b>/);
    assert.equal(sent("DELETE", `/v1/tunnels/${id}`).length, 0, "nothing removed before the confirmation");
    await page.locator("[data-confirm-remove]").click();
    await until(async () => sent("DELETE", `/v1/tunnels/${id}`).length === 1, 20_000, "the DELETE");
    await page.locator(".kr-empty", { hasText: "No tunnels yet" }).waitFor({ timeout: 20_000 });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  } finally {
    for (const stop of stops) await stop();
  }
});
