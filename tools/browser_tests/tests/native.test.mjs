// The page's command and event layer in Chromium against the scripted
// served harness: clipboard fallbacks, argument objects and rejections as
// the bridge carries them, array events as named fields, signals, and a
// subscription bag ending what it holds.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { calls, emit, launchBrowser, openPage, program, script, until, waitCall, startServed } from "../lib/harness.mjs";
import { loadNative, nativeModuleMissing } from "../lib/native_module.mjs";

const missing = nativeModuleMissing();
let app;
let browser;
let context;
before(async () => {
  if (missing) return;
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  // The module is evaluated into the page; the page's own policy stays as served otherwise.
  context = await browser.newContext({ bypassCSP: true });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

async function page(label = "main") {
  const p = await openPage(context, app, label);
  assert.equal(await loadNative(p), true, "the module sees the shell after the served attach");
  return p;
}

test("copyText tries write_clipboard_text first in the shell", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await page();
  await script(p, "write_clipboard_text", [{ ok: true, value: null }]);
  const done = await p.evaluate(async () => {
    let browserTried = false;
    const clip = navigator.clipboard;
    if (clip) clip.writeText = async () => { browserTried = true; };
    const ok = await window.__kestruneNative.copyText("from the page");
    return { ok, browserTried, areas: document.querySelectorAll("textarea").length };
  });
  assert.deepEqual(done, { ok: true, browserTried: false, areas: 0 });
  const seen = await waitCall(p, "write_clipboard_text");
  assert.deepEqual(seen.map((c) => [c.label, c.args]), [["main", { text: "from the page" }]]);
  await script(p, "write_clipboard_text", []);
  await p.close();
});

test("copyText without clipboard permission falls to the hidden text area", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await page();
  // Headless Chromium lets a focused page write without asking; this page is refused.
  const { targetInfo } = await (await context.newCDPSession(p)).send("Target.getTargetInfo");
  const cdp = await browser.newBrowserCDPSession();
  await cdp.send("Browser.setPermission", {
    permission: { name: "clipboard-write" }, setting: "denied", origin: app.base, browserContextId: targetInfo.browserContextId,
  });
  await script(p, "write_clipboard_text", [{ ok: false, value: "not available in this build" }]);
  const done = await p.evaluate(async () => {
    const seen = [];
    let browserError = null;
    const clip = navigator.clipboard;
    const write = clip?.writeText?.bind(clip);
    if (clip) {
      clip.writeText = (t) => write(t).catch((e) => { browserError = e.name; throw e; });
    }
    const exec = document.execCommand.bind(document);
    document.execCommand = (cmd, ...rest) => {
      const area = document.querySelector("textarea");
      const box = area.getBoundingClientRect();
      seen.push({
        cmd,
        value: area.value,
        readOnly: area.readOnly,
        position: getComputedStyle(area).position,
        bottom: box.bottom,
        opacity: getComputedStyle(area).opacity,
        selected: area.selectionStart === 0 && area.selectionEnd === area.value.length,
      });
      const answer = exec(cmd, ...rest);
      seen.push({ answer });
      return answer;
    };
    const ok = await window.__kestruneNative.copyText("fallback text");
    return { ok, seen, browserError, areas: document.querySelectorAll("textarea").length };
  });
  assert.equal(done.browserError, "NotAllowedError", "the browser's clipboard refused first");
  assert.equal(done.seen.length, 2);
  const [area, { answer }] = done.seen;
  assert.deepEqual(area, { cmd: "copy", value: "fallback text", readOnly: true, position: "fixed", bottom: area.bottom, opacity: "0", selected: true });
  assert.ok(area.bottom < 0, `the area is above the top edge (${area.bottom})`);
  assert.equal(done.ok, answer, "the copy command's answer is the answer");
  assert.equal(done.areas, 0, "the area is removed again");
  assert.equal((await calls(p, "write_clipboard_text")).length >= 1, true);
  // The text is on the browser's clipboard.
  await cdp.send("Browser.setPermission", {
    permission: { name: "clipboard-read" }, setting: "granted", origin: app.base, browserContextId: targetInfo.browserContextId,
  });
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), "fallback text");
  await cdp.send("Browser.resetPermissions", { browserContextId: targetInfo.browserContextId });
  await script(p, "write_clipboard_text", []);
  await p.close();
});

test("nativeApi sends its argument objects and passes rejections through", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await page();
  const failure = { status: 409, detail: "conflict", conflict: { version: 4, value: { a: 1 } } };
  await script(p, "account_data_put", [{ ok: false, value: failure }]);
  await script(p, "start_remote_play", [{ ok: true, value: { id: 9 } }]);
  const got = await p.evaluate(async () => {
    const api = window.__kestruneNative.nativeApi;
    const settle = (pr) => pr.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
    return {
      put: await settle(api.accountDataPut("notes", { t: "x" })),
      play: await settle(api.startRemotePlay("123456789", 0, "auto", "auto", true)),
      unbuilt: await settle(api.portMappingStatus()),
    };
  });
  assert.deepEqual(got.put, { ok: false, value: failure });
  assert.deepEqual(got.play, { ok: true, value: { id: 9 } });
  assert.deepEqual(got.unbuilt, { ok: false, value: "not available in this build" });
  const [put] = await waitCall(p, "account_data_put");
  assert.deepEqual(put.args, { key: "notes", value: { t: "x" }, baseVersion: null });
  const [play] = await waitCall(p, "start_remote_play");
  assert.deepEqual(play.args, {
    target: "123456789", port: 0, codec: "auto", encoder: "auto", gamepad: true, gameMode: false, quality: null,
    touchpadAsMouse: true, displayIdx: null, windowHwnd: null, password: null, linkId: null,
  });
  await script(p, "account_data_put", []);
  await script(p, "start_remote_play", []);
  await p.close();
});

test("events arrive as named fields or signals, and a disposed bag hears nothing", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await page();
  await p.evaluate(async () => {
    const { events, subscriptionBag } = window.__kestruneNative;
    window.__got = { dims: [], links: [], peer: [] };
    window.__bag = subscriptionBag();
    window.__bag.add(
      events.playDims((d) => window.__got.dims.push(d)),
      events.sessionLinks((...args) => window.__got.links.push(args.length)),
    );
    // One that outlives the bag, to know when later events have arrived.
    await events.peerName((d) => window.__got.peer.push(d));
  });
  // The bag's subscriptions are in place once an emit reaches them.
  await until(async () => {
    await emit(p, "play-dims", [7, 1280, 720]);
    return p.evaluate(() => window.__got.dims.length > 0);
  }, 20_000, "the play-dims subscription");
  await emit(p, "session-links", { ignored: true });
  await until(() => p.evaluate(() => window.__got.links.length === 1), 20_000, "the session-links signal");
  const before = await p.evaluate(() => window.__got);
  assert.deepEqual(before.dims[0], { id: 7, w: 1280, h: 720 });
  assert.deepEqual(before.links, [0]);

  await p.evaluate(() => window.__bag.dispose());
  await emit(p, "play-dims", [8, 1, 1]);
  await emit(p, "session-links", null);
  await emit(p, "peer-name", [3, "Ada"]);
  await until(() => p.evaluate(() => window.__got.peer.length === 1), 20_000, "the marker event");
  const afterDispose = await p.evaluate(() => window.__got);
  assert.deepEqual(afterDispose.peer, [{ peer: 3, name: "Ada" }]);
  assert.deepEqual(afterDispose.dims, before.dims, "no play-dims after dispose");
  assert.deepEqual(afterDispose.links, [0], "no signal after dispose");
  await p.close();
});
