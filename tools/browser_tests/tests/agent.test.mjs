// The AI agent page on the real program against the account and relay
// stand-ins, signed in on a test X server: allowing the agent (the device
// record says so, the badge leaves off, the shell switch opens), then
// commands; the copy boxes on the X clipboard (read back with xclip) and each
// application by keyboard; the instructions saved and changed from elsewhere
// with curl (an unedited text follows, an edited one stays, a save over the
// change is refused and then made); and a seeded connected application with
// its scopes, the activity the server does not keep, and its removal.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { heard, invoke, launchBrowser, listen, openPage, shots, startAccountStandin, startLineChild, startServed, startXvfb, until } from "../lib/harness.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 1500 } });
});
after(async () => {
  await browser?.close();
});

const EMAIL = "aide@x.test";
const PASSWORD = "pw-aide-12345";
const THIS_NAME = "Desk One";
const ACTIVITY = { id: "e1", client_id: "client-a1", client_name: "Helper", device_name: THIS_NAME, tool: "screenshot", ok: true, created_at: "2026-01-02T03:04:05Z" };

const have = (cmd, ...args) => spawnSync(cmd, args, { stdio: "ignore" }).status === 0;

test("the AI agent page against the stand-ins", { timeout: 180_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("skipped: KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("skipped: KESTRUNE_RELAY_STANDIN is not set");
  if (!have("curl", "--version")) return t.skip("skipped: curl is not installed (scripts/setup installs it)");
  if (!have("xclip", "-version")) return t.skip("skipped: xclip is not installed (scripts/setup installs it)");

  const stops = [];
  const home = mkdtempSync(join(tmpdir(), "kestrune-agent-"));
  stops.push(() => rmSync(home, { recursive: true, force: true }));
  try {
    const relay = await startLineChild(
      [process.env.KESTRUNE_RELAY_STANDIN, "--listen", "127.0.0.1:0", "--first-id", "123456789"],
      /^listening 127\.0\.0\.1:(\d+)/,
      "the relay stand-in",
    );
    stops.unshift(relay.stop);
    const scriptFile = join(home, "standin.script");
    const logFile = join(home, "standin.log");
    writeFileSync(
      scriptFile,
      `account ${EMAIL} ${PASSWORD} name=Aide\n` +
        `agent ${EMAIL} a1 Helper scopes=devices:read,devices:control,files:write last-used=2026-01-03T10:00:00Z\n` +
        `agent-activity ${EMAIL} ${JSON.stringify(ACTIVITY)}\n` +
        // The first activity read finds a server that keeps none.
        "answer GET /v1/agents/activity 1 404\n",
    );
    const dir = join(home, "config", "com.kestrune.app");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relay.m[1]}`, device_name: THIS_NAME, ui_hardware_accel: false }), {
      mode: 0o600,
    });
    const requests = () =>
      readFileSync(logFile, "utf8")
        .split("\n")
        .filter((l) => l.startsWith("{"))
        .map((l) => JSON.parse(l))
        .filter((r) => typeof r.method === "string");
    const like = (want, got) => (want instanceof RegExp ? want.test(got) : want === got);
    const sent = (method, path) => requests().filter((r) => like(method, r.method) && like(path, r.path));

    const standin = await startAccountStandin([], undefined, [
      "--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.m[1]}`, "--relay-key", "agent-relay-key",
    ]);
    stops.unshift(standin.stop);
    const endpoint = `${standin.base.replace(/\/+$/, "")}/mcp`;
    const xvfb = await startXvfb();
    stops.unshift(xvfb.stop);
    const real = await startServed({ exe, home, env: standin.env, xDisplay: xvfb.display });
    stops.unshift(() => real.stop());
    const clipboard = () =>
      spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8", timeout: 10_000 }).stdout;
    const curl = (...args) => {
      const r = spawnSync("curl", ["-sS", "--max-time", "20", "--cacert", standin.ca, "-H", "Content-Type: application/json", ...args], { encoding: "utf8", timeout: 30_000 });
      assert.equal(r.status, 0, r.stderr);
      return r.stdout ? JSON.parse(r.stdout) : null;
    };

    const page = await openPage(context, real, "main");
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
    const form = page.locator(".gate form.signin-form");
    await form.locator('input[name="email"]').fill(EMAIL);
    await form.locator('input[name="password"]').fill(PASSWORD);
    await form.locator(".signin-submit").click();
    await page.locator('[data-nav="agent"]').click({ timeout: 20_000 });

    // The first activity read was answered 404.
    const access = page.locator('[data-block="access"]');
    await access.locator("[data-activity-unsupported]").waitFor();
    assert.equal(await access.locator("[data-activity-unsupported]").textContent(), "The account server keeps no agent activity.");
    const helper = access.locator('[data-app="a1"]');
    assert.equal(await helper.locator("[data-app-name]").textContent(), "Helper");
    assert.deepEqual(await helper.locator("[data-scope]").allTextContents(), ["List computers", "Control permitted computers", "files:write"]);
    assert.equal(await helper.locator("[data-app-remove]").getAttribute("aria-label"), "Remove access for Helper");
    await shots(page, "agent-access");

    // Consent: the agent first; the shell switch opens only then.
    const switches = page.locator('[data-block="consent"] [role="switch"]');
    const badge = page.locator("[data-connection]");
    assert.equal(await badge.getAttribute("data-connection"), "disabled");
    assert.equal(await switches.nth(1).isDisabled(), true);
    await switches.nth(0).click();
    await until(async () => (await switches.nth(0).getAttribute("aria-checked")) === "true", 20_000, "the agent switch on");
    await until(() => sent(/^(PATCH|PUT)$/, /^\/v1\/devices\//).some((r) => r.body?.allow_agent === true), 20_000, "a device record with the agent allowed");
    await until(async () => (await badge.getAttribute("data-connection")) !== "disabled", 20_000, "the badge to leave off");
    // Both switches wait for the change's answer, which may come after the status event.
    await until(async () => !(await switches.nth(1).isDisabled()), 20_000, "the shell switch enabled");

    // Commands next; nothing is missing on Linux, so no walkthrough opens.
    await switches.nth(1).click();
    await until(() => sent(/^(PATCH|PUT)$/, /^\/v1\/devices\//).some((r) => r.body?.allow_shell === true), 20_000, "a device record asking for commands");
    await until(async () => (await switches.nth(1).getAttribute("aria-checked")) === "true", 20_000, "the shell switch on");
    assert.equal(await page.locator("section.onboarding").count(), 0);
    assert.equal(await page.locator("[data-missing]").count(), 0);
    await shots(page, "agent-consent");

    // Claude Code's command on the X clipboard, exactly.
    const connect = page.locator('[data-block="connect"]');
    assert.equal(await connect.locator("[data-endpoint]").textContent(), endpoint);
    await connect.locator('[data-copy-kind="command"] [data-copy]').click();
    const command = `claude mcp add --scope user --transport http kestrune ${endpoint}`;
    await until(() => clipboard() === command, 20_000, "the command on the clipboard");
    await shots(page, "agent-app-claudeCode");

    // Each application by Tab and Enter; the cursor block's copy by Enter.
    const choice = (app) => connect.locator(`[data-app-choice="${app}"]`);
    await choice("claudeCode").focus();
    for (const app of ["claudeDesktop", "cursor", "codex", "other"]) {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.appChoice), app);
      await page.keyboard.press("Enter");
      await connect.locator(`[data-steps="${app}"]`).waitFor();
      assert.equal(await choice(app).getAttribute("aria-pressed"), "true");
      await shots(page, `agent-app-${app}`);
    }
    // 127.0.0.1 is private: the desktop application gets the bridge, without --allow-http over https.
    await choice("claudeDesktop").click();
    const bridge = JSON.parse(await connect.locator('[data-copy-kind="config"] [data-copy-value]').textContent());
    assert.deepEqual(bridge, { mcpServers: { kestrune: { command: "npx", args: ["-y", "mcp-remote", endpoint] } } });
    await choice("cursor").click();
    const block = await connect.locator('[data-copy-kind="config"] [data-copy-value]').textContent();
    assert.deepEqual(JSON.parse(block), { mcpServers: { kestrune: { url: endpoint } } });
    await connect.locator('[data-copy-kind="config"] [data-copy]').focus();
    await page.keyboard.press("Enter");
    await until(() => clipboard() === block, 20_000, "the configuration on the clipboard");
    assert.match(await connect.locator('[data-copy-kind="message"] [data-copy-value]').textContent(), new RegExp(`screenshot of ${THIS_NAME} `));

    // Instructions saved, then changed elsewhere: an unedited text follows, an edited one stays.
    const text = page.locator("[data-instructions]");
    await text.fill("  Ask before a restart.  ");
    assert.equal(await page.locator("[data-instructions-count]").textContent(), "25 / 4000");
    await page.locator("[data-instructions-save]").click();
    await page.locator("[data-instructions-saved]").waitFor();
    const puts = sent("PUT", "/v1/data/agent_instructions");
    assert.equal(puts.length, 1);
    assert.deepEqual(puts[0].body, { value: "Ask before a restart.", base_version: 0 });
    assert.equal(await text.inputValue(), "Ask before a restart.");

    await listen(page, "account-data-changed");
    const { token } = curl("-X", "POST", `${standin.base}/v1/auth/login`, "-d", JSON.stringify({ email: EMAIL, password: PASSWORD }));
    const put = (value, base) =>
      curl("-X", "PUT", `${standin.base}/v1/data/agent_instructions`, "-H", `Authorization: Bearer ${token}`, "-d", JSON.stringify({ value, base_version: base }));
    assert.equal(put("From elsewhere.", 1).version, 2);
    await until(async () => (await text.inputValue()) === "From elsewhere.", 20_000, "the text changed elsewhere");
    await text.fill("My own edit.");
    assert.equal(put("Again from elsewhere.", 2).version, 3);
    await heard(page, "account-data-changed", 2);
    // A read of our own goes after any the page would have sent on that event.
    const reads = sent("GET", "/v1/data/agent_instructions").length;
    assert.equal((await invoke(page, "account_data_get", { key: "agent_instructions" })).value.version, 3);
    assert.equal(sent("GET", "/v1/data/agent_instructions").length, reads + 1, "the page read the text again over an edit");
    assert.equal(await text.inputValue(), "My own edit.");
    await page.locator("[data-instructions-discard]").click();
    assert.equal(await text.inputValue(), "From elsewhere.");

    // Saved over the change it never read: refused, the text kept, then saved on the newer version.
    await text.fill("Mine after all.");
    await page.locator("[data-instructions-save]").click();
    await page.locator("[data-instructions-error]", { hasText: "A different device changed the text. Your change was not saved." }).waitFor();
    assert.equal(await text.inputValue(), "Mine after all.");
    await page.locator("[data-instructions-save]").click();
    await page.locator("[data-instructions-saved]").waitFor();
    assert.deepEqual(
      sent("PUT", "/v1/data/agent_instructions").slice(-2).map((r) => r.body),
      [{ value: "Mine after all.", base_version: 2 }, { value: "Mine after all.", base_version: 3 }],
    );

    // The activity shown once read again; then the removal.
    await access.locator("[data-access-refresh]").click();
    await access.locator('[data-activity="e1"]').waitFor();
    assert.match(await access.locator('[data-activity="e1"]').textContent(), /Screenshot[\s\S]*Helper · Desk One[\s\S]*Done/);
    await helper.locator("[data-app-remove]").click();
    await access.locator("[data-access-removed]").waitFor();
    assert.equal(sent("DELETE", "/v1/agents/a1").length, 1);
    await access.locator("[data-access-empty]").waitFor();
    await shots(page, "agent-removed");
    await page.close();
  } finally {
    for (const stop of stops) await stop();
  }
});
