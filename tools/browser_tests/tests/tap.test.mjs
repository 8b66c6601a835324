// The bridge tap against the scripted harness, whose unscripted commands
// answer "not available in this build" like an unbuilt command of the real
// program: the tap answers those alone, passes every other answer through,
// records calls in the harness's shape, and delivers an injected event.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { calls, invoke, launchBrowser, listen, heard, openPage, program, script, startServed, waitCall } from "../lib/harness.mjs";
import { tapPage, versionedStore } from "../lib/tap.mjs";

let app;
let browser;
let page;
let tap;
const printed = [];
const store = versionedStore();

before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  const context = await browser.newContext();
  tap = await tapPage(context, { label: "main", log: (line) => printed.push(line) });
  tap.answerUnbuilt("account_data_get", (args) => store.get(args.key));
  tap.answerUnbuilt("account_data_put", (args) => store.put(args.key, args.value, args.baseVersion));
  page = await openPage(context, app, "main");
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("unbuilt commands are answered by the tap from a versioned store, with the stored entry on a conflict", { timeout: 60_000 }, async () => {
  const cases = [
    ["get before any put", "account_data_get", { key: "k" }, { ok: true, value: null }],
    ["first put", "account_data_put", { key: "k", value: [1], baseVersion: 0 }, { ok: true, value: { version: 1 } }],
    ["put on the old version", "account_data_put", { key: "k", value: [2], baseVersion: 0 },
      { ok: false, value: { status: 409, detail: "The value changed on another device.", conflict: { value: [1], version: 1 } } }],
    ["put without a base version", "account_data_put", { key: "k", value: [3], baseVersion: null }, { ok: true, value: { version: 2 } }],
    ["get after the puts", "account_data_get", { key: "k" }, { ok: true, value: { value: [3], version: 2 } }],
  ];
  for (const [what, cmd, args, want] of cases) assert.deepEqual(await invoke(page, cmd, args), want, what);
  assert.equal(printed.filter((l) => l === "scripted: account_data_put").length, 3);
  const rec = (await calls(tap, "account_data_get"))[0];
  assert.deepEqual(Object.keys(rec).sort(), ["answer", "args", "at_ms", "cmd", "label"]);
  assert.equal(rec.answer.scripted, true);
});

test("a real answer of any other kind reaches the page untouched", { timeout: 60_000 }, async () => {
  const before = printed.length;
  await script(page, "account_data_get", [{ ok: true, value: { value: "real", version: 9 } }]);
  assert.deepEqual(await invoke(page, "account_data_get", { key: "k" }), { ok: true, value: { value: "real", version: 9 } });
  await script(page, "account_data_put", [{ ok: false, value: { status: 500, detail: "server fault" } }]);
  assert.deepEqual(await invoke(page, "account_data_put", { key: "k", value: 1, baseVersion: 2 }), { ok: false, value: { status: 500, detail: "server fault" } });
  assert.equal(printed.length, before, "nothing was scripted");
  const seen = await waitCall(tap, "account_data_put", { match: (c) => c.answer && !c.answer.scripted });
  assert.deepEqual(seen[0].answer, { ok: false, value: { status: 500, detail: "server fault" } });
});

test("an injected event reaches the page's listeners and is printed", { timeout: 60_000 }, async () => {
  await listen(page, "account-data-changed");
  tap.inject("account-data-changed", { key: "peers", version: 4 });
  assert.deepEqual(await heard(page, "account-data-changed"), [{ key: "peers", version: 4 }]);
  assert.ok(printed.includes("scripted: account-data-changed"));
  assert.ok(tap.events.some((e) => e.event === "account-data-changed") === false, "the tap's own injection is not a recorded bridge event");
});
