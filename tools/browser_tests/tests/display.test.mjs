// Served mode with a display (an X server of its own): native windows are made as usual
// with an empty document, and a page's window operations act on the native
// window of its label.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, program, startServed, until, windows } from "../lib/harness.mjs";

let app;
let browser;
let context;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS"), display: true });
  browser = await launchBrowser();
  context = await browser.newContext();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

test("native windows load the empty document and the browser page works them", { timeout: 60_000 }, async () => {
  await app.waitLine(/page load .*window=main .*event=finished/);
  const main = await openPage(context, app, "main");
  assert.deepEqual(await invoke(main, "plugin:window|show", {}), { ok: true, value: null });
  assert.deepEqual(await invoke(main, "plugin:window|is_visible", {}), { ok: true, value: true });
  assert.deepEqual(await invoke(main, "plugin:window|set_fullscreen", { value: true }), { ok: true, value: null });

  assert.deepEqual(await invoke(main, "open_approval", { id: 9, peer: "Ann", pw: "ok" }), { ok: true, value: null });
  await app.waitLine(/page load .*window=approve-9 .*event=finished/);
  const listed = (await windows(app)).map((w) => w.label);
  assert.deepEqual(listed.sort(), ["approve-9", "main"]);
  const approve = await openPage(context, app, "approve-9");
  assert.deepEqual(await approve.evaluate(() => window.__APPROVE__), { id: 9, peer: "Ann", pw: "ok" });
  // Its window operations reach the native approval window: closed, it leaves the list.
  assert.deepEqual(await invoke(approve, "plugin:window|close", {}), { ok: true, value: null });
  await until(async () => !(await windows(app)).some((w) => w.label === "approve-9"), 20_000, "approve-9 leaving the list");
  // The empty documents never talk to the bridge.
  assert.ok(!app.lines.some((l) => l.includes("bridge message dropped")), app.lines.join("\n"));
});
