// The viewer's own folder listing through the served bridge, against a home
// folder the test makes: one table of requested paths and the names each
// answers, the entries of links, files and folders, a name that is not
// UTF-8, and a home that is missing.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, opendirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, startServed } from "../lib/harness.mjs";

const base = mkdtempSync(join(tmpdir(), "kestrune-files-page-"));
const home = join(base, "home");
const BAD = "bad\uFFFD";

function fixture() {
  for (const d of ["Documents/Reports", "Downloads", ".ssh", "Case"]) mkdirSync(join(home, d), { recursive: true });
  const files = { "Documents/Reports/q1.txt": 3, "Documents/notes.txt": 4, "Downloads/get.bin": 5, ".ssh/id_ed25519": 6,
    ".hidden": 1, cherry: 2, apple: 2, Banana: 2, "Case/ab": 1, "Case/AB": 1 };
  for (const [name, n] of Object.entries(files)) writeFileSync(join(home, name), "x".repeat(n));
  // A folder whose name holds the byte 0xFF.
  const bad = Buffer.concat([Buffer.from(`${home}/bad`), Buffer.from([0xff])]);
  mkdirSync(bad);
  writeFileSync(Buffer.concat([bad, Buffer.from("/inner.txt")]), "x".repeat(7));
  symlinkSync(join(home, "Downloads"), join(home, "inlink"));
  symlinkSync("/tmp", join(home, "outlink"));
}

// The names of a folder in the order the system reads them.
function readOrder(dir) {
  const d = opendirSync(dir);
  const out = [];
  for (let e; (e = d.readSync()) !== null; ) out.push(e.name);
  d.closeSync();
  return out;
}

let app;
let away;
let browser;
let page;
let awayPage;
before(async () => {
  fixture();
  app = await startServed({ home: join(base, "app"), env: { HOME: home } });
  // HOME names no folder; USERPROFILE names a good one and is not used.
  away = await startServed({ home: join(base, "away"), env: { HOME: join(base, "nowhere"), USERPROFILE: home } });
  browser = await launchBrowser();
  const context = await browser.newContext();
  page = await openPage(context, app, "main");
  awayPage = await openPage(context, away, "main");
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await away?.stop();
  rmSync(base, { recursive: true, force: true });
});

async function ls(p, path) {
  const r = await invoke(p, "local_ls", { path });
  assert.ok(r.ok, `local_ls ${JSON.stringify(path)}: ${JSON.stringify(r.value)}`);
  return r.value;
}
const names = (entries) => entries.map((e) => e.name);

const HOME_NAMES = [".ssh", BAD, "Case", "Documents", "Downloads", "inlink", ".hidden", "apple", "Banana", "cherry", "outlink"];

test("each requested path answers its listing, and anything outside home or not a folder the empty array", async () => {
  const cases = [
    ["", HOME_NAMES],
    [".", HOME_NAMES],
    ["Documents", ["Reports", "notes.txt"]],
    ["Documents/Reports", ["q1.txt"]],
    ["Documents\\Reports", ["q1.txt"]],
    ["Documents/../Downloads", ["get.bin"]],
    ["Documents/../..", []],
    ["..", []],
    ["C:\\", []],
    ["\\x", []],
    ["C:Users", []],
    ["\\\\server\\share", []],
    ["/etc", []],
    ["Documents/notes.txt", []],
    ["inlink", ["get.bin"]],
    ["outlink", []],
    [BAD, ["inner.txt"]],
    ["Case", readOrder(join(home, "Case"))],
  ];
  for (const [path, want] of cases) assert.deepEqual(names(await ls(page, path)), want, JSON.stringify(path));
});

test("entries tell folders, files and links apart", async () => {
  const entries = await ls(page, "");
  const find = (n) => entries.find((e) => e.name === n);
  assert.deepEqual(find("inlink"), { name: "inlink", dir: true, size: 0 });
  assert.deepEqual(find("outlink"), { name: "outlink", dir: false, size: 0 });
  assert.deepEqual(find("apple"), { name: "apple", dir: false, size: 2 });
  assert.deepEqual(find("Documents"), { name: "Documents", dir: true, size: 0 });
  assert.deepEqual(find(".hidden"), { name: ".hidden", dir: false, size: 1 });
});

test("a missing home lists nothing, whatever USERPROFILE says", async () => {
  assert.deepEqual(await ls(awayPage, ""), []);
  assert.deepEqual(await ls(awayPage, "Documents"), []);
});
