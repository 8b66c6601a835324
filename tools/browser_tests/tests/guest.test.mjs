// Guest mode on the real program against the account and relay stand-ins,
// on a test X server: the gate's guest button starts it, the guest home shows
// the id in threes and the password, the id is copied to the X clipboard
// without spaces (read back with xclip), the fixed password is refused short
// and saved long (watched on the page's bridge), the agent switch changes the
// account status, the terminal switch is stored, a failing server's refusal of a session link is worded, and
// a link is made, copied, listed and revoked.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, shots, startAccountStandin, startLineChild, startServed, startXvfb, until } from "../lib/harness.mjs";
import { tapPage } from "../lib/tap.mjs";

const TEXTS = JSON.parse(readFileSync(new URL("../../../ui/src/lib/texts/table.json", import.meta.url), "utf8"));
const have = (cmd, ...args) => spawnSync(cmd, args, { stdio: "ignore" }).status === 0;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("guest mode against the stand-ins", { timeout: 150_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("skipped: KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("skipped: KESTRUNE_RELAY_STANDIN is not set");
  if (!have("xclip", "-version")) return t.skip("skipped: xclip is not installed (scripts/setup installs it)");

  const stops = [];
  const home = mkdtempSync(join(tmpdir(), "kestrune-guest-"));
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
    // The first link asked for finds a failing server.
    writeFileSync(scriptFile, "answer POST /v1/links 1 503\n");
    const dir = join(home, "config", "com.kestrune.app");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const configFile = join(dir, "config.json");
    writeFileSync(configFile, JSON.stringify({ relay: `127.0.0.1:${relay.m[1]}`, language: "en", ui_hardware_accel: false, port_mapping: false }), { mode: 0o600 });
    const standin = await startAccountStandin([], undefined, [
      "--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.m[1]}`, "--relay-key", "guest-relay-key",
    ]);
    stops.unshift(standin.stop);
    const requests = () =>
      readFileSync(logFile, "utf8")
        .split("\n")
        .filter((l) => l.startsWith("{"))
        .map((l) => JSON.parse(l))
        .filter((r) => typeof r.method === "string");
    const xvfb = await startXvfb();
    stops.unshift(xvfb.stop);
    const real = await startServed({ exe, home, env: standin.env, xDisplay: xvfb.display });
    stops.unshift(() => real.stop());
    const clipboard = () =>
      spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8", timeout: 10_000 }).stdout;

    const context = await browser.newContext({ viewport: { width: 1000, height: 1500 } });
    stops.unshift(() => context.close());
    const tap = await tapPage(context, { label: "main" });
    const page = await openPage(context, real, "main");
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });

    // Guest mode through the real command; the id comes once online.
    await page.locator(".gate-guest").click();
    const guestHome = page.locator(".guest-home");
    await guestHome.waitFor();
    assert.equal(tap.calls("account_guest_start").length, 1);
    const idField = guestHome.locator('[data-field="id"]');
    await until(async () => /^\d{3} \d{3} \d{3}$/.test((await idField.textContent()).trim()), 40_000, "the id in groups of three");
    const shownId = (await idField.textContent()).trim();
    await until(async () => (await guestHome.locator('[data-field="pw"]').textContent()).trim() !== "—", 20_000, "the password");
    assert.equal(await guestHome.locator(".badge[data-state]").getAttribute("data-state"), "online");
    await shots(page, "guest-home");

    await guestHome.locator('[data-copy="id"]').click();
    await until(() => clipboard() === shownId.replace(/ /g, ""), 20_000, "the id without spaces on the clipboard");
    await guestHome.locator('[data-copy="id"][data-copied]').waitFor();

    // The fixed password: seven characters send nothing, eight are saved.
    const card = guestHome.locator('[data-card="password"]');
    await card.locator('[data-action="set"]').click();
    const field = card.locator("#guest-pw-new");
    assert.equal(await field.evaluate((e) => e === document.activeElement), true);
    await field.fill("seven77");
    await card.locator('[data-action="save"]').click();
    await card.locator(".guest-error", { hasText: TEXTS["guest.defaultPwShort"] }).waitFor();
    assert.equal(tap.calls("account_guest_set_password").length, 0);
    await field.fill(" eight888 ");
    await card.locator('[data-action="save"]').click();
    await card.locator('[data-field="stored"]').waitFor();
    assert.deepEqual(tap.calls("account_guest_set_password").map((c) => c.args), [{ password: "eight888" }]);
    assert.equal(tap.calls("account_guest_set_password")[0].answer.ok, true);
    assert.equal((await card.locator('[data-field="stored"]').textContent()).trim(), "••••••••");
    assert.equal(JSON.parse(readFileSync(configFile, "utf8")).connect_password, "eight888");

    // The agent switch: the status follows and the server heard it.
    const agent = guestHome.locator('[data-card="agent"]');
    await agent.locator('[data-switch="agent"]').click();
    await until(async () => (await agent.locator('[data-switch="agent"]').getAttribute("aria-checked")) === "true", 20_000, "the agent switch on");
    // The page may show the switch on before the tap has recorded the command's answer.
    await until(() => tap.calls("account_set_allow_agent")[0]?.answer !== undefined, 20_000, "the agent switch's answer");
    const allowed = tap.calls("account_set_allow_agent");
    assert.deepEqual(allowed.map((c) => c.args), [{ allow: true }]);
    assert.equal(allowed[0].answer.value.allow_agent, true);
    assert.ok(requests().some((r) => r.body?.allow_agent === true), "a request allowing the agent");
    await agent.locator('[data-field="no-accounts"]').waitFor();

    // The terminal switch writes the stored settings back whole.
    const terminal = guestHome.locator('[data-switch="terminal"]');
    assert.equal(await terminal.getAttribute("aria-checked"), "false");
    await terminal.click();
    await until(async () => (await terminal.getAttribute("aria-checked")) === "true", 20_000, "the terminal switch on");
    const saved = JSON.parse(readFileSync(configFile, "utf8"));
    assert.equal(saved.guest_terminal, true);
    assert.equal(saved.connect_password, "eight888");

    const links = guestHome.locator('[data-card="links"]');
    // The first link meets a failing server: worded, nothing listed.
    await links.locator('[data-action="share"]').click();
    await links.locator('[data-action="create"]').click();
    const error = links.locator(".links-error");
    await error.waitFor();
    assert.equal((await error.textContent()).trim(), "The account server answered 503.");
    assert.equal(tap.calls("session_link_create")[0].answer.ok, false);
    assert.equal(await links.locator("li[data-link]").count(), 0);
    await shots(page, "guest-home-link-error");

    // Then a session link: made for 24 h, copied at once, listed and revoked.
    await links.locator('[data-action="create"]').click();
    const row = links.locator("li[data-link]");
    await row.waitFor();
    const url = await row.locator(".links-url").inputValue();
    assert.match(url, /^https?:\/\/\S+#\S+$/);
    await until(() => clipboard() === url, 20_000, "the link on the clipboard");
    assert.equal((await row.locator('[data-field="left"]').textContent()).trim(), `24 h left · ${TEXTS["link.asks"]}`);
    assert.deepEqual(tap.calls("session_link_create").map((c) => c.args), [{ expiresIn: 86400, ask: true }, { expiresIn: 86400, ask: true }]);
    await shots(page, "guest-home-link");
    const id = await row.getAttribute("data-link");
    await row.locator('[data-action="revoke"]').click();
    await until(async () => (await links.locator("li[data-link]").count()) === 0, 20_000, "the link gone");
    await until(() => requests().some((r) => r.method === "DELETE" && r.path === `/v1/links/${id}`), 20_000, "the revoke at the server");

    // Nobody is connected: signing in leaves guest mode at once.
    await guestHome.locator('[data-action="sign-in"]').click();
    await page.locator(".gate").waitFor();
    assert.equal(tap.calls("account_guest_leave").length, 1);
  } finally {
    for (const stop of stops) await stop();
  }
});
