// The scripts page on the real program against the account and relay
// stand-ins, signed in through the form with agent control and commands
// allowed, beside an offline computer and one with commands off seeded in the
// stand-in: a script saved and run by keyboard, the same script run on all
// three with each result as the device or the server gave it, the recent runs
// with their counts, and a script that outlives its time limit.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, shots, startAccountStandin, startRelayStandin, startServed, until } from "../lib/harness.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1200, height: 1400 } });
});
after(async () => {
  await browser?.close();
});

const EMAIL = "ops@x.test";
const PASSWORD = "pw-ops-12345";
const THIS_NAME = "Desk One";
// A name that would be markup if the page took it as such.
const ATTIC = "<i>Attic</i>";
const COMMANDS_OFF =
  'Commands are off on this device. Turn on "Allow AI agents to run commands" on it, on the AI agent page of Kestrune.';
// What a program whose command loop has no `run_command` answers the frame with.
const NO_RUN_COMMAND = /^unknown command "run_command"$|not available in this build/;

const deviceList = (answer) => (Array.isArray(answer) ? answer : (answer?.devices ?? []));
const activeIs = (page, selector) => page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector);

// The result of one device as the page shows it, once it no longer runs.
async function settled(page, deviceId, ms) {
  const row = page.locator(`[data-result="${deviceId}"]`);
  await row.waitFor({ timeout: ms });
  await until(async () => (await row.getAttribute("data-state")) !== "running", ms, `the result of ${deviceId} to end`);
  const text = async (sel) => ((await row.locator(sel).count()) ? await row.locator(sel).first().textContent() : null);
  return {
    state: await row.getAttribute("data-state"),
    pill: await row.locator(".pill").textContent(),
    summary: await row.locator("summary").textContent(),
    error: await text('[data-out="error"]'),
    stdout: await text('[data-out="stdout"]'),
    open: await row.evaluate((d) => d.open),
  };
}

test("the scripts page against the stand-ins", { timeout: 300_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("KESTRUNE_RELAY_STANDIN is not set");
  const relay = await startRelayStandin(process.env.KESTRUNE_RELAY_STANDIN);
  const home = mkdtempSync(join(tmpdir(), "kestrune-scripts-"));
  const scriptFile = join(home, "standin.script");
  const logFile = join(home, "standin.log");
  writeFileSync(
    scriptFile,
    `account ${EMAIL} ${PASSWORD} name=Ops\n` +
      `device ${EMAIL} ${ATTIC} platform=linux relay_id=222333444 online=false allow_agent=true allow_shell=true\n` +
      `device ${EMAIL} "Study PC" platform=windows relay_id=987654321 online=true allow_agent=true allow_shell=false\n`,
  );
  const dir = join(home, "config", "com.kestrune.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relay.port}`, device_name: THIS_NAME, ui_hardware_accel: false }), {
    mode: 0o600,
  });
  const logged = () =>
    readFileSync(logFile, "utf8")
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l));
  const sent = (method, path) => logged().filter((r) => r.method === method && r.path === path);
  // The result frames the device sent back on its link.
  const results = () => logged().filter((r) => r.method === "WS" && r.path === "/v1/link" && r.body?.type === "result");

  const standin = await startAccountStandin([], undefined, ["--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.port}`, "--relay-key", "ops-relay-key"]);
  let real;
  try {
    real = await startServed({ exe, home, env: standin.env });
    const page = await openPage(context, real, "main");
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
    const form = page.locator(".gate form.signin-form");
    await form.locator('input[name="email"]').fill(EMAIL);
    await form.locator('input[name="password"]').fill(PASSWORD);
    await form.locator(".signin-submit").click();
    await page.locator('[data-nav="scripts"]').waitFor({ timeout: 20_000 });

    // Agent control and its commands allowed on this machine, as its own page would.
    for (const cmd of ["account_set_allow_agent", "account_set_allow_shell"]) {
      const r = await invoke(page, cmd, { allow: true });
      assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.value)}`);
    }
    let self;
    await until(
      async () => {
        const r = await invoke(page, "account_devices", {});
        self = deviceList(r.value).find((d) => d.name === THIS_NAME);
        return self?.allow_agent === true && self?.allow_shell === true && self?.online === true;
      },
      60_000,
      "this machine online with agent control and commands allowed",
    );
    // What the device itself answers a command by: nothing here turned it off.
    const status = await invoke(page, "account_status", {});
    assert.equal(status.value?.allow_agent, true, `this machine's own agent consent: ${JSON.stringify(status.value)}`);
    const others = deviceList((await invoke(page, "account_devices", {})).value);
    const attic = others.find((d) => d.name === ATTIC);
    const study = others.find((d) => d.name === "Study PC");

    await page.locator('[data-nav="scripts"]').click();
    const boxes = page.locator("[data-device]");
    await until(async () => (await boxes.count()) === 3, 30_000, "three computers");
    // Ready ones first, then by name; the others say why and cannot be chosen.
    const listed = await boxes.evaluateAll((ls) =>
      ls.map((l) => [l.dataset.device, l.querySelector(".device-note").textContent, l.querySelector("input").disabled]),
    );
    assert.deepEqual(listed, [
      [self.id, "bash", false],
      [attic.id, "Offline", true],
      [study.id, "Commands are off", true],
    ]);
    await page.getByText("Turn on commands for AI agents on that computer to run scripts there.").waitFor();

    // By keyboard: the name, the body, the time limit, then Save.
    const marker = `bar-${randomBytes(6).toString("hex")}`;
    const body = `echo ${marker}; exit 3`;
    await page.locator("#script-name").focus();
    await page.keyboard.type("bar");
    await page.keyboard.press("Tab");
    assert.equal(await activeIs(page, "#script-body"), true, "Tab leads to the body");
    await page.keyboard.type(body);
    await page.keyboard.press("Tab");
    assert.equal(await activeIs(page, "#script-timeout"), true, "Tab leads to the time limit");
    await page.keyboard.press("Tab");
    assert.equal(await activeIs(page, '[data-action="save"]'), true, "Tab leads to Save");
    await page.keyboard.press("Enter");
    await page.locator('[data-note="saved"]').waitFor();
    await page.locator('[data-list="library"] button', { hasText: "bar" }).waitFor();
    const saves = sent("POST", "/v1/scripts");
    assert.equal(saves.length, 1);
    assert.deepEqual(saves[0].body, { name: "bar", body });
    assert.equal(await page.locator('[data-action="save"]').isDisabled(), true, "an unchanged saved script can be saved again");

    // The device box by Tab and Space (the disabled ones are passed over), then Run by Enter.
    await page.locator("#script-timeout").focus();
    await page.keyboard.press("Tab");
    assert.equal(await activeIs(page, '[data-action="remove"]'), true, "Tab leads to Remove");
    await page.keyboard.press("Tab");
    assert.equal(await activeIs(page, `[data-device="${self.id}"] input`), true, "Tab leads to this machine's box");
    await page.keyboard.press("Space");
    assert.equal(await page.locator(`[data-device="${self.id}"] input`).isChecked(), true);
    await page.keyboard.press("Tab");
    assert.equal(await activeIs(page, '[data-action="run"]'), true, "Tab passes the other boxes to Run");
    assert.equal(await page.locator('[data-action="run"]').textContent(), "Run on 1 computer");
    await page.keyboard.press("Enter");
    await until(() => sent("POST", "/v1/scripts/runs").length === 1, 20_000, "the run's POST");
    assert.deepEqual(sent("POST", "/v1/scripts/runs")[0].body, { name: "bar", body, devices: [self.id], timeout_seconds: 60 });

    const mine = await settled(page, self.id, 90_000);
    await until(() => results().length === 1, 20_000, "the device's result frame");
    const answer = results()[0].body;
    assert.notEqual(answer.error, "AI agent control is off on this machine.", "the device refused with agent control allowed");
    assert.equal(mine.state, "failed");
    assert.equal(mine.pill, "Failed");
    // The program's command loop may not run commands yet: then its answer is shown as it came.
    const runs = !(answer.ok === false && NO_RUN_COMMAND.test(answer.error ?? ""));
    if (runs) {
      assert.match(mine.summary, /exit code 3/);
      assert.equal(mine.stdout?.trim(), marker);
    } else {
      assert.equal(mine.error, answer.error);
      assert.equal(mine.open, true, "a run of one ended result is shown open");
    }

    // All three at once, through the command the page calls, as the page
    // cannot choose the two the server refuses: it shows them as answered.
    const three = await invoke(page, "account_scripts_call", {
      method: "POST",
      path: "/v1/scripts/runs",
      body: { name: "bar", body, devices: [self.id, attic.id, study.id], timeout_seconds: 60 },
    });
    assert.equal(three.ok, true, JSON.stringify(three.value));
    const runId = three.value.run.id;
    // The recent runs are read again when the page opens.
    await page.locator('[data-nav="home"]').click();
    await page.locator('[data-nav="scripts"]').click();
    await page.locator(`[data-run="${runId}"]`).click();
    await page.locator(`[data-run-shown="${runId}"]`).waitFor();
    const offline = await settled(page, attic.id, 20_000);
    assert.deepEqual([offline.state, offline.pill, offline.error], ["offline", "Offline", "The device is offline."]);
    const refused = await settled(page, study.id, 20_000);
    assert.deepEqual([refused.state, refused.pill, refused.error], ["refused", "Refused", COMMANDS_OFF]);
    const live = await settled(page, self.id, 90_000);
    assert.equal(live.state, "failed");
    if (runs) assert.equal(live.stdout?.trim(), marker);
    else assert.equal(live.error, answer.error);
    // Names and output come as text, never as markup.
    assert.equal(await page.locator(`[data-result="${attic.id}"] .device-name`).textContent(), ATTIC);
    assert.equal(await page.locator("[data-result] i, [data-result] pre *, [data-device] i").count(), 0);

    // The recent runs: newest first, counts done, failed, running, offline, refused, each in its colour.
    await page.locator('[data-nav="home"]').click();
    await page.locator('[data-nav="scripts"]').click();
    const row = page.locator(`[data-run="${runId}"]`);
    await row.locator(".counts .count").first().waitFor();
    assert.deepEqual(await row.locator(".count").allTextContents(), ["1 failed", "1 offline", "1 refused"]);
    assert.deepEqual(await page.locator("[data-run]").evaluateAll((ls) => ls.map((l) => l.dataset.run).slice(0, 1)), [runId]);
    const colours = await row.locator(".count").evaluateAll((ls) => ls.map((l) => getComputedStyle(l).color));
    assert.equal(new Set(colours).size, 3, `the counts share a colour: ${colours}`);
    await row.click();
    await page.locator(`[data-run-shown="${runId}"]`).waitFor();
    await page.locator('[data-list="library"] button', { hasText: "bar" }).click();
    await page.locator("#script-body").waitFor();
    assert.equal(await page.locator("#script-body").inputValue(), body);
    await shots(page, "scripts");

    await t.test("a script outlives its time limit", async (s) => {
      if (!runs) return s.skip(`this program answers the run_command frame with ${JSON.stringify(answer.error)}: it does not run commands yet`);
      await page.locator("#script-body").fill("sleep 40");
      await page.locator("#script-timeout").selectOption("30");
      assert.equal(await page.locator("#script-timeout option:checked").textContent(), "30 seconds");
      await page.locator(`[data-device="${self.id}"] input`).check();
      await page.locator('[data-action="run"]').click();
      await until(() => sent("POST", "/v1/scripts/runs").length === 3, 20_000, "the run's POST");
      await page.locator(`[data-run-shown]:not([data-run-shown="${runId}"])`).waitFor();
      assert.equal(sent("POST", "/v1/scripts/runs")[2].body.timeout_seconds, 30);
      const slow = await settled(page, self.id, 120_000);
      assert.equal(slow.state, "failed");
      assert.match(slow.summary, /Timed out/);
      // The recent runs are read again once it ends: newest first, one failed.
      const newest = page.locator("[data-run]").first();
      await until(async () => (await newest.locator(".count").allTextContents()).join() === "1 failed", 20_000, "the timed-out run's counts");
      assert.notEqual(await newest.getAttribute("data-run"), runId);
      await shots(page, "scripts-timed-out");
    });
    await page.close();
  } finally {
    await real?.stop();
    standin.stop?.();
    relay.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
