// The served server with a recording dispatcher (kestrune-served-harness):
// role globals of windows opened natively, and the order of synchronous
// commands from two pages.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, program, startServed, windows } from "../lib/harness.mjs";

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
      async ([mod, from, count]) => {
        const { shell } = await import(mod);
        const calls = [];
        for (let n = from; n < from + count; n++) calls.push(shell.invoke("record", { n }));
        return Promise.all(calls);
      },
      ["/_app/immutable/chunks/shell.js", from, count],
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
