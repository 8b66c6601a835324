// The share box and the files window on a real host and a real viewer: a
// file the host puts in its box shows as the bar's count and the native
// toast, the files window opened from the bar has its "files-" label and
// role, and the box's file downloads whole into the received-files folder
// (its SHA-256 is the host's), and a second file of the same name completes
// as "name (1)". The browser lists the host's folder, downloads from it and
// uploads to it, and seven downloads at once start six `fs_get` and queue the
// seventh; a view-only session's window says file access is unavailable.
// Screenshots of both tabs go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { invoke, launchBrowser, openPage, shots, windows } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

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
let playId;
let label;
let listedQuery;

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
  playId = await playFromHome(page, id, connectPassword);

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
  label = `files-${playId}`;
  await until(async () => (await windows(pair.viewer.app)).some((w) => w.label === label), 20_000, "the files window");
  listedQuery = (await windows(pair.viewer.app)).find((w) => w.label === label).query;
  const files = await openPage(viewerContext, pair.viewer.app, label, listedQuery);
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

test("the browser: a download and an upload, seven downloads at once, then view-only", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  assert.ok(label, "the first case opened the files window");
  const received = join(home, "Kestrune Received");
  const outgoing = join(home, "outbox", "up load.bin");
  mkdirSync(dirname(outgoing), { recursive: true });
  writeFileSync(outgoing, randomBytes(300 * 1024));
  const seven = Array.from({ length: 7 }, (_, i) => `s${i + 1}.bin`);
  mkdirSync(join(home, "seven"), { recursive: true });
  for (const name of seven) writeFileSync(join(home, "seven", name), randomBytes(1024 * 1024));

  const files = await openPage(viewerContext, pair.viewer.app, label, listedQuery);
  await files.locator('[data-tab="browse"]').click();
  const remote = files.locator('[data-pane="remote"]');
  const local = files.locator('[data-pane="local"]');
  const status = files.locator('[data-part="status"]');

  // The 5 MB file from the host's folder: the third "report.bin" here, so kept as "report (2).bin".
  await remote.locator('[data-dir="shared"]').click();
  await remote.locator(`[data-file="${FILE}"] [data-action="download"]`).click();
  await status.filter({ hasText: "downloaded to" }).waitFor({ timeout: 60_000 });
  const third = join(received, "report (2).bin");
  await until(() => existsSync(third), 20_000, "the browser's download");
  assert.equal(sha256(third), sha256(join(home, "shared", FILE)), "the browser's download is the host's file");

  // A local file to the host: the host keeps it in its received-files folder.
  await local.locator('[data-dir="outbox"]').click();
  await local.locator('[data-file="up load.bin"] [data-action="upload"]').click();
  await status.filter({ hasText: text("session.fileSent", { name: "up load.bin" }) }).waitFor({ timeout: 60_000 });
  const uploaded = join(received, "up load.bin");
  await until(() => existsSync(uploaded) && sha256(uploaded) === sha256(outgoing), 20_000, "the upload on the host");

  // Seven downloads asked in one go: six `fs_get` go out, the seventh only once one has ended.
  await remote.locator('[data-part="crumbs"] button').first().click();
  await remote.locator('[data-dir="seven"]').click();
  await remote.locator('[data-file="s7.bin"]').waitFor({ timeout: 30_000 });
  const from = tap.records.length;
  const heardFrom = tap.events.length;
  await files.evaluate(() => {
    for (const b of document.querySelectorAll('[data-pane="remote"] [data-action="download"]')) b.click();
  });
  const gets = () => tap.records.slice(from).filter((r) => r.cmd === "fs_get" && String(r.args.path).startsWith("seven/"));
  // Every page of the viewer hears each event: the first of each name counts.
  const ends = () => {
    const seen = new Set();
    return tap.events.slice(heardFrom).filter((e) => {
      const name = String(e.payload?.name);
      if (e.event !== "file-recv" || !/^s\d\.bin$/.test(name) || seen.has(name)) return false;
      seen.add(name);
      return true;
    });
  };
  await until(() => ends().length === 7, 90_000, "the seven downloads");
  assert.equal(gets().length, 7);
  assert.ok(ends().every((e) => e.payload.ok === true), JSON.stringify(ends().map((e) => e.payload)));
  assert.ok(gets()[5].at_ms <= ends()[0].at_ms, "six start before any ends");
  assert.ok(gets()[6].at_ms >= ends()[0].at_ms, "the seventh waits for one to end");
  for (const name of seven) assert.equal(sha256(join(received, name)), sha256(join(home, "seven", name)), name);
  await shots(files, "files-window-pair-seven");
  await files.close();

  // The host makes the session view-only: the window offers no file access.
  const conns = await invoke(pair.hostPage, "list_connections", {});
  const sid = conns.value[0].sid;
  const set = await invoke(pair.hostPage, "set_view_only", { sid, on: true });
  assert.equal(set.ok, true, JSON.stringify(set));
  const later = await openPage(viewerContext, pair.viewer.app, label, listedQuery);
  await later.getByText("The host allows viewing only. File access is unavailable.").waitFor({ timeout: 30_000 });
  assert.equal(await later.locator('[data-tab="browse"]').count(), 0);
  await shots(later, "files-window-pair-view-only");
  await later.close();
});
