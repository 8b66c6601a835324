// The built pages as kestrune serves them from its asset table: every path
// is the one document and the application's root, under the policy with the
// hash of every built script; the version file; and the error page when a
// page node cannot load.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, rawRequest, shots, startServed, STEP_MS } from "../lib/harness.mjs";

const BUILT = process.env.KESTRUNE_UI_BUILD;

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

function filesUnder(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

const sha = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

// Opens `path` (its own query kept) with the run's token; collects policy
// violations, uncaught errors and console errors.
async function open(path) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const problems = [];
  page.on("pageerror", (e) => problems.push(`uncaught: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push({ directive: e.effectiveDirective, sample: e.sample, source: e.sourceFile }),
    );
  });
  const sep = path.includes("?") ? "&" : "?";
  const response = await page.goto(`${app.base}${path}${sep}token=${app.token}&label=main`);
  return { page, problems, response };
}

test("every path shows the application's root, not the error page", { timeout: 60_000 }, async () => {
  for (const [path, shot] of [
    ["/", "document-root"],
    ["/index.html", null],
    ["/index.html?session=12a", null],
    ["/no/such/path", "document-no-such-path"],
  ]) {
    const { page, problems, response } = await open(path);
    assert.equal(response.status(), 200, path);
    await page.waitForSelector(".app-root", { state: "attached" });
    // The shell attached before the root was made: the window showed itself.
    await page.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
    assert.equal(await page.locator(".app-root").getAttribute("data-view"), "main", path);
    // The error page's heading stands outside the root; the views' own headings are inside it.
    const outside = await page.evaluate(() => [...document.querySelectorAll("h1")].filter((h) => !h.closest(".app-root")).length);
    assert.equal(outside, 0, `${path}: no error heading`);
    assert.deepEqual(await page.evaluate(() => window.__violations), [], path);
    assert.deepEqual(problems, [], path);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    if (shot) await shots(page, shot);
    await page.close();
  }
});

test("the document's policy holds one hash per built script plus the inline one", { timeout: 60_000 }, async (t) => {
  if (!BUILT) return t.skip("KESTRUNE_UI_BUILD is not set (CTest sets it to the build's page folder)");
  const host = { Host: `127.0.0.1:${app.port}` };
  const doc = await rawRequest(app, `/index.html?token=${app.token}`, host);
  assert.equal(doc.status, 200);
  const scriptSrc = doc.headers["content-security-policy"].split("; ").find((d) => d.startsWith("script-src "));
  const hashes = scriptSrc.split(" ").slice(1).filter((s) => s !== "'self'");

  const built = filesUnder(BUILT);
  const scripts = built.filter((f) => f.endsWith(".js"));
  assert.ok(scripts.length > 0, "the build has scripts");
  const inline = doc.body.match(/<script>([\s\S]*?)<\/script>/);
  assert.ok(inline, "the document has its inline start script");
  const expected = new Set([...scripts.map((f) => sha(readFileSync(f))), sha(inline[1])]);
  assert.equal(hashes.length, scripts.length + 1);
  assert.deepEqual(new Set(hashes), expected);
  // The document served is the built one, byte for byte.
  assert.equal(doc.body, readFileSync(join(BUILT, "index.html"), "utf8"));
  // Every built file is served as built.
  const cookie = { ...host, Cookie: doc.headers["set-cookie"][0].split(";")[0] };
  for (const f of built) {
    const r = await rawRequest(app, `/${relative(BUILT, f)}`, cookie);
    assert.equal(r.status, 200, f);
    if (!f.endsWith(".woff2")) assert.equal(r.body, readFileSync(f, "utf8"), f);
  }
});

test("an added inline script is blocked on every window's page", { timeout: 60_000 }, async () => {
  for (const path of ["/index.html", "/index.html?session=7", "/index.html?files=3"]) {
    const { page } = await open(path);
    await page.waitForSelector(".app-root", { state: "attached" });
    const blocked = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
          const s = document.createElement("script");
          s.textContent = "window.__inlineRan = true;";
          document.body.appendChild(s);
        }),
    );
    assert.match(blocked, /^script-src/, path);
    assert.equal(await page.evaluate(() => window.__inlineRan), undefined, path);
    await page.close();
  }
});

test("the version file is one key of digits", { timeout: 60_000 }, async () => {
  const host = { Host: `127.0.0.1:${app.port}` };
  const r = await rawRequest(app, `/_app/version.json?token=${app.token}`, host);
  assert.equal(r.status, 200);
  assert.match(r.headers["content-type"], /json/);
  const v = JSON.parse(r.body);
  assert.deepEqual(Object.keys(v), ["version"]);
  assert.match(v.version, /^\d+$/);
});

test("a page node that cannot load shows the error page: the status and the message only", { timeout: 60_000 }, async () => {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  await page.route(/\/_app\/immutable\/nodes\/2\.[\w-]+\.js$/, (route) => route.abort());
  await page.goto(`${app.base}/?token=${app.token}&label=main`);
  await page.waitForSelector("h1");
  const wrapper = await page.evaluate(() => {
    const w = document.body.firstElementChild;
    // Besides the start script, only the router's own live region for screen readers.
    const own = (c) => c.tagName === "SCRIPT" || c.id === "svelte-announcer";
    return { style: w.getAttribute("style"), children: [...w.children].filter((c) => !own(c)).map((c) => c.tagName) };
  });
  assert.equal(wrapper.style, "display: contents");
  assert.deepEqual(wrapper.children, ["H1", "P"]);
  assert.match(await page.locator("h1").innerText(), /^\d{3}$/);
  assert.notEqual((await page.locator("p").innerText()).trim(), "");
  assert.equal(await page.locator(".app-root").count(), 0);
  await shots(page, "document-error-page");
  await page.close();
});
