// Two real programs signed in to one account: the second publishes its own
// http.server as a tunnel from its tunnels page; the first lists it under
// the other computers, opens it here as a forward, and a curl to the
// forward's local address gets the served file through the relay stand-in;
// the forward counts the connection and stopping it removes it.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, shots, startAccountStandin, startServed, until } from "../lib/harness.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 1000 } });
});
after(async () => {
  await browser?.close();
});

const EMAIL = "fwd@x.test";
const PASSWORD = "pw-fwd-12345";
const FILE = "served by the other computer\n";

function startChild(argv, match, what, options = {}) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], ...options });
  const lines = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${what} did not start:\n${lines.join("\n")}`));
    }, 20_000);
    const onLine = (line) => {
      lines.push(line);
      const m = line.match(match);
      if (!m) return;
      clearTimeout(timer);
      resolve({ m, child, stop: () => child.kill("SIGTERM") });
    };
    createInterface({ input: child.stdout }).on("line", onLine);
    createInterface({ input: child.stderr }).on("line", onLine);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code}):\n${lines.join("\n")}`));
    });
  });
}

function homeFor(root, name, relayPort) {
  const home = join(root, name);
  const dir = join(home, "config", "com.kestrune.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relayPort}`, device_name: name, ui_hardware_accel: false }), { mode: 0o600 });
  return home;
}

async function signedInTunnels(app) {
  const page = await openPage(context, app, "main");
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(EMAIL);
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.locator(".signin-submit").click();
  await page.locator('[data-nav="tunnels"]').click({ timeout: 20_000 });
  return page;
}

test("a tunnel of another computer opened here as a forward", { timeout: 240_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("skipped: KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("skipped: KESTRUNE_RELAY_STANDIN is not set");
  if (spawnSync("curl", ["--version"]).status !== 0) return t.skip("skipped: curl is not installed (scripts/setup installs it)");

  const stops = [];
  const root = mkdtempSync(join(tmpdir(), "kestrune-tunnels-fwd-"));
  try {
    const relay = await startChild(
      [process.env.KESTRUNE_RELAY_STANDIN, "--listen", "127.0.0.1:0", "--first-id", "123456789"],
      /^listening 127\.0\.0\.1:(\d+)/,
      "the relay stand-in",
    );
    stops.unshift(relay.stop);
    const served = join(root, "www");
    mkdirSync(served);
    writeFileSync(join(served, "file.txt"), FILE);
    const web = await startChild(["python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"], /port (\d+)/, "python3 http.server", { cwd: served });
    stops.unshift(web.stop);

    const scriptFile = join(root, "standin.script");
    writeFileSync(scriptFile, `account ${EMAIL} ${PASSWORD} name=Fay\n`);
    const standin = await startAccountStandin([], undefined, [
      "--script", scriptFile, "--relay-address", `127.0.0.1:${relay.m[1]}`, "--relay-key", "fwd-relay-key",
    ]);
    stops.unshift(standin.stop);
    const here = await startServed({ exe, home: homeFor(root, "Here", relay.m[1]), env: standin.env });
    stops.unshift(() => here.stop());
    const there = await startServed({ exe, home: homeFor(root, "There", relay.m[1]), env: standin.env });
    stops.unshift(() => there.stop());

    // The other computer publishes its own web service.
    const far = await signedInTunnels(there);
    await far.locator(".kr-empty [data-new-tunnel]").click({ timeout: 20_000 });
    await far.locator("#tunnel-target").fill(`127.0.0.1:${web.m[1]}`);
    await far.locator("#tunnel-label").fill("Shared files");
    await far.locator("#tunnel-target").press("Enter");
    await far.locator("[data-group='this'] [data-tunnel]").waitFor({ timeout: 20_000 });

    // This computer lists it under the other computers (the page asks again when shown).
    const page = await signedInTunnels(here);
    const row = page.locator("[data-group='others'] [data-tunnel]", { hasText: "Shared files" });
    await until(async () => {
      if ((await row.count()) > 0) return true;
      await page.locator('[data-nav="home"]').click();
      await page.locator('[data-nav="tunnels"]').click();
      await page.waitForTimeout(500);
      return (await row.count()) > 0;
    }, 60_000, "the other computer's tunnel listed");
    assert.match(await page.locator("[data-group='others'] .group-title").textContent(), /Other computers/);
    assert.equal(await row.locator("[data-edit]").count(), 0, "another computer's tunnel is not edited here");

    // Open here; the other computer may not be online at the relay yet, so ask until it is.
    const fwd = page.locator("[data-group='forwards'] [data-forward]");
    await until(async () => {
      if ((await fwd.count()) > 0) return true;
      const open = row.locator("[data-open-here]");
      if (await open.isEnabled()) await open.click();
      await page.waitForTimeout(1000);
      return (await fwd.count()) > 0;
    }, 90_000, "the forward started");
    await until(async () => ["direct", "relay"].includes(await fwd.getAttribute("data-state")), 60_000, "the forward ready");
    assert.equal((await row.locator("[data-open-here]").textContent()).trim(), "Open");
    const url = await fwd.locator("[data-forward-address]").inputValue();
    assert.match(url, /^http:\/\/localhost:\d+$/);

    const got = spawnSync("curl", ["-sS", "--max-time", "30", `${url.replace("localhost", "127.0.0.1")}/file.txt`], { encoding: "utf8", timeout: 40_000 });
    assert.equal(got.stdout, FILE, got.stderr);
    await until(async () => /^[1-9]\d* connections$/.test(await fwd.locator("[data-connections]").textContent()), 20_000, "the connection counted");
    await shots(page, "tunnels-forward");

    await fwd.locator("[data-forward-stop]").click();
    await until(async () => (await fwd.count()) === 0, 20_000, "the forward gone");
    assert.equal((await row.locator("[data-open-here]").textContent()).trim(), "Open here");
  } finally {
    for (const stop of stops) await stop();
    rmSync(root, { recursive: true, force: true });
  }
});
