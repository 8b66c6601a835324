// The terminal window's page in Chromium on the scripted harness: the real
// widget draws colour output and Unicode, acknowledges what it drew, sends
// typed keys as Base64 bytes, follows the viewport's size, keeps at most four
// shells, words an exit code, and shows a failed open in its tab.
// Screenshots go to KESTRUNE_PAGE_SHOTS for a look.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { calls, emit, launchBrowser, openPage, script, shots, startServed, until, waitCall } from "../lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const b64 = (s) => Buffer.from(s, "utf8").toString("base64");
const unb64 = (s) => Buffer.from(s, "base64").toString("utf8");

let app;
let browser;
let context;
before(async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  app = await startServed({ exe });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 900, height: 560 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

// The terminal window of session `id`, as native code would open it.
async function terminalPage(id) {
  const label = `terminal-${id}`;
  const page = await openPage(context, app, label, `terminal=${id}`);
  await page.locator(".terminal-panel").waitFor();
  return { page, mine: (c) => c.label === label };
}

const rowsText = (page) => page.locator(".surface:not(.is-hidden) .xterm-rows").innerText();

test("a failed open shows its worded failure in the tab", { timeout: 60_000 }, async () => {
  const { page } = await terminalPage(5);
  const tab = page.locator('.tab[data-state="closed"]');
  await tab.waitFor();
  await until(async () => (await rowsText(page)).includes("not available in this build"), 20_000, "the failure in the terminal");
  assert.match(await page.locator('.status[data-status="tabClosed"]').innerText(), /not available in this build/);
  await page.close();
});

test("output, keys, size, acknowledgements, exit and the four-shell limit", { timeout: 120_000 }, async () => {
  // Scripted through a page of its own, before the tested page opens its first shell.
  const scripter = await openPage(context, app, "badge", "agentBadge=stopped");
  await script(scripter, "terminal_open", [3, 4, 5, 6].map((value) => ({ ok: true, value })));
  for (const cmd of ["terminal_input", "terminal_resize", "terminal_consumed", "terminal_close"]) await script(scripter, cmd, [{ ok: true, value: null }]);
  await scripter.close();
  const { page, mine } = await terminalPage(7);
  const [open] = await waitCall(page, "terminal_open", { match: mine });
  assert.equal(open.args.id, 7);
  assert.ok(open.args.cols > 20 && open.args.rows > 5, JSON.stringify(open.args));

  // Colour and Unicode, drawn by the widget and acknowledged once drawn.
  await emit(page, "terminal-opened", { id: 7, term: 3 });
  const out = "plain \x1b[31mRED\x1b[0m añ€😀\r\n";
  await emit(page, "terminal-data", { id: 7, term: 3, data: b64(out) });
  await until(async () => (await rowsText(page)).includes("añ€😀"), 20_000, "the output drawn");
  const red = await page.evaluate(() =>
    [...document.querySelectorAll(".surface:not(.is-hidden) .xterm-rows span")].filter((s) => s.textContent.includes("RED")).map((s) => getComputedStyle(s).color),
  );
  assert.equal(red.length, 1);
  const [r, g] = red[0].match(/\d+/g).map(Number);
  assert.ok(r > 150 && g < 120, `RED is drawn in ${red[0]}`);
  const acked = await waitCall(page, "terminal_consumed", { match: mine });
  assert.deepEqual(acked.map((c) => c.args.term), [3]);
  assert.equal(acked.reduce((n, c) => n + c.args.n, 0), Buffer.byteLength(out));
  await shots(page, "terminal-colour");

  // Typed keys reach the host as their UTF-8 bytes.
  await page.locator(".xterm-helper-textarea").focus();
  await page.keyboard.type("echo $((6*7)) añ€");
  await page.keyboard.press("Enter");
  await until(async () => (await calls(page, "terminal_input")).filter(mine).map((c) => unb64(c.args.data)).join("") === "echo $((6*7)) añ€\r", 20_000, "the typed line");

  // A smaller viewport: the host hears the new size.
  await page.setViewportSize({ width: 600, height: 360 });
  const [resize] = await waitCall(page, "terminal_resize", { match: mine });
  assert.equal(resize.args.term, 3);
  assert.ok(resize.args.cols < open.args.cols && resize.args.rows < open.args.rows, JSON.stringify(resize.args));
  await page.setViewportSize({ width: 900, height: 560 });

  // Three more shells, then the new-tab button refuses a fifth.
  for (let n = 0; n < 3; n++) await page.locator(".tab-new").click();
  await until(async () => (await page.locator(".tab").count()) === 4, 20_000, "four tabs");
  const plus = page.locator(".tab-new");
  assert.equal(await plus.isDisabled(), true);
  assert.equal(await plus.getAttribute("title"), TEXT["terminal.reason.limit"]);

  // An exit with 3 is worded in the first shell, whose tab dims, and frees a place.
  await page.locator(".tab-pick").first().click();
  await emit(page, "terminal-closed", { id: 7, term: 3, reason: "exit:3" });
  const exited = TEXT["terminal.exited"].replace("{code}", "3");
  await until(async () => (await rowsText(page)).includes(exited), 20_000, "the exit text");
  assert.equal(await page.locator(".tab").first().getAttribute("data-state"), "closed");
  assert.equal(await page.locator('.status[data-status="tabClosed"] .closed-text').innerText(), exited);
  assert.equal(await plus.isDisabled(), false);
  await shots(page, "terminal-tabs");
  for (const cmd of ["terminal_open", "terminal_input", "terminal_resize", "terminal_consumed", "terminal_close"]) await script(page, cmd, []);
  await page.close();
});
