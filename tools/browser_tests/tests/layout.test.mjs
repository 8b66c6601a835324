// The layout and the boot of every window on the scripted harness
// (kestrune-served-harness): the drag areas reported with set_drag_areas, the
// move begun from a press on one, and the window's boot. Each test works in a
// window of its own, an approval window that native code opened (the window
// must exist and its label be granted the window commands).

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { calls, invoke, launchBrowser, openPage, program, script, shots, startServed, waitCall } from "../lib/harness.mjs";

let app;
let browser;
let context;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const ofLabel = (label) => (c) => c.label === label;

// Opens approval window `id` natively and its page: answers the page and its label.
let opener;
async function ownWindow(id) {
  if (!opener) {
    opener = await openPage(context, app, "main");
    // Its own boot first: a call in the middle would land between its show and focus.
    await waitCall(opener, "ui_log", { match: (c) => c.label === "main" && /^boot: /.test(c.args.msg) });
  }
  const r = await invoke(opener, "open_approval", { id, peer: `probe ${id}`, pw: "ok" });
  assert.deepEqual(r, { ok: true, value: null });
  const label = `approve-${id}`;
  return { label, page: await openPage(context, app, label) };
}
const hasArea = (w) => (c) => c.args.areas?.some((a) => a.x === 10 && a.y === 20 && a.w === w && a.h === 40);

test("a drag region is reported once, and 20 changes within 200 ms once more", { timeout: 60_000 }, async () => {
  const { label, page } = await ownWindow(11);
  // The first report, at start: the page has no region of its own yet.
  const [first] = await waitCall(page, "set_drag_areas", { match: ofLabel(label) });
  assert.deepEqual(first.args, { areas: [], holes: [] });

  await page.evaluate(() => {
    const bar = document.createElement("header");
    bar.id = "bar";
    bar.dataset.dragRegion = "deep";
    bar.style.cssText = "position: fixed; left: 10px; top: 20px; width: 300px; height: 40px; margin: 0";
    const button = document.createElement("button");
    button.id = "close";
    button.style.cssText = "position: absolute; left: 250px; top: 5px; width: 30px; height: 30px; padding: 0; border: 0";
    bar.append(button);
    document.body.append(bar);
  });
  const [withBar] = await waitCall(page, "set_drag_areas", { match: (c) => ofLabel(label)(c) && hasArea(300)(c) });
  assert.deepEqual(withBar.args, { areas: [{ x: 10, y: 20, w: 300, h: 40 }], holes: [{ x: 260, y: 25, w: 30, h: 30 }] });
  await shots(page, "layout-drag-region");

  // 20 attribute changes, each seen by the observer on its own, in a few milliseconds.
  const span = await page.evaluate(async () => {
    const bar = document.getElementById("bar");
    const t0 = performance.now();
    for (let i = 1; i <= 20; i++) {
      bar.style.width = `${300 + i}px`;
      await Promise.resolve();
    }
    return performance.now() - t0;
  });
  assert.ok(span < 200, `the changes took ${span} ms`);
  await waitCall(page, "set_drag_areas", { match: (c) => ofLabel(label)(c) && hasArea(320)(c) });
  // A last change, to know that every report of the 20 has come.
  await page.evaluate(() => (document.getElementById("bar").style.height = "41px"));
  await waitCall(page, "set_drag_areas", { match: (c) => ofLabel(label)(c) && c.args.areas?.[0]?.h === 41 });
  const reports = (await calls(page, "set_drag_areas")).filter(ofLabel(label));
  assert.deepEqual(
    reports.map((c) => c.args.areas[0]?.w ?? null),
    [null, 300, 320, 320],
    JSON.stringify(reports),
  );
  await page.close();
});

test("a primary press on a drag area begins the move; a press on its button or another button does not", { timeout: 60_000 }, async () => {
  const { label, page } = await ownWindow(12);
  // The layout's first report comes once its press handler is in place; a
  // press before that (a loaded machine mounts late) moves nothing.
  await waitCall(page, "set_drag_areas", { match: ofLabel(label) });
  await page.evaluate(() => {
    const bar = document.createElement("header");
    bar.dataset.dragRegion = "deep";
    bar.style.cssText = "position: fixed; left: 0; top: 0; width: 400px; height: 40px";
    const button = document.createElement("button");
    button.textContent = "x";
    button.style.cssText = "position: absolute; left: 360px; top: 5px; width: 30px; height: 30px";
    bar.append(button);
    document.body.append(bar);
  });
  const drags = async () => (await calls(page, "plugin:window|start_dragging")).filter(ofLabel(label)).length;
  await page.mouse.click(100, 20);
  await waitCall(page, "plugin:window|start_dragging", { match: ofLabel(label) });
  await page.mouse.click(375, 20); // the button
  await page.mouse.click(100, 20, { button: "right" });
  await page.mouse.click(100, 20, { button: "middle" });
  await page.mouse.click(500, 300); // outside every area
  // A marker call after the presses: every press before it has been handled.
  await page.evaluate(() => window.__KESTRUNE_IPC__.invoke("ping", { after: "presses" }));
  await waitCall(page, "ping", { match: (c) => c.label === label });
  assert.equal(await drags(), 1);
  await page.close();
});

test("the main and an approval window show and focus themselves, then log it", { timeout: 60_000 }, async () => {
  const main = await openPage(context, app, "main");
  const approval = await ownWindow(13);
  for (const [label, page] of [["main", main], [approval.label, approval.page]]) {
    // The boot's own line; the main window's start may log lines of its own beside it.
    const boot = (c) => ofLabel(label)(c) && (c.cmd !== "ui_log" || /^boot: /.test(c.args.msg));
    const [log] = await waitCall(page, "ui_log", { match: boot });
    assert.deepEqual(log.args, { level: "info", msg: "boot: the page showed the window" }, label);
    // The main window's start runs beside its boot: only the window steps and the log count here.
    const order = (await calls(page)).filter(boot).map((c) => c.cmd).filter((cmd) => cmd.startsWith("plugin:window|") || cmd === "ui_log");
    const show = order.indexOf("plugin:window|show");
    assert.ok(show >= 0, order.join(", "));
    assert.deepEqual(order.slice(show, show + 2), ["plugin:window|show", "plugin:window|set_focus"], label);
    assert.ok(order.indexOf("ui_log") > show + 1, order.join(", "));
  }
  await main.close();
  await approval.page.close();
});

test("a refused show is logged at level error and nothing is focused", { timeout: 60_000 }, async () => {
  opener ??= await openPage(context, app, "main");
  await script(opener, "plugin:window|show", [{ ok: false, value: "window not found" }]);
  try {
    const { label, page } = await ownWindow(14);
    const [log] = await waitCall(page, "ui_log", { match: ofLabel(label) });
    assert.deepEqual(log.args, { level: "error", msg: "boot: show failed: window not found" });
    const mine = (await calls(page)).filter(ofLabel(label)).map((c) => c.cmd);
    assert.ok(!mine.includes("plugin:window|set_focus"), mine.join(", "));
    await page.close();
  } finally {
    await script(opener, "plugin:window|show", []);
  }
});

test("the page's errors reach ui_log through the layout, with a scripted answer", { timeout: 60_000 }, async () => {
  const { label, page } = await ownWindow(15);
  await waitCall(page, "ui_log", { match: ofLabel(label) }); // the boot line: the layout is up
  await script(page, "ui_log", [{ ok: true, value: null, delayMs: 50 }]);
  try {
    await page.evaluate(() => {
      setTimeout(() => {
        throw new TypeError("broken on purpose");
      });
      Promise.reject(new Error("refused on purpose"));
    });
    const logs = await waitCall(page, "ui_log", { count: 3, match: ofLabel(label) });
    const errors = logs.filter((c) => c.args.level === "error").map((c) => c.args.msg);
    assert.ok(errors.some((m) => m.startsWith("uncaught: TypeError: broken on purpose") && /\(.*:\d+\)$/.test(m)), errors.join("\n"));
    assert.ok(errors.some((m) => m.startsWith("unhandled rejection: Error: refused on purpose")), errors.join("\n"));
  } finally {
    await script(page, "ui_log", []);
    await page.close();
  }
});
