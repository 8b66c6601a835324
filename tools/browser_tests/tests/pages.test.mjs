// The real pages in Chromium against kestrune in served mode: commands,
// events from a second launch, and the page's security policy.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { heard, invoke, launchAgain, launchBrowser, listen, openListed, openPage, startServed } from "../lib/harness.mjs";

let app;
let browser;
let context;
before(async () => {
  app = await startServed();
  browser = await launchBrowser();
  context = await browser.newContext();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

test("commands answer through the page's shell module", { timeout: 60_000 }, async () => {
  const page = await openPage(context, app, "main");
  assert.deepEqual(await invoke(page, "default_ui_hwaccel", {}), { ok: true, value: true });
  assert.deepEqual(await invoke(page, "Connect", {}), { ok: false, value: "Command Connect not found" });
  assert.deepEqual(await invoke(page, "input_key", { id: 1 }), { ok: false, value: "command input_key missing required key code" });
  const refused = await invoke(page, "plugin:window|hide", {});
  assert.deepEqual(refused, { ok: false, value: "Command plugin:window|hide not allowed by ACL" });
  await page.close();
});

test("a deep link of a second launch reaches the pages of two labels", { timeout: 60_000 }, async () => {
  const main = await openPage(context, app, "main");
  const other = await openPage(context, app, "session-7", "session=7");
  await listen(main, "deep-link");
  await listen(other, "deep-link");
  const second = await launchAgain(app, { args: ["kestrune://connect/123456789"] });
  assert.equal(second.code, 0, second.out);
  const [a] = await heard(main, "deep-link");
  const [b] = await heard(other, "deep-link");
  assert.deepEqual(a, b);

  // A page's emit_to reaches only the pages of that label; a plain emit reaches both.
  await listen(main, "harness-note");
  await listen(other, "harness-note");
  const to = await main.evaluate(async () => {
    const shell = window.__KESTRUNE_IPC__;
    await shell.emitTo("session-7", "harness-note", { to: "session-7" });
    await shell.emit("harness-note", { to: "all" });
  });
  assert.equal(to, undefined);
  assert.deepEqual(await heard(other, "harness-note", 2), [{ to: "session-7" }, { to: "all" }]);
  assert.deepEqual(await heard(main, "harness-note", 1), [{ to: "all" }]);
  await main.close();
  await other.close();
});

test("the page of the main window opens from the window list", { timeout: 60_000 }, async () => {
  const page = await openListed(context, app, "main");
  assert.equal(await page.evaluate(() => window.__KESTRUNE_IPC__.label), "main");
  await page.close();
});

test("the start script runs under the policy and an added inline script is blocked", { timeout: 60_000 }, async () => {
  const page = await openPage(context, app, "main");
  // The inline start script ran (the router's settings object) and started the page.
  assert.equal(await page.evaluate(() => Object.keys(globalThis).filter((k) => k.startsWith("__sveltekit_")).length), 1);
  await page.waitForSelector(".app-root", { state: "attached" });
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  const blocked = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true;";
        document.body.appendChild(s);
      }),
  );
  assert.match(blocked, /^script-src/);
  assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
  await page.close();
});

test("an ordinary browser without the token gets no shell", { timeout: 60_000 }, async () => {
  // Same browser, cookie set by the pages above: the document loads, the shell does not attach.
  const page = await context.newPage();
  await page.goto(`${app.base}/?label=main`);
  // The page starts as usual, outside the shell.
  await page.waitForSelector(".app-root", { state: "attached" });
  assert.equal(await page.evaluate(() => window.__KESTRUNE_IPC__), undefined);
  await page.close();
  const fresh = await browser.newContext();
  const stranger = await fresh.newPage();
  const r = await stranger.goto(`${app.base}/`);
  assert.equal(r.status(), 403);
  await fresh.close();
});
