// The program's own comings and goings in served mode: deep links in both
// forms from a second launch, closing the main window without a tray host,
// and the end on SIGTERM.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { heard, invoke, launchAgain, launchBrowser, listen, openPage, startServed } from "../lib/harness.mjs";

const ID = "abcdefghijklmnopqrstuv";
const SECRET = "s3cr3t-s3cr3t_s3cr3t";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext();
});
after(async () => {
  await browser?.close();
});

function showSocket(app) {
  return join(app.home, "runtime", "kestrune", "show.sock");
}

test("a deep link of a second launch is taken in either form", { timeout: 90_000 }, async () => {
  const app = await startServed();
  try {
    // A session window's page: the main page would take each link itself
    // (its deep-link inbox), leaving nothing for this test to take.
    const page = await openPage(context, app, "main", "session=7");
    await listen(page, "deep-link");
    const cases = [
      ["kestrune://connect/123456789", { kind: "connect", id: "123456789" }],
      ["kestrune:connect/987654321", { kind: "connect", id: "987654321" }],
      [`KESTRUNE:j/${ID}#${SECRET}`, { kind: "join", id: ID, secret: SECRET }],
      [`kestrune://j/${ID}?k=${SECRET}`, { kind: "join", id: ID, secret: SECRET }],
    ];
    for (const [i, [link, action]] of cases.entries()) {
      const second = await launchAgain(app, { args: [link] });
      assert.equal(second.code, 0, second.out);
      await heard(page, "deep-link", i + 1);
      assert.deepEqual(await invoke(page, "deep_link_take", {}), { ok: true, value: action }, link);
    }
    await page.close();
  } finally {
    await app.stop();
  }
});

test("without a tray host closing the main window ends the program", { timeout: 60_000 }, async () => {
  const app = await startServed();
  try {
    const page = await openPage(context, app, "main");
    await app.waitLine(/no tray host is running/);
    // The tray is switched on, but there is none to come back through.
    assert.deepEqual(await invoke(page, "set_tray", { enabled: true }), { ok: true, value: null });
    await invoke(page, "plugin:window|close", {});
    const ended = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 20_000))]);
    assert.deepEqual(ended, { code: 0, signal: null }, app.lines.join("\n"));
    assert.equal(existsSync(showSocket(app)), false);
    await page.close();
  } finally {
    await app.stop();
  }
});

test("SIGTERM ends the program with code 0 and leaves no show socket", { timeout: 60_000 }, async () => {
  const app = await startServed();
  try {
    assert.equal(existsSync(showSocket(app)), true);
    process.kill(app.child.pid, "SIGTERM");
    const ended = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 20_000))]);
    assert.deepEqual(ended, { code: 0, signal: null }, app.lines.join("\n"));
    assert.equal(existsSync(showSocket(app)), false);
  } finally {
    await app.stop();
  }
});
