// The main window's start on the scripted harness (kestrune-served-harness):
// the calls it sends in order, the retry of a failed go_online, a screen
// opened by native code, and an approval window that starts nothing. The
// scripts are set through a first load of the main page; the start under test
// is the one of the reload.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { calls, emit, launchBrowser, openPage, program, script, startServed, waitCall } from "../lib/harness.mjs";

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

const START = ["local_caps", "force_ac", "webview_sw_painted", "set_tray", "account_status", "go_online", "session_password", "auto_connect_target"];

// The main page, loaded again once `scripts` are set; answers the page and the time of the reload.
// With `pausedClock` the reloaded page's timers run only when the test moves
// its clock; the clock is its browser context's, so that page gets one of its own.
async function mainWith(scripts, { pausedClock = false } = {}) {
  const own = pausedClock ? await browser.newContext({ viewport: { width: 1000, height: 640 } }) : context;
  const page = await openPage(own, app, "main");
  for (const [cmd, answers] of Object.entries(scripts)) await script(page, cmd, answers);
  const all = await calls(page);
  const mark = all.length ? all[all.length - 1].at_ms : 0;
  if (pausedClock) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.reload();
  await page.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  return { page, after: (c) => c.label === "main" && c.at_ms > mark };
}

test("the main page's start sends its calls in order", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    local_caps: [{ ok: true, value: null }],
    force_ac: [{ ok: true, value: false }],
    webview_sw_painted: [{ ok: true, value: false }],
    set_tray: [{ ok: true, value: null }],
    account_status: [{ ok: true, value: { signed_in: true, guest: false } }],
    get_config: [{ ok: true, value: {} }],
    go_online: [{ ok: true, value: "123456789" }],
    session_password: [{ ok: true, value: "pw" }],
    auto_connect_target: [{ ok: true, value: null }],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  const seen = (await calls(page)).filter(fresh).map((c) => c.cmd).filter((cmd) => START.includes(cmd));
  assert.deepEqual(seen.slice(0, START.length), START);
  const tray = (await calls(page, "set_tray")).filter(fresh);
  assert.deepEqual(tray[0].args, { enabled: true });
  await page.close();
});

test("go_online failing twice is retried after 3 s and then 6 s of the page's clock", { timeout: 60_000 }, async () => {
  // The page's clock stands still but when the test moves it: the gaps are
  // the page's own, whatever the machine's load does to its timers.
  const { page, after: fresh } = await mainWith(
    {
      account_status: [{ ok: true, value: { signed_in: true, guest: false } }],
      get_config: [{ ok: true, value: {} }],
      go_online: [{ ok: false, value: "relay down" }, { ok: false, value: "relay down" }, { ok: true, value: "5" }],
      session_password: [{ ok: true, value: "pw" }],
    },
    { pausedClock: true },
  );
  const tries = async () => (await calls(page, "go_online")).filter(fresh).length;
  await waitCall(page, "go_online", { match: fresh });
  // The failure's answer is in before the clock moves: the start asks for
  // the auto-connect target only once the first round has ended.
  await waitCall(page, "auto_connect_target", { match: fresh });
  // calls() goes over the page's own connection after anything the page sent.
  for (const [quiet, step, want] of [[2990, 10, 2], [5990, 10, 3]]) {
    await page.clock.runFor(quiet);
    assert.equal(await tries(), want - 1, `a retry came within ${quiet} ms`);
    await page.clock.runFor(step);
    await waitCall(page, "go_online", { count: want, match: fresh });
  }
  await page.context().close();
});

test("open-screen starts a remote session to the target on port 9000", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: null }],
    start_remote_play: [{ ok: false, value: "connection refused" }],
  });
  await waitCall(page, "auto_connect_target", { match: fresh });
  await emit(page, "open-screen", { id: "987654321", name: "Lab" });
  const [start] = await waitCall(page, "start_remote_play", { match: fresh });
  assert.equal(start.args.target, "987654321");
  assert.equal(start.args.port, 9000);
  assert.equal(start.args.codec, "auto");
  await page.close();
});

test("an auto-connect target with a password answers the first prompt by itself", { timeout: 60_000 }, async () => {
  const { page, after: fresh } = await mainWith({
    account_status: [{ ok: true, value: { signed_in: false, guest: false } }],
    auto_connect_target: [{ ok: true, value: { id: "111222333", pw: "sesame", mode: "remote", nofullscreen: true } }],
    start_remote_play: [{ ok: true, value: { id: 4, native: true }, delayMs: 20_000 }],
    submit_password: [{ ok: true, value: null }],
  });
  await waitCall(page, "start_remote_play", { match: fresh, ms: 30_000 });
  await emit(page, "auth-prompt", { req: 7, peer: "111222333" });
  const [answer] = await waitCall(page, "submit_password", { match: fresh });
  assert.deepEqual(answer.args, { req: 7, password: "sesame" });
  await page.close();
});

test("an approval window sends none of the main window's start", { timeout: 60_000 }, async () => {
  const opener = await openPage(context, app, "main");
  const before = (await calls(opener)).length;
  const r = await opener.evaluate(() => window.__KESTRUNE_IPC__.invoke("open_approval", { id: 31, peer: "probe", pw: "ok" }).then(() => true, () => false));
  assert.equal(r, true);
  const page = await openPage(context, app, "approve-31");
  await waitCall(page, "ui_log", { match: (c) => c.label === "approve-31" && /^boot: /.test(c.args.msg) });
  const own = (await calls(page)).slice(before).filter((c) => c.label === "approve-31").map((c) => c.cmd);
  for (const cmd of START) assert.ok(!own.includes(cmd), `${cmd} from the approval window`);
  await page.close();
  await opener.close();
});
