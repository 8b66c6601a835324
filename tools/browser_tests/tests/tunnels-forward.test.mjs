// Two real programs signed in to one account: the second publishes its own
// http.server as a tunnel from its tunnels page; the first lists it under
// the other computers, opens it here as a forward, and a curl to the
// forward's local address gets the served file through the relay stand-in;
// the forward counts a connection while it is open, and stopping the forward
// removes it.
//
// Each step waits for the state the next one needs (the other computer
// online with its relay id in the account, its tunnel made, its password
// saved here) instead of trying again, and every wait is bounded generously:
// the suite runs on loaded machines.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { once } from "node:events";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, shots, startAccountStandin, startLineChild, startServed, until } from "../lib/harness.mjs";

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
const CONNECT_PASSWORD = "there-Connect-77";
const FILE = "served by the other computer\n";
const LONG = 120_000;

function homeFor(root, name, relayPort, config = {}) {
  const home = join(root, name);
  const dir = join(home, "config", "com.kestrune.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const settings = { relay: `127.0.0.1:${relayPort}`, device_name: name, ui_hardware_accel: false, port_mapping: false, unattended_access: false, ...config };
  writeFileSync(join(dir, "config.json"), JSON.stringify(settings), { mode: 0o600 });
  return home;
}

// The command's value; a refusal fails the test with its text.
async function must(page, cmd, args, what) {
  const r = await invoke(page, cmd, args);
  if (!r.ok) throw new Error(`${what} failed: ${JSON.stringify(r.value)}`);
  return r.value;
}

// Signed in through the page's gate, online, on the tunnels page; the relay id it went online with.
async function signedInOnline(app) {
  const page = await openPage(context, app, "main");
  page.setDefaultTimeout(LONG / 2);
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: LONG / 2 });
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(EMAIL);
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.locator(".signin-submit").click();
  await page.locator('[data-nav="tunnels"]').waitFor({ timeout: LONG / 2 });
  const id = String(await must(page, "go_online", {}, "going online")).replace(/\s+/g, "");
  assert.match(id, /^\d{9}$/);
  return { page, id };
}

test("a tunnel of another computer opened here as a forward", { timeout: 180_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("skipped: KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("skipped: KESTRUNE_RELAY_STANDIN is not set");
  if (spawnSync("curl", ["--version"]).status !== 0) return t.skip("skipped: curl is not installed (scripts/setup installs it)");

  const stops = [];
  let held = null;
  const root = mkdtempSync(join(tmpdir(), "kestrune-tunnels-fwd-"));
  try {
    const relay = await startLineChild(
      [process.env.KESTRUNE_RELAY_STANDIN, "--listen", "127.0.0.1:0", "--first-id", "123456789"],
      /^listening 127\.0\.0\.1:(\d+)/,
      "the relay stand-in",
    );
    stops.unshift(relay.stop);
    const served = join(root, "www");
    mkdirSync(served);
    writeFileSync(join(served, "file.txt"), FILE);
    const web = await startLineChild(["python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"], /port (\d+)/, "python3 http.server", { cwd: served });
    stops.unshift(web.stop);

    const scriptFile = join(root, "standin.script");
    writeFileSync(scriptFile, `account ${EMAIL} ${PASSWORD} name=Fay\n`);
    const standin = await startAccountStandin([], undefined, [
      "--script", scriptFile, "--relay-address", `127.0.0.1:${relay.m[1]}`, "--relay-key", "fwd-relay-key",
    ]);
    stops.unshift(standin.stop);
    const there = await startServed({ exe, home: homeFor(root, "There", relay.m[1], { connect_password: CONNECT_PASSWORD }), env: standin.env, display: true });
    stops.unshift(() => there.stop());
    const here = await startServed({ exe, home: homeFor(root, "Here", relay.m[1]), env: standin.env, display: true });
    stops.unshift(() => here.stop());

    // The other computer, online, publishes its own web service from its page.
    const { page: far, id: thereId } = await signedInOnline(there);
    await far.locator('[data-nav="tunnels"]').click();
    await far.locator(".kr-empty [data-new-tunnel]").click();
    await far.locator("#tunnel-target").fill(`127.0.0.1:${web.m[1]}`);
    await far.locator("#tunnel-label").fill("Shared files");
    await far.locator("#tunnel-target").press("Enter");
    const farRow = far.locator("[data-group='this'] [data-tunnel]");
    await farRow.waitFor();
    const tunnelId = await farRow.getAttribute("data-tunnel");

    // This computer, online, with the other computer's password saved; the
    // account lists the other computer with its relay id once it registered.
    const { page } = await signedInOnline(here);
    await must(page, "peer_password_set", { id: thereId, password: CONNECT_PASSWORD }, "saving the other computer's password");
    let devices;
    await until(async () => {
      devices = await invoke(page, "account_devices", {});
      return devices.ok && Array.isArray(devices.value) && devices.value.some((d) => d.name === "There" && d.relay_id === thereId);
    }, LONG, "the other computer listed with its relay id").catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(devices)}`);
    });

    // The page loads the list as it opens: the other computer's tunnel is there.
    await page.locator('[data-nav="tunnels"]').click();
    const row = page.locator(`[data-group='others'] [data-tunnel="${tunnelId}"]`);
    await row.waitFor();
    assert.match(await page.locator("[data-group='others'] .group-title").textContent(), /Other computers/);
    assert.equal(await row.locator("[data-edit]").count(), 0, "another computer's tunnel is not edited here");
    assert.equal((await row.locator("[data-open-here]").textContent()).trim(), "Open here");
    // Its computer's tunnel socket is up: the row says online.
    await until(async () => (await row.getAttribute("data-state")) === "online", 60_000, "the other computer's tunnel online");

    // Open here: one start, answered with the forward or an error above the lists.
    const fwd = page.locator("[data-group='forwards'] [data-forward]");
    const refused = page.locator("[data-action-error]");
    await row.locator("[data-open-here]").click();
    await until(async () => (await fwd.count()) > 0 || (await refused.count()) > 0, LONG, "the forward started");
    if ((await refused.count()) > 0) assert.fail(`the start was refused: ${await refused.first().textContent()}`);
    assert.match(await fwd.getAttribute("data-state"), /^(direct|relay)$/);
    assert.ok((await fwd.getAttribute("data-forward")).endsWith(`/${tunnelId}`), "the forward is of that tunnel");
    await until(async () => (await row.locator("[data-open-here]").textContent()).trim() === "Open", 30_000, "the row showing the open forward");
    assert.equal(await row.locator("[data-open-here]").isDisabled(), true, "an open forward is not opened twice");
    const url = await fwd.locator("[data-forward-address]").inputValue();
    assert.match(url, /^http:\/\/localhost:\d+$/);
    assert.equal(await fwd.locator("[data-connections]").textContent(), "0 connections");

    // A local client of the forward reaches the other computer's web service.
    const port = Number(new URL(url).port);
    const got = spawnSync("curl", ["-sS", "--max-time", "60", `http://127.0.0.1:${port}/file.txt`], { encoding: "utf8", timeout: 90_000 });
    assert.equal(got.stdout, FILE, got.stderr);

    // The count is of the connections open now (the page asks every 3 s while
    // a forward exists): one held open is counted until it closes.
    const connections = fwd.locator("[data-connections]");
    await until(async () => (await connections.textContent()) === "0 connections", 60_000, "curl's connection no longer counted");
    held = connect(port, "127.0.0.1");
    const reply = [];
    held.on("data", (b) => reply.push(b));
    const ended = new Promise((resolve, reject) => {
      held.once("end", resolve);
      held.once("error", reject);
    });
    await once(held, "connect");
    await until(async () => (await connections.textContent()) === "1 connections", 60_000, "the held connection counted");
    await shots(page, "tunnels-forward");
    // Written without a half close: a forward's stream closes whole.
    held.write("GET /file.txt HTTP/1.0\r\n\r\n");
    let timer;
    await Promise.race([ended, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("no answer on the held connection")), 60_000)))]).finally(() => clearTimeout(timer));
    const answer = Buffer.concat(reply).toString("utf8");
    assert.match(answer, /^HTTP\/1\.[01] 200 /);
    assert.ok(answer.endsWith(`\r\n\r\n${FILE}`), answer);
    held.destroy();
    await until(async () => (await connections.textContent()) === "0 connections", 60_000, "the closed connection no longer counted");

    await fwd.locator("[data-forward-stop]").click();
    await until(async () => (await fwd.count()) === 0, 60_000, "the forward gone");
    assert.equal((await row.locator("[data-open-here]").textContent()).trim(), "Open here");
    assert.deepEqual((await must(page, "forwards_list", {}, "the forward list")).forwards ?? [], []);
  } finally {
    held?.destroy();
    for (const stop of stops) await stop();
    rmSync(root, { recursive: true, force: true });
  }
});
