// The files window's page in Chromium. On kestrune itself, with a home folder
// the test makes: the window opened natively gets its role, lists the home
// folder, and words the failure of what the host side cannot answer yet. On
// the scripted harness: the share box's downloads, the host's listing, and
// seven downloads asking the host for at most six files at once.
// Screenshots of both tabs go to KESTRUNE_PAGE_SHOTS for a look.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { calls, emit, invoke, launchBrowser, openPage, script, shots, startServed, until, waitCall, windows } from "../lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const t = (key, vars = {}) => TEXT[key].replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));

const base = mkdtempSync(join(tmpdir(), "kestrune-files-window-"));
const home = join(base, "home");

let app;
let harness;
let browser;
let context;
before(async () => {
  mkdirSync(join(home, "Reports"), { recursive: true });
  writeFileSync(join(home, "notes.txt"), "x".repeat(1536));
  writeFileSync(join(home, "Reports", "q1.pdf"), "y".repeat(10));
  app = await startServed({ home: join(base, "app"), env: { HOME: home } });
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  harness = await startServed({ exe });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 900, height: 600 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await harness?.stop();
  rmSync(base, { recursive: true, force: true });
});

const paneNames = (page, pane) => page.locator(`[data-pane="${pane}"] .name`).allInnerTexts();

test("the files window browses the home folder and words what the host cannot answer", { timeout: 60_000 }, async () => {
  const main = await openPage(context, app, "main");
  // Without a session there is no window to open.
  assert.deepEqual(await invoke(main, "open_files_window", { id: 7, peer: "Lab" }), { ok: false, value: "the session is not connected" });
  assert.equal((await windows(app)).some((w) => w.label === "files-7"), false);
  const page = await openPage(context, app, "files-7", "files=7");
  // No session 7: the access question fails, which counts as allowed.
  await page.locator('[data-tab="box"]').waitFor();
  const peer = await page.locator(".head .peer").innerText();
  await page.locator('[data-box="c:7"]').waitFor();
  assert.equal(await page.locator('[data-group="theirs"] p').innerText(), t("box.theirsEmpty", { name: peer }));
  await shots(page, "files-window-box-empty");

  await page.locator('[data-tab="browse"]').click();
  await until(async () => (await paneNames(page, "local")).includes("notes.txt"), 20_000, "the home folder's listing");
  assert.deepEqual(await paneNames(page, "local"), ["Reports", "notes.txt"]);
  assert.equal(await page.locator('[data-pane="local"] [data-file="notes.txt"] .size').innerText(), "1.5 KB");
  // The host's side answers with the failure it has, in the status line.
  const status = page.locator('[data-part="status"]');
  await until(async () => (await status.innerText()).trim() !== "", 20_000, "the listing's failure");
  assert.equal(await page.locator('[data-pane="remote"] [data-part="loading"]').count(), 0);
  assert.equal(await page.locator('[data-pane="remote"] [data-part="empty"]').count(), 0, "a failed listing is no empty folder");
  await page.locator('[data-pane="remote"] [data-part="listFailed"]').waitFor();
  await page.locator('[data-pane="local"] [data-action="upload"]').click();
  await until(async () => (await status.innerText()) === t("session.fileError", { name: "notes.txt" }), 20_000, "the upload's failure");
  await page.locator('[data-pane="local"] [data-dir="Reports"]').click();
  await until(async () => (await paneNames(page, "local")).join() === "q1.pdf", 20_000, "the sub-folder");
  assert.deepEqual(await page.locator('[data-pane="local"] .crumb').allInnerTexts(), [t("files.home"), "Reports"]);
  await shots(page, "files-window-browse");
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await page.close();
  await main.close();
});

test("the share box downloads, and seven downloads ask for at most six files at once", { timeout: 60_000 }, async () => {
  const id = 9;
  const scripter = await openPage(context, harness, "badge", "agentBadge=stopped");
  const theirs = [{ id: 1, name: "report.pdf", size: 5_000_000 }, { id: 2, name: "song.flac", size: 2048 }];
  await script(scripter, "play_view_only", [{ value: false }]);
  await script(scripter, "box_state", [{ value: { host: false, id, mine: [], theirs } }]);
  await script(scripter, "box_get", [{ value: null }]);
  await script(scripter, "fs_list", [{ value: null }]);
  await script(scripter, "fs_get", [{ value: null }]);
  const label = `files-${id}`;
  const mine = (c) => c.label === label;
  const page = await openPage(context, harness, label, `files=${id}`);
  await page.locator('[data-tab="box"] .badge').waitFor();
  assert.equal(await page.locator('[data-tab="box"] .badge').innerText(), "2");
  await page.locator('[data-item="1"] [data-action="download"]').click();
  await waitCall(scripter, "box_get", { match: mine });
  await emit(scripter, "file-progress", { peer: String(id), name: "report.pdf", received: 1_250_000, total: 5_000_000 });
  await page.locator('[data-item="1"] .fill[style*="25%"]').waitFor();
  await shots(page, "files-window-box-downloading");
  await emit(scripter, "file-recv", { peer: String(id), name: "report (1).pdf", ok: true, bytes: 5_000_000 });
  await page.locator('[data-item="1"][data-state="done"]').waitFor();
  assert.equal(await page.locator('[data-action="downloadAll"]').count(), 0, "one item waits: no download all");

  await page.locator('[data-tab="browse"]').click();
  await waitCall(scripter, "fs_list", { match: mine });
  const names = Array.from({ length: 7 }, (_, i) => `f${i}.bin`);
  await emit(scripter, "fs-entries", { id, path: "", entries: names.map((name) => ({ name, dir: false, size: 100, sentinel: false })) });
  await page.locator('[data-pane="remote"] [data-file="f6.bin"]').waitFor();
  for (const name of names) await page.getByRole("button", { name: `${t("files.download")}: ${name}` }).click();
  const first = await waitCall(scripter, "fs_get", { count: 6, match: mine });
  // none has started or ended on the host yet: the seventh waits
  assert.equal((await calls(scripter, "fs_get")).filter(mine).length, 6, `asked: ${JSON.stringify(first.map((c) => c.args.path))}`);
  await emit(scripter, "file-begin", { peer: String(id), name: "f0.bin", xferId: 70 });
  await emit(scripter, "file-recv", { peer: String(id), name: "f0.bin", ok: true, xferId: 70, bytes: 100 });
  const all = await waitCall(scripter, "fs_get", { count: 7, match: mine });
  assert.deepEqual(all.map((c) => c.args.path).sort(), names);
  await until(async () => (await page.locator('[data-part="status"]').innerText()) === t("files.downloaded", { name: "f0.bin" }), 20_000, "the downloaded line");
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await page.close();
  await scripter.close();
});
