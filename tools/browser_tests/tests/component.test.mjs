// The served server with a scripted dispatcher (kestrune-served-harness):
// role globals of windows opened natively, the order of synchronous
// commands from two pages, and the harness's scripts, events and record.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  calls,
  emit,
  heard,
  invoke,
  launchBrowser,
  listen,
  openPage,
  program,
  script,
  startServed,
  windows,
} from "../lib/harness.mjs";

let app;
let browser;
let context;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  context = await browser.newContext();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

test("an approval window's peer reaches its page as the exact text", { timeout: 60_000 }, async () => {
  const main = await openPage(context, app, "main");
  // A backslash sequence and a try at leaving the string; white space is dropped by the rule.
  const peer = String.raw`Bob\n"};alert(1);//</script>`;
  const cases = [
    { id: 5, peer, pw: "ok", expect: peer },
    { id: 6, peer: "Ann\nLee\t\"x\"", pw: "bad", expect: 'AnnLee"x"' },
    { id: 7, peer: "123 456 789", pw: "", expect: "123456789" },
  ];
  for (const c of cases) {
    assert.deepEqual(await invoke(main, "open_approval", { id: c.id, peer: c.peer, pw: c.pw }), { ok: true, value: null });
    const listed = (await windows(app)).find((w) => w.label === `approve-${c.id}`);
    assert.ok(listed, `approve-${c.id} is listed`);
    assert.equal(listed.query, "");
    const page = await openPage(context, app, `approve-${c.id}`, listed.query);
    const approve = await page.evaluate(() => window.__APPROVE__);
    assert.deepEqual(approve, { id: c.id, peer: c.expect, pw: c.pw }, `approve-${c.id}`);
    // The window's view shows the peer as text (a nine-digit one in groups of three).
    const shown = page.locator('[data-part="approvalWindow"] [data-field="peer"]');
    await shown.waitFor({ timeout: 20_000 });
    assert.equal(await shown.textContent(), /^\d{9}$/.test(c.expect) ? c.expect.replace(/(\d{3})(?=\d)/g, "$1 ") : c.expect);
    assert.equal(await page.locator('[data-pw] [data-bad="true"], [data-pw][data-bad="true"]').count(), c.pw === "bad" ? 1 : 0);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  }
  // The main window has no role global.
  assert.equal(await main.evaluate(() => window.__APPROVE__), undefined);
  await main.close();
});

test("synchronous commands from two pages run on the main loop in arrival order", { timeout: 60_000 }, async () => {
  const a = await openPage(context, app, "main");
  const b = await openPage(context, app, "files-3");
  const burst = (page, from, count) =>
    page.evaluate(
      async ([from, count]) => {
        const calls = [];
        for (let n = from; n < from + count; n++) calls.push(window.__KESTRUNE_IPC__.invoke("record", { n }));
        return Promise.all(calls);
      },
      [from, count],
    );
  // Causal order across the pages: b starts after a's calls were answered.
  await burst(a, 0, 200);
  await burst(b, 200, 200);
  // Interleaved bursts: each page's own order holds.
  await Promise.all([burst(a, 400, 300), burst(b, 700, 300)]);
  const { value: seen } = await invoke(a, "recorded", {});
  assert.equal(seen.length, 1000);
  assert.ok(seen.every((r) => r.main), "every synchronous command ran on the main loop");
  assert.deepEqual(seen.slice(0, 400).map((r) => r.n), [...Array(400).keys()]);
  for (const [label, from] of [["main", 400], ["files-3", 700]]) {
    const mine = seen.slice(400).filter((r) => r.label === label).map((r) => r.n);
    assert.deepEqual(mine, [...Array(300).keys()].map((i) => from + i), label);
  }
  await a.close();
  await b.close();
});

test("the harness answers by script, emits to every page and records every call", { timeout: 60_000 }, async () => {
  // Two pop-up pages: the main page's own start would add calls of its own
  // (it asks for local_caps, and would take the scripted answers). A label
  // alone makes no pop-up; the role comes from the address.
  const a = await openPage(context, app, "files-6", "files=6");
  const b = await openPage(context, app, "files-5", "files=5");
  // Unscripted: a row of the command table is not built here; other names are unknown.
  assert.deepEqual(await invoke(a, "local_caps", {}), { ok: false, value: "not available in this build" });
  assert.deepEqual(await invoke(a, "no_such_command", {}), { ok: false, value: "Command no_such_command not found" });

  // A script: one answer per call, the last repeating; a later, slower answer still answers its own call.
  await script(a, "local_caps", [
    { value: { platform: "linux" }, delayMs: 3000 },
    { ok: false, value: "probe failed" },
  ]);
  // Both calls leave the page back to back on its one connection, so they
  // arrive in that order; the order of the answers is the page's own record,
  // with no wait of the test's between them.
  const { answered, slow, fast } = await a.evaluate(async () => {
    const shell = window.__KESTRUNE_IPC__;
    const order = [];
    const settle = (name, p) =>
      p.then(
        (value) => (order.push(name), { ok: true, value }),
        (value) => (order.push(name), { ok: false, value }),
      );
    const slowCall = settle("slow", shell.invoke("local_caps", {}));
    const fastCall = settle("fast", shell.invoke("local_caps", {}));
    const [slow, fast] = await Promise.all([slowCall, fastCall]);
    return { answered: order, slow, fast };
  });
  const again = await invoke(b, "local_caps", {});
  assert.deepEqual(answered, ["fast", "slow"]);
  assert.deepEqual([slow, fast, again], [
    { ok: true, value: { platform: "linux" } },
    { ok: false, value: "probe failed" },
    { ok: false, value: "probe failed" },
  ]);
  await script(a, "local_caps", []);
  assert.deepEqual(await invoke(a, "local_caps", {}), { ok: false, value: "not available in this build" });

  // An event to every page.
  await listen(a, "play-ready");
  await listen(b, "play-ready");
  await emit(a, "play-ready", { id: 7 });
  assert.deepEqual(await heard(a, "play-ready"), [{ id: 7 }]);
  assert.deepEqual(await heard(b, "play-ready"), [{ id: 7 }]);

  // The record: every page's calls of the command, oldest first, the harness's own left out.
  const seen = await calls(a, "local_caps");
  assert.deepEqual(seen.map((c) => c.label).slice(-4), ["files-6", "files-6", "files-5", "files-6"]);
  assert.ok(seen.every((c, i) => i === 0 || c.at_ms >= seen[i - 1].at_ms), JSON.stringify(seen));
  assert.ok(seen.every((c) => typeof c.at_ms === "number" && c.cmd === "local_caps" && typeof c.args === "object"));
  const all = await calls(a);
  assert.ok(!all.some((c) => c.cmd.startsWith("harness_")), "the harness's own calls are not recorded");
  assert.ok(all.some((c) => c.cmd === "plugin:event|listen" && c.label === "files-5"), "plug-in calls are recorded");
  await a.close();
  await b.close();
});
