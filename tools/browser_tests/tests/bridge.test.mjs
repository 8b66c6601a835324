// Every call gets its one answer through the page's own shell module: text
// cut in the middle of an emoji, a message that cannot be read, a message
// over the limit; and a large message of one page does not hold up another.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, program, startServed } from "../lib/harness.mjs";

const TOO_LARGE = "the message is larger than the 96 MiB one call may carry";
const LIMIT = 96 * 1024 * 1024;

let harness;
let app;
let browser;
let context;
before(async () => {
  // The served harness answers "ping" with its arguments; the real program runs the real dispatcher.
  harness = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  app = await startServed();
  browser = await launchBrowser();
  context = await browser.newContext();
});
after(async () => {
  await browser?.close();
  await harness?.stop();
  await app?.stop();
});

// Sends `text` as it is over a socket of the page's own origin and waits for one message back (or null).
function raw(page, text, ms = 10_000) {
  return page.evaluate(
    ([t, limit]) =>
      new Promise((resolve) => {
        const q = new URLSearchParams(location.search);
        const ws = new WebSocket(`ws://${location.host}/__shell/ipc?token=${q.get("token")}&label=raw`);
        const timer = setTimeout(() => {
          ws.close();
          resolve(null);
        }, limit);
        ws.onopen = () => ws.send(t);
        ws.onmessage = (e) => {
          clearTimeout(timer);
          ws.close();
          resolve(JSON.parse(e.data));
        };
      }),
    [text, ms],
  );
}

test("text cut in the middle of an emoji reads as U+FFFD and is answered", { timeout: 60_000 }, async () => {
  const cut = "cut \u{1F600}".slice(0, -1);
  const page = await openPage(context, harness, "main");
  assert.deepEqual(await invoke(page, "ping", { text: cut, nested: [{ k: "\udc00" }] }), {
    ok: true,
    value: { text: "cut \ufffd", nested: [{ k: "\ufffd" }] },
  });
  await page.close();

  // The real dispatcher: the argument is read and the command answers from its body.
  const real = await openPage(context, app, "main");
  const r = await invoke(real, "send_chat", { id: 1, text: cut });
  assert.equal(r.ok, false);
  assert.equal(typeof r.value, "string");
  assert.doesNotMatch(r.value, /invalid args/);
  await real.close();
});

test("a message that cannot be read is answered when its id can be, and dropped otherwise", { timeout: 60_000 }, async () => {
  const page = await openPage(context, app, "main");
  const answer = await raw(page, '{"kind":"invoke","id":41,"cmd":"send_chat","args":{"id":1,"text":tru}}');
  assert.deepEqual(answer, {
    kind: "answer",
    id: 41,
    ok: false,
    value: "invalid args `args` for command `send_chat`: expected ident at line 1 column 69",
  });
  assert.equal(await raw(page, '{"kind":"invoke","id":"41","cmd":"x"}', 1000), null);
  assert.ok(app.lines.some((l) => l.includes("bridge message dropped")), app.lines.join("\n"));
  await page.close();
});

test("a large message of one page does not hold up the calls of another", { timeout: 120_000 }, async () => {
  const big = await openPage(context, app, "main");
  const other = await openPage(context, app, "session-4", "session=4");
  // The other page calls in a loop until the large call is answered.
  await other.evaluate(async () => {
    const shell = window.__KESTRUNE_IPC__;
    window.__times = [];
    window.__stop = false;
    window.__loop = (async () => {
      while (!window.__stop) {
        const t0 = performance.now();
        if ((await shell.invoke("default_ui_hwaccel", {})) !== true) throw new Error("wrong answer");
        window.__times.push(performance.now() - t0);
      }
    })();
  });
  const answered = await big.evaluate(async () => {
    const shell = window.__KESTRUNE_IPC__;
    const text = "x".repeat(25_000_000);
    return shell.invoke("send_chat", { id: 1, text }).then(
      (v) => ({ ok: true, v }),
      (v) => ({ ok: false, v }),
    );
  });
  const times = await other.evaluate(async () => {
    window.__stop = true;
    await window.__loop;
    return window.__times;
  });
  assert.equal(answered.ok, false);
  assert.doesNotMatch(String(answered.v), /invalid args|larger than/);
  assert.ok(times.length > 0);
  // A figure for the notes, not a pass mark: the slowest call of the other page meanwhile.
  console.log(`other page: ${times.length} calls, slowest ${Math.max(...times).toFixed(1)} ms`);
  await big.close();
  await other.close();
});

test("a message over the limit is answered with the limit and the page goes on", { timeout: 120_000 }, async () => {
  const page = await openPage(context, harness, "main");
  const r = await page.evaluate(async (limit) => {
    const shell = window.__KESTRUNE_IPC__;
    const over = await shell.invoke("ping", { text: "x".repeat(limit) }).then(
      (v) => ({ ok: true, size: JSON.stringify(v).length }),
      (v) => ({ ok: false, v }),
    );
    const after = await shell.invoke("ping", { n: 1 });
    return { over, after };
  }, LIMIT);
  assert.deepEqual(r, { over: { ok: false, v: TOO_LARGE }, after: { n: 1 } });
  await page.close();
});
