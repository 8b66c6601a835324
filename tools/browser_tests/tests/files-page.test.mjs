// The files page on a real host and a real viewer in one session: the
// viewer lists the host as the computer it controls, the host lists the
// viewer as the one controlling it; a file the host puts in its box shows
// as a badge of 1 on the viewer, and once downloaded it is listed among the
// received files with its size in binary units; the received folder goes to
// a recording xdg-open, browse opens the session's files window and the
// session button goes back to the session's tab.
// Screenshots of both pages go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { invoke, launchBrowser, openPage, shots, windows } from "../lib/harness.mjs";
import { createRun, pairMissing, playFromHome, startPair } from "../lib/pair.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const text = (key, vars = {}) => TEXT[key].replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "filespage@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const FILE = "one-mebibyte.bin";

const missing = () => pairMissing(PROGRAMS, ["pulseaudio"]);

const homeBefore = process.env.HOME;
const pathBefore = process.env.PATH;
let run;
let browser;
let pair;
let home;
let opened;
let viewerContext;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "filespage", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  // Both instances keep received files under HOME, and open folders with
  // the xdg-open first on PATH: a folder and a recorder of this run.
  home = join(run.runDir, "home");
  const bin = join(run.runDir, "bin");
  opened = join(run.runDir, "opened.txt");
  mkdirSync(home, { recursive: true });
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" > "${opened}.tmp" && mv "${opened}.tmp" "${opened}"\n`, { mode: 0o755 });
  process.env.HOME = home;
  process.env.PATH = `${bin}:${pathBefore}`;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  viewerContext = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext });
});

after(async () => {
  process.env.HOME = homeBefore;
  process.env.PATH = pathBefore;
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);

async function filesView(page) {
  await page.locator('[data-nav="files"]').click();
  await page.locator(".files-page").waitFor({ timeout: 20_000 });
}

test("both ends of a session on the files page: peers, badge, received size, the folder, browse and the tab", { timeout: 240_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const { page, hostPage, id, connectPassword } = pair;
  const playId = await playFromHome(page, id, connectPassword);

  // The viewer, back on its home tab: the host is the computer it controls.
  await page.locator(".tabstrip .tab.home").click();
  await filesView(page);
  const outgoing = page.locator(`[data-list="peers"] [data-peer="c:${playId}"]`);
  await outgoing.waitFor({ timeout: 20_000 });
  assert.equal(await page.locator('[data-list="peers"] [data-peer]').count(), 1);
  assert.match(await outgoing.innerText(), new RegExp(text("filesPage.youControl")));
  const hostName = (await outgoing.locator(".peer-name").innerText()).trim();

  // The host: the viewer is the one controlling it.
  await hostPage.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 30_000 });
  await filesView(hostPage);
  const incoming = hostPage.locator('[data-list="peers"] [data-peer^="h:"]');
  await incoming.waitFor({ timeout: 20_000 });
  assert.equal(await hostPage.locator('[data-list="peers"] [data-peer]').count(), 1);
  assert.match(await incoming.innerText(), new RegExp(text("filesPage.controlsThis")));
  const sid = Number((await incoming.getAttribute("data-peer")).slice(2));

  // A file of 1 MiB in the host's box: a badge of 1 on the viewer.
  const source = join(home, "shared", FILE);
  mkdirSync(dirname(source), { recursive: true });
  writeFileSync(source, randomBytes(1_048_576));
  const added = await invoke(hostPage, "box_add", { host: true, id: sid, paths: [source] });
  assert.equal(added.ok, true, JSON.stringify(added));
  const badge = outgoing.locator("[data-waiting]");
  await badge.waitFor({ timeout: 30_000 });
  assert.equal((await badge.innerText()).trim(), "1");
  assert.equal(await badge.getAttribute("title"), text("filesPage.newTip", { n: 1 }));
  await hostPage.locator('[data-chosen] [data-group="mine"] [data-item]').waitFor({ timeout: 20_000 });
  await shots(hostPage, "files-page-host");
  await page.locator(`[data-chosen="c:${playId}"] [data-group="theirs"] [data-item]`).waitFor({ timeout: 20_000 });
  await shots(page, "files-page-viewer-waiting");

  // Downloaded from the viewer's page: received, with its binary size.
  const chosen = page.locator(`[data-chosen="c:${playId}"]`);
  await chosen.locator('[data-group="theirs"] [data-action="download"]').click();
  const row = page.locator('[data-section="received"] .received', { hasText: FILE });
  await row.waitFor({ timeout: 60_000 });
  assert.equal(await row.getAttribute("data-ok"), "true");
  assert.equal((await row.locator(".muted").innerText()).trim(), `${hostName} · 1.0 MiB · ${text("filesPage.justNow")}`);
  assert.ok(existsSync(join(home, "Kestrune Received", FILE)), "the file is in the received folder");
  await shots(page, "files-page-viewer");

  // The received folder goes to the desktop's opener, as its one argument.
  await page.locator('[data-section="received"] [data-action="openReceived"]').click();
  await until(() => existsSync(opened), 20_000, "the received folder handed to xdg-open");
  assert.equal(readFileSync(opened, "utf8").trim(), `1|${join(home, "Kestrune Received")}`);

  // Browse: the session's files window.
  await chosen.locator('[data-action="browse"]').click();
  const label = `files-${playId}`;
  await until(async () => (await windows(pair.viewer.app)).some((w) => w.label === label), 20_000, "the files window");
  const listed = (await windows(pair.viewer.app)).find((w) => w.label === label);
  const files = await openPage(viewerContext, pair.viewer.app, label, listed.query);
  assert.deepEqual(await files.evaluate(() => ({ id: window.__FILES__?.id, peer: window.__FILES__?.peer })), { id: playId, peer: hostName });
  await files.close();

  // And back to the session's tab.
  await chosen.locator('[data-action="showSession"]').click();
  await page.getByTestId("session-view").waitFor({ state: "visible", timeout: 20_000 });
  await page.locator(".files-page").waitFor({ state: "hidden", timeout: 20_000 });
});
