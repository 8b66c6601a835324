// The share box and the files window on a real host and a real viewer: a
// file the host puts in its box shows as the bar's count and the native
// toast, the files window opened from the bar has its "files-" label and
// role, and the box's file downloads whole into the received-files folder
// (its SHA-256 is the host's), and a second file of the same name completes
// as "name (1)". The host's folder listing is not built on the
// host side yet: the browser words that failure. Screenshots of both tabs go
// to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";

import { invoke, launchBrowser, openPage, shots, windows } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage, UNBUILT } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const text = (key, vars = {}) => TEXT[key].replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "files@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const FILE = "report.bin";
const FILE_BYTES = 5 * 1024 * 1024;

const missing = () => pairMissing(PROGRAMS, ["pulseaudio"]);

const T0 = Date.now();
const homeBefore = process.env.HOME;
let run;
let browser;
let pair;
let tap;
let viewerContext;
let home;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "files", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  // Both instances keep received files under HOME: a folder of this run.
  home = join(run.runDir, "home");
  mkdirSync(home, { recursive: true });
  process.env.HOME = home;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  viewerContext = await browser.newContext({ viewport: { width: 900, height: 600 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext });
});

after(async () => {
  process.env.HOME = homeBefore;
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

test("a file in the host's box: the bar's count, the toast, the files window and its download", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, hostPage, id, connectPassword } = pair;
  const playId = await playFromHome(page, id, connectPassword);

  // The host shares a file of known bytes.
  const source = join(home, "shared", FILE);
  mkdirSync(dirname(source), { recursive: true });
  writeFileSync(source, randomBytes(FILE_BYTES));
  let sid = -1;
  await until(async () => {
    const r = await invoke(hostPage, "list_connections", {});
    sid = r.ok && r.value.length > 0 ? r.value[0].sid : -1;
    return sid >= 0;
  }, 30_000, "the host's session");
  const added = await invoke(hostPage, "box_add", { host: true, id: sid, paths: [source] });
  assert.equal(added.ok, true, JSON.stringify(added));
  assert.equal(added.value.skipped, 0);

  const filesButton = page.locator(`[data-part="sessionBar"] button[title="${text("box.openBox")}"]`);
  await filesButton.locator('[data-part="count"]').waitFor({ timeout: 30_000 });
  assert.equal(await filesButton.locator('[data-part="count"]').innerText(), "1");
  await until(() => tap.calls("render_toast").some((c) => c.args.id === playId), 20_000, "the new-files toast");
  const toast = tap.calls("render_toast").find((c) => c.args.id === playId);
  assert.match(toast.args.text, /shared 1 file/);

  await filesButton.click();
  const label = `files-${playId}`;
  await until(async () => (await windows(pair.viewer.app)).some((w) => w.label === label), 20_000, "the files window");
  const listed = (await windows(pair.viewer.app)).find((w) => w.label === label);
  const files = await openPage(viewerContext, pair.viewer.app, label, listed.query);
  const role = await files.evaluate(() => window.__FILES__);
  assert.equal(role.id, playId);
  await files.locator('[data-tab="box"] .badge').waitFor({ timeout: 30_000 });
  await files.locator('[data-group="theirs"] [data-action="download"]').click();
  await files.locator('[data-group="theirs"] [data-state="done"]').waitFor({ timeout: 60_000 });
  const saved = join(home, "Kestrune Received", FILE);
  await until(() => existsSync(saved), 20_000, "the received file");
  assert.equal(sha256(saved), sha256(source), "the download is the host's file");
  await shots(files, "files-window-pair-box");

  // A second file of that name is kept beside the first as "report (1).bin",
  // and its download completes all the same.
  const second = join(home, "again", FILE);
  mkdirSync(dirname(second), { recursive: true });
  writeFileSync(second, randomBytes(64 * 1024));
  const again = await invoke(hostPage, "box_add", { host: true, id: sid, paths: [second] });
  assert.equal(again.ok, true, JSON.stringify(again));
  const next = files.locator('[data-group="theirs"] [data-action="download"]');
  await next.waitFor({ timeout: 30_000 });
  await next.click();
  await until(async () => (await files.locator('[data-group="theirs"] [data-state="done"]').count()) === 2, 60_000, "the second download");
  const kept = join(home, "Kestrune Received", "report (1).bin");
  await until(() => existsSync(kept), 20_000, "the second received file");
  assert.equal(sha256(kept), sha256(second), "the second download is the host's second file");

  // The browser lists the host's home folder (both instances share this run's HOME).
  await files.locator('[data-tab="browse"]').click();
  const remote = files.locator('[data-pane="remote"]');
  await remote.locator('[data-dir="shared"]').waitFor({ timeout: 30_000 });
  assert.equal(await remote.locator('[data-part="listFailed"]').count(), 0);
  await remote.locator('[data-dir="shared"]').click();
  await remote.locator(`[data-file="${FILE}"]`).waitFor({ timeout: 30_000 });
  assert.equal(await remote.locator('[data-part="empty"]').count(), 0);
  await shots(files, "files-window-pair-browse");
  await files.close();
});
