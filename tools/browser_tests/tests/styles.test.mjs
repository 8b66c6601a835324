// The global sheet, the fonts and the theme in Chromium on the scripted
// harness (kestrune-served-harness): resolved tokens in both themes and in
// game mode, the document modes, reduced motion, the theme followed across
// pages, the script-split fonts, and screenshots of the shared classes.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { emit, launchBrowser, openPage, program, shots, startServed, until } from "../lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));

let app;
let browser;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

async function freshContext(options = {}) {
  return browser.newContext({ viewport: { width: 1100, height: 760 }, ...options });
}

// The value Chromium resolves for `css` on a fresh element with `cls`.
function resolved(page, prop, css, cls = "") {
  return page.evaluate(
    ([p, c, k]) => {
      const el = document.createElement("div");
      el.className = k;
      el.style.setProperty(p, c);
      document.body.append(el);
      const v = getComputedStyle(el).getPropertyValue(p);
      el.remove();
      return v;
    },
    [prop, css, cls],
  );
}
const token = (page, name) => resolved(page, "color", `var(${name})`);
const colour = (page, literal) => resolved(page, "color", literal);
const setAttr = (page, name, value) =>
  page.evaluate(([n, v]) => (v === null ? document.documentElement.removeAttribute(n) : document.documentElement.setAttribute(n, v)), [name, value]);

test("tokens resolve light, dark and in game mode", { timeout: 60_000 }, async () => {
  const context = await freshContext();
  const page = await openPage(context, app, "main");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await token(page, "--bg"), await colour(page, "#f6f7fb"));
  assert.equal(await token(page, "--text"), await colour(page, "#0f172a"));
  assert.equal(await token(page, "--accent"), await colour(page, "#0a6e7c"));

  await setAttr(page, "data-theme", "dark");
  assert.equal(await token(page, "--bg"), await colour(page, "#061524"));
  assert.equal(await token(page, "--text"), await colour(page, "#e8f1f3"));
  assert.equal(await token(page, "--accent-text"), await colour(page, "#5ae0f0"));
  assert.equal(await token(page, "--accent-ring"), await colour(page, "#17b6cf47"));

  // Game mode in the dark theme: the dark game texts, the game ring.
  await setAttr(page, "data-gaming", "");
  assert.equal(await token(page, "--accent-text"), await colour(page, "oklch(82% .11 215)"));
  assert.equal(await token(page, "--accent-soft"), await colour(page, "oklch(32% .07 215)"));
  assert.equal(await token(page, "--accent-ring"), await colour(page, "oklch(62% .15 215/.35)"));
  assert.equal(await token(page, "--bg"), await colour(page, "#061524"));
  // The keyboard focus ring is game mode's accent, not the dark theme's spark.
  await page.evaluate(() => {
    const b = document.createElement("button");
    b.id = "focus-me";
    b.className = "btn";
    b.textContent = "focus";
    document.body.prepend(b);
  });
  await page.keyboard.press("Tab");
  await until(() => page.evaluate(() => document.activeElement?.id === "focus-me"), 5000, "the button to take the focus");
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById("focus-me"));
    return { color: s.outlineColor, width: s.outlineWidth, offset: s.outlineOffset };
  });
  assert.deepEqual(ring, { color: await colour(page, "oklch(62% .15 215)"), width: "2px", offset: "2px" });
  await setAttr(page, "data-gaming", null);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("focus-me")).outlineColor), await colour(page, "#17b6cf"));

  // Game mode in the light theme.
  await setAttr(page, "data-theme", "light");
  await setAttr(page, "data-gaming", "");
  assert.equal(await token(page, "--accent-text"), await colour(page, "oklch(50% .15 215)"));
  await context.close();
});

test("software painting, occlusion and reduced motion", { timeout: 60_000 }, async () => {
  const context = await freshContext();
  const page = await openPage(context, app, "main");
  await page.evaluate(() => {
    document.body.insertAdjacentHTML(
      "beforeend",
      `<button id="p" class="btn btn-primary">Go</button><div id="s" class="spin"></div><div id="t" class="kr-toast">Saved</div><div id="c" class="card">c</div>`,
    );
  });
  const style = (id) =>
    page.evaluate((i) => {
      const s = getComputedStyle(document.getElementById(i));
      return { image: s.backgroundImage, shadow: s.boxShadow, play: s.animationPlayState, anim: s.animationName };
    }, id);

  const primary = await style("p");
  assert.match(primary.image, /linear-gradient/);
  assert.notEqual(primary.shadow, "none");
  await setAttr(page, "data-sw-ui", "");
  // The button's own shadow transition runs out first.
  await until(async () => (await style("p")).shadow === "none", 5000, "the primary button to lose its shadow");
  const flat = await style("p");
  assert.equal(flat.image, "none");
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("p")).backgroundColor), await colour(page, "#0a6e7c"));
  assert.equal((await style("c")).shadow, "none");
  await setAttr(page, "data-sw-ui", null);

  assert.equal((await style("s")).play, "running");
  await setAttr(page, "data-occluded", "");
  assert.equal((await style("s")).play, "paused");
  await setAttr(page, "data-occluded", null);

  assert.equal((await style("t")).anim, "kestrune-toast");
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal((await style("t")).anim, "none");
  // The spinner is not on the list: it keeps turning.
  assert.equal((await style("s")).anim, "kestrune-spin");
  const transition = await page.evaluate(() => getComputedStyle(document.getElementById("p")).transitionDuration);
  assert.ok(transition.split(",").every((d) => d.trim() === "1e-05s"), transition);
  await context.close();
});

test("the theme: light by default, followed by open pages, kept for later ones", { timeout: 60_000 }, async () => {
  const context = await freshContext();
  const theme = (p) => p.evaluate(() => document.documentElement.dataset.theme);
  const a = await openPage(context, app, "main");
  const b = await openPage(context, app, "main");
  assert.equal(await theme(a), "light");
  assert.equal(await theme(b), "light");

  // The stored choice as the user's pick in page a writes it: b follows by
  // the storage event, without a reload.
  await a.evaluate(() => localStorage.setItem("kestrune.theme.v1", "dark"));
  await until(async () => (await theme(b)) === "dark", 5000, "the second page to turn dark");
  const later = await openPage(context, app, "main");
  assert.equal(await theme(later), "dark");

  // The event every window hears carries the choice too.
  await emit(a, "theme-changed", false);
  for (const p of [a, b, later]) await until(async () => (await theme(p)) === "light", 5000, "every page to turn light");

  // A value that is no choice is light and stays as it is.
  await a.evaluate(() => localStorage.setItem("kestrune.theme.v1", "purple"));
  const odd = await openPage(context, app, "main");
  assert.equal(await theme(odd), "light");
  assert.equal(await odd.evaluate(() => localStorage.getItem("kestrune.theme.v1")), "purple");
  await context.close();
});

test("a page with Cyrillic text loads the Cyrillic face of the UI font and no Greek one", { timeout: 60_000 }, async () => {
  const context = await freshContext();
  const fonts = [];
  context.on("request", (r) => {
    if (r.url().endsWith(".woff2")) fonts.push(new URL(r.url()).pathname);
  });
  const page = await openPage(context, app, "main");
  await page.evaluate(async () => {
    document.body.insertAdjacentHTML("beforeend", `<p id="ru" style="font-family: var(--font-sans)">Привет, мир</p>`);
    await document.fonts.ready;
    await document.fonts.load('16px "Inter Variable"', "Привет");
  });
  await until(() => fonts.some((f) => /inter-cyrillic-wght/.test(f)), 10_000, "the Cyrillic font file to load");
  assert.ok(fonts.every((f) => f.startsWith("/_app/immutable/assets/")), JSON.stringify(fonts));
  assert.ok(!fonts.some((f) => /greek/.test(f)), JSON.stringify(fonts));
  assert.ok(!fonts.some((f) => /inter-cyrillic-ext/.test(f)), JSON.stringify(fonts));
  const face = await page.evaluate(() => document.fonts.check('16px "Inter Variable"', "Привет"));
  assert.equal(face, true);
  await context.close();
});

// Our icon drawings, read from the page sources.
function iconPaths() {
  const text = readFileSync(join(here, "../../../ui/src/lib/components/icons.ts"), "utf8");
  return [...text.matchAll(/^\s+(\w+): "([^"]+)",$/gm)].map(([, name, d]) => ({ name, d }));
}

test("screenshots of the shared classes, light and dark", { timeout: 60_000 }, async () => {
  const context = await freshContext({ viewport: { width: 1100, height: 1300 } });
  const page = await openPage(context, app, "main");
  // The main window's splash covers everything until it is gone (5 s at most
  // here, where no capabilities are answered); the pictures are of what lies below.
  await page.waitForSelector(".splash", { state: "attached" });
  await page.waitForSelector(".splash", { state: "detached", timeout: 30_000 });
  const icons = iconPaths();
  assert.equal(icons.length, 58);
  await page.evaluate((list) => {
    const svg = (d) =>
      `<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round"><path d="${d}"/></svg>`;
    document.body.style.overflow = "auto";
    document.body.insertAdjacentHTML(
      "beforeend",
      `<div class="window"><main class="content">
        <div class="kr-page">
          <header class="kr-page-head"><div class="kr-page-head-text"><div class="kr-kicker">Kicker</div><h1>Page title</h1><p>A sub-line that explains what this page holds.</p></div>
            <div class="kr-page-head-actions"><button class="btn">Refresh</button><button class="btn btn-primary">Add device</button></div></header>
          <div style="display:grid;grid-template-columns:1fr 1fr;gap:16px">
            <div class="card">
              <div style="display:flex;gap:8px;flex-wrap:wrap;margin-bottom:12px">
                <button class="btn">Default</button><button class="btn btn-primary">Primary</button><button class="btn btn-quiet">Quiet</button>
                <button class="btn btn-danger">Danger</button><button class="btn btn-danger-quiet">Danger quiet</button><button class="btn" disabled>Disabled</button>
                <button class="btn btn-sm btn-primary">Small</button><button class="btn btn-lg">Large</button><button class="kr-link">A link</button>
              </div>
              <div style="display:flex;gap:8px;align-items:center;margin-bottom:12px">
                <button class="icon-btn">${svg(list[0].d)}</button><button class="icon-btn quiet">${svg(list[1].d)}</button><button class="icon-btn on">${svg(list[2].d)}</button><button class="icon-btn sm">${svg(list[3].d)}</button>
                <span class="kr-icon-group"><button class="icon-btn">${svg(list[4].d)}</button><button class="icon-btn">${svg(list[5].d)}</button></span>
                <span class="toggle"></span><span class="toggle on"></span>
                <span class="seg"><button class="on">One</button><button>Two</button></span>
              </div>
              <label class="kr-label">Address</label><div class="field"><input value="192.168.1.20"></div><div class="kr-help">The device's address or id.</div>
              <div class="field mono bad" style="margin-top:10px"><input value="BAD-CODE"></div>
              <select class="kr-select" style="margin-top:10px"><option>H.264</option></select>
              <input class="prange" type="range" style="margin-left:10px">
            </div>
            <div class="kr-surface"><div class="kr-surface-head"><h3>Surface</h3><p>Its sub-line</p></div><div class="kr-surface-body">
              <div class="srow"><div><div class="title">Setting</div><div class="desc">What the setting does, in one short line.</div></div><span class="toggle on"></span></div>
              <div class="srow"><div><div class="title">Another</div><div class="desc">More words.</div></div><span class="toggle"></span></div>
              <div style="display:flex;gap:6px;flex-wrap:wrap;margin:10px 0">
                <span class="badge accent">accent</span><span class="badge off">off</span><span class="badge online"><span class="dot"></span>online</span>
                <span class="badge wait">wait</span><span class="badge bad">bad</span><span class="badge stream">stream</span></div>
              <div class="kr-note">A note.</div><div class="kr-note is-ok" style="margin-top:6px">Saved.</div><div class="kr-note is-warn" style="margin-top:6px">Careful.</div><div class="kr-note is-bad" style="margin-top:6px">Failed.</div>
              <div style="display:flex;gap:8px;margin-top:10px"><span class="kr-tile">AB</span><span class="kr-tile sm">C</span><span class="kr-tile lg">D</span><span class="kr-tile off">E</span><span class="kr-tile kr-hue" style="--h:30">F</span><span class="kr-tile kr-hue" style="--h:280">G</span></div>
            </div></div>
            <div class="kr-empty"><span class="kr-tile lg">${svg(list.find((i) => i.name === "inbox").d)}</span><h3 class="kr-empty-title">Nothing here yet</h3><p class="kr-empty-text">Devices you add show up here.</p><button class="btn btn-primary">Add</button></div>
            <div><div class="kr-menu"><div class="kr-menu-h">Menu</div><button class="kr-menu-item on">${svg(list[0].d)}Active</button><button class="kr-menu-item">${svg(list[6].d)}Item</button><div class="kr-menu-sep"></div><button class="kr-menu-item danger">${svg(list.find((i) => i.name === "trash").d)}Remove</button></div>
              <div class="kr-empty-inline" style="margin-top:10px">Inline empty state</div>
              <div class="spin" style="width:20px;height:20px;border:2px solid var(--accent);border-right-color:transparent;border-radius:50%;margin-top:10px"></div></div>
          </div>
          <div class="card" style="margin-top:16px;display:grid;grid-template-columns:repeat(10,1fr);gap:8px;color:var(--text-body)">
            ${list.map((i) => `<div style="display:flex;flex-direction:column;align-items:center;gap:4px;font-size:10px">${svg(i.d)}<span>${i.name}</span></div>`).join("")}
          </div>
        </div></main></div>`,
    );
  }, icons);
  await page.evaluate(() => document.fonts.ready);
  // Transitions would catch the theme switch half-way in the pictures.
  await page.emulateMedia({ reducedMotion: "reduce" });
  const files = await shots(page, "styles-classes");
  // And the dialog over it.
  await page.evaluate(() => {
    document.body.insertAdjacentHTML(
      "beforeend",
      `<div class="backdrop"><div class="modal" role="dialog" aria-modal="true" aria-labelledby="mt"><div class="modal-head"><h2 id="mt">Rename device</h2><button class="icon-btn quiet sm" aria-label="Close">×</button></div><div class="modal-body"><label class="kr-label">Name</label><div class="field"><input value="Office PC"></div></div><div class="modal-foot"><button class="btn btn-quiet">Cancel</button><button class="btn btn-primary">Save</button></div></div></div>`,
    );
  });
  // The dialog's entrance runs its course first (one cancelled meanwhile, as a
  // style change may, is over too: its promise rejects).
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await page.emulateMedia({ reducedMotion: "reduce" });
  files.push(...(await shots(page, "styles-modal")));
  if (process.env.KESTRUNE_PAGE_SHOTS) assert.equal(files.length, 4);
  await context.close();
});
