// The gate, the sign-in form and the home view in Chromium: first against
// the real program with the account and relay stand-ins on 127.0.0.1 (a
// wrong password, the two-step sign-in, the home view's id and password, a
// deep link of a second launch), then on the scripted harness (the connect
// box's Enter and the host's password prompt).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { calls, emit, launchAgain, launchBrowser, openPage, program, shots, startServed, until, waitCall } from "../lib/harness.mjs";
import { mainWith } from "../lib/pages.mjs";

const ACCOUNT = process.env.KESTRUNE_ACCOUNT_STANDIN;
const RELAY = process.env.KESTRUNE_RELAY_STANDIN;
const EMAIL = "ada@x.test";
const PASSWORD = "pw-of-ada-1";
const MFA_EMAIL = "two@x.test";
const MFA_PASSWORD = "pw-of-two-1";
const MFA_CODE = "424242";

const procs = [];
let dir;
let relay;
let account;
let browser;

// A stand-in as a child of this test, its output lines kept; `ready` picks
// what the caller waits for from its lines.
function startChild(exe, args, ready) {
  const child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"], detached: true });
  procs.push(child);
  const lines = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${exe} did not start:\n${lines.join("\n")}`)), 20_000);
    const onLine = (line) => {
      lines.push(line);
      const got = ready(lines);
      if (got) {
        clearTimeout(timer);
        resolve({ child, lines, ...got });
      }
    };
    createInterface({ input: child.stdout }).on("line", onLine);
    createInterface({ input: child.stderr }).on("line", onLine);
    child.once("exit", (code) => reject(new Error(`${exe} ended (${code}):\n${lines.join("\n")}`)));
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise((r) => child.once("exit", r));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {}
  return Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]).then(() => {
    try {
      if (child.exitCode === null) process.kill(-child.pid, "SIGKILL");
    } catch {}
  });
}

// A home folder whose config names the relay stand-in.
function homeWith(name) {
  const home = join(dir, name);
  const configDir = join(home, "config", "com.kestrune.app");
  mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const config = { relay: `127.0.0.1:${relay.port}`, network_mode: "auto", language: "en", unattended_access: false, ui_hardware_accel: false, port_mapping: false };
  writeFileSync(join(configDir, "config.json"), JSON.stringify(config, null, 2), { mode: 0o600 });
  return home;
}

const live = () => Boolean(ACCOUNT) && Boolean(RELAY);
const NOT_LIVE = "KESTRUNE_ACCOUNT_STANDIN or KESTRUNE_RELAY_STANDIN is not set";

before(async () => {
  browser = await launchBrowser();
  if (!live()) return;
  dir = mkdtempSync(join(tmpdir(), "kestrune-home-"));
  relay = await startChild(RELAY, ["--listen", "127.0.0.1:0", "--first-id", "123456789"], (lines) => {
    const m = lines.map((l) => l.match(/^listening 127\.0\.0\.1:(\d+)/)).find(Boolean);
    return m ? { port: Number(m[1]) } : null;
  });
  const pki = join(dir, "pki");
  mkdirSync(pki, { mode: 0o700 });
  const log = join(dir, "account.log");
  account = await startChild(
    ACCOUNT,
    ["--pki-dir", pki, "--listen", "127.0.0.1:0", "--log", log, "--account", EMAIL, PASSWORD, "--account", MFA_EMAIL, MFA_PASSWORD, `code=${MFA_CODE}`,
      "--relay-address", `127.0.0.1:${relay.port}`, "--relay-key", "home-relay-key"],
    (lines) => {
      const base = lines.map((l) => l.match(/^listening (https:\/\/\S+)$/)).find(Boolean);
      const ca = lines.map((l) => l.match(/^ca (.+)$/)).find(Boolean);
      return base && ca ? { base: base[1], ca: ca[1], log } : null;
    },
  );
});
after(async () => {
  await browser?.close();
  for (const child of procs.reverse()) await stopChild(child);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function startLive(name) {
  const app = await startServed({
    home: homeWith(name),
    display: true,
    env: { KESTRUNE_ACCOUNT_SERVER: account.base, KESTRUNE_ACCOUNT_CA_FILE: account.ca },
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await openPage(context, app, "main");
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
  return { app, context, page };
}

async function signIn(page, email, password) {
  const form = page.locator(".gate form.signin-form");
  await form.locator('input[name="email"]').fill(email);
  await form.locator('input[name="password"]').fill(password);
  await form.locator(".signin-submit").click();
}

const logged = (path) =>
  readFileSync(account.log, "utf8")
    .split("\n")
    .filter((l) => l.includes(path));

test("the gate: a wrong password is refused in words and reached the server", { timeout: 90_000 }, async (t) => {
  if (!live()) return t.skip(NOT_LIVE);
  const { app, context, page } = await startLive("wrong");
  try {
    await page.locator(".gate .gate-title", { hasText: "Sign in to Kestrune" }).waitFor();
    await shots(page, "gate");
    const before = logged("/v1/auth/login").length;
    await signIn(page, EMAIL, "not-the-password");
    await page.locator(".signin-error", { hasText: "The email or the password is not correct." }).waitFor();
    await until(() => logged("/v1/auth/login").length > before, 5000, "the stand-in's log of the login");
    assert.match(logged("/v1/auth/login").at(-1), /401/);
    assert.equal(await page.locator(".gate").count(), 1);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("the two-step sign-in, the home view with its id, and a deep link of a second launch", { timeout: 120_000 }, async (t) => {
  if (!live()) return t.skip(NOT_LIVE);
  const { app, context, page } = await startLive("two");
  try {
    await signIn(page, MFA_EMAIL, MFA_PASSWORD);
    const code = page.locator('.gate input[name="code"]');
    await code.waitFor();
    await shots(page, "gate-two-step");
    await code.fill("000000");
    await page.locator(".gate form.signin-form").locator('button[type="submit"]').click();
    await page.locator(".signin-error", { hasText: "The code is not correct." }).waitFor();
    await code.fill(MFA_CODE);
    await page.locator(".gate form.signin-form").locator('button[type="submit"]').click();

    // Signed in: the gate goes, the home view comes, the host goes online through the relay.
    await page.locator(".home .host-card").waitFor({ timeout: 20_000 });
    await page.locator('.host-card [data-field="id"]', { hasText: "123 456 789" }).waitFor({ timeout: 30_000 });
    await until(async () => /^\S{4,}$/.test((await page.locator('.host-card [data-field="pw"]').textContent()).trim()), 20_000, "a one-time password");
    const box = page.locator(".connect-box");
    await box.pressSequentially("987654321");
    assert.equal(await box.inputValue(), "987 654 321");
    await shots(page, "home");
    await box.fill("");

    const second = await launchAgain(app, { args: ["kestrune://connect/987654321"] });
    assert.equal(second.code, 0, second.out);
    const prompt = page.locator(".modal", { hasText: "Connect to 987 654 321?" });
    await prompt.waitFor({ timeout: 20_000 });
    assert.equal(await box.inputValue(), "987 654 321");
    await shots(page, "deeplink-prompt");
    await prompt.locator('[data-action="cancel"]').click();
    await prompt.waitFor({ state: "detached" });
  } finally {
    await context.close();
    await app.stop();
  }
});

test("on the harness: the id and Enter start a session on port 9000, and the host's prompt opens", { timeout: 90_000 }, async () => {
  const app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  try {
    const { page, fresh } = await mainWith(context, app, {
      account_status: [{ ok: true, value: { signed_in: true, guest: false, user: { id: "u1", email: EMAIL, name: "Ada" } } }],
      get_config: [{ ok: true, value: {} }],
      go_online: [{ ok: true, value: "123456789" }],
      session_password: [{ ok: true, value: "pw4711" }],
      auto_connect_target: [{ ok: true, value: null }],
      local_caps: [{ ok: true, value: { platform: "linux", encoders: [], decoders: [] } }],
      start_remote_play: [{ ok: true, value: null, delayMs: 60_000 }],
    });
    const box = page.locator(".connect-box");
    await box.waitFor();
    await box.pressSequentially("987654321");
    await box.press("Enter");
    const [play] = await waitCall(page, "start_remote_play", { match: fresh });
    assert.equal(String(play.args.target).replace(/\s/g, ""), "987654321");
    assert.equal(play.args.port, 9000);
    await emit(page, "auth-prompt", { req: 3, peer: "987654321" });
    await page.locator(".pw-card").waitFor();
    assert.equal((await calls(page, "start_remote_play")).filter(fresh).length, 1);
  } finally {
    await context.close();
    await app.stop();
  }
});
