// How soon "/" paints when kestrune serves it from its asset table (Brotli
// streams decompressed per request, the policy header with the script
// hashes, the bridge attached before the first component) beside the same
// built folder from a plain node:http static server with the same policy
// header, in one run: LOADS cold loads each, interleaved, each in a fresh
// browser context; the medians and their ratio.
//
// The time is the first contentful paint; while the page paints no content
// yet (no view draws anything), the first frame with the application's root
// mounted, for both servers alike. Prints which one it measured.
//
//   KESTRUNE_PROGRAM=<kestrune> KESTRUNE_UI_BUILD=<build>/ui/build node page_paint.mjs
// Exit 77 (skipped) without Chromium or the page tests' node modules.

import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";

import { CHROMIUM, launchBrowser, rawRequest, startServed } from "../lib/harness.mjs";
import { needBrowser } from "./needs.mjs";

const LOADS = Number(process.env.PAGE_PAINT_LOADS ?? 10);
const TARGET = 0.67;

needBrowser();
const BUILT = process.env.KESTRUNE_UI_BUILD;
if (!BUILT || !existsSync(join(BUILT, "index.html"))) {
  console.error("page_paint: KESTRUNE_UI_BUILD names no built page folder");
  process.exit(2);
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

// The yardstick: the built files as they are, the document (and its
// fallback for any other path) with the given policy header.
function staticServer(root, policy) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Marks the first frame with the root mounted, beside the paint timeline.
function watchRoot() {
  new MutationObserver((_, observer) => {
    if (!document.querySelector(".app-root")) return;
    observer.disconnect();
    requestAnimationFrame(() => (window.__rootFrame = performance.now()));
  }).observe(document, { childList: true, subtree: true });
}

async function load(browser, url) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript(watchRoot);
    await page.goto(url);
    await page.waitForFunction(() => window.__rootFrame !== undefined, null, { timeout: 20_000 });
    // A contentful paint comes with the frame that holds the content.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return page.evaluate(() => ({
      fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null,
      root: window.__rootFrame,
    }));
  } finally {
    await context.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const app = await startServed();
let server;
let browser;
try {
  const doc = await rawRequest(app, `/index.html?token=${app.token}`, { Host: `127.0.0.1:${app.port}` });
  const policy = doc.headers["content-security-policy"];
  server = await staticServer(normalize(BUILT), policy);
  const staticBase = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();

  const table = [];
  const plain = [];
  // One load of each first, not counted: the browser's own start.
  await load(browser, app.url);
  await load(browser, `${staticBase}/`);
  for (let i = 0; i < LOADS; i++) {
    table.push(await load(browser, app.url));
    plain.push(await load(browser, `${staticBase}/`));
  }
  const all = [...table, ...plain];
  const metric = all.every((m) => m.fcp !== null) ? "fcp" : "root";
  const what = metric === "fcp" ? "first contentful paint" : "first frame with the root (no content paints yet)";
  const t = median(table.map((m) => m[metric]));
  const s = median(plain.map((m) => m[metric]));
  console.log(`page_paint: measured ${what}, ${LOADS} cold loads each`);
  console.log(`page_paint: asset table median ${t.toFixed(1)} ms (${table.map((m) => m[metric].toFixed(0)).join(" ")})`);
  console.log(`page_paint: static server median ${s.toFixed(1)} ms (${plain.map((m) => m[metric].toFixed(0)).join(" ")})`);
  const ratio = s / t;
  console.log(
    `ratio: page first paint from the asset table: ${ratio.toFixed(2)}x as fast as a static server (target ${TARGET.toFixed(2)}x) ${ratio >= TARGET ? "met" : "NOT met"}`,
  );
} finally {
  await browser?.close();
  await new Promise((r) => (server ? server.close(r) : r()));
  await app.stop();
}
