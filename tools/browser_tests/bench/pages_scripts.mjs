// What the scripts page costs to take in one poll of a large run: a run of
// 100 results with 64 KB of output each, one of them still running (its
// output grows a line each poll), so the page reads it again every second.
// For each poll answer, the main-thread time from the answer's arrival to
// the page's state, DOM and layout being up to date (the macrotask after
// the answer, with a forced layout), beside JSON.parse of the same answer
// text in the same page and run, as the bridge parses it. POLLS polls; the
// apply's p95 over the parse's median (the parse's own p95 is mostly the
// collector's pauses, which would flatter the ratio).
//
//   KESTRUNE_UI_BUILD=<build>/ui/build node pages_scripts.mjs
// Exit 77 (skipped) without Chromium, the page tests' node modules or the built pages.

import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

import { CHROMIUM, launchBrowser } from "../lib/harness.mjs";
import { serveStatic } from "../lib/static.mjs";
import { needBrowser, skip } from "./needs.mjs";

const POLLS = Number(process.env.PAGES_SCRIPTS_POLLS ?? 40);
const RESULTS = 100;
const OUTPUT_BYTES = 64 * 1024;
const TARGET = 3;

needBrowser();
const BUILT = process.env.KESTRUNE_UI_BUILD;
if (!BUILT || !existsSync(join(BUILT, "index.html"))) skip("KESTRUNE_UI_BUILD names no built page folder (build the ui target)");

// The shell's internals for a signed-in main window: the scripts calls
// answered from the run built below, everything else with a plain answer.
function shell({ results, outputBytes }) {
  const RUN = "run-bench";
  const devices = Array.from({ length: results }, (_, i) => ({
    id: `dev-${String(i).padStart(3, "0")}`,
    name: `Host ${String(i).padStart(3, "0")}`,
    platform: "linux",
    online: true,
    allow_shell: true,
  }));
  const line = "0123456789abcdef".repeat(4) + "\n";
  const output = line.repeat(Math.ceil(outputBytes / line.length)).slice(0, outputBytes);
  let polls = 0;
  const runText = () =>
    JSON.stringify({
      run: {
        id: RUN,
        name: "bench",
        body: "long-output",
        timeout_seconds: 600,
        created_at: "2026-12-20T10:00:00Z",
        results: devices.map((d, i) => {
          const running = i === 0;
          return {
            device_id: d.id,
            device_name: d.name,
            platform: d.platform,
            state: running ? "running" : "done",
            exit_code: running ? null : 0,
            timed_out: false,
            error: null,
            stdout: running ? output.slice(0, outputBytes - 64) + `poll ${polls}\n` : output,
            stderr: "",
            finished_at: running ? null : "2026-12-20T10:00:05Z",
          };
        }),
      },
    });
  const bench = (window.__bench = { apply: [], parse: [], stale: 0, want: 0, done: null });
  const settle = () => new Promise((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => r();
    ch.port2.postMessage(0);
  });
  const scripts = (method, path) => {
    if (method === "GET" && path === "/v1/scripts") return { scripts: [] };
    if (method === "GET" && path === "/v1/scripts/runs")
      return { runs: [{ id: RUN, name: "bench", preview: "long-output", created_at: "2026-12-20T10:00:00Z", counts: { running: 1, done: results - 1 } }] };
    if (method === "GET" && path === `/v1/scripts/runs/${RUN}`) return null;
    throw { status: 404, detail: "Not found." };
  };
  const answers = {
    account_status: { signed_in: true, guest: false, server: "https://acc.test", vault: "locked", user: { id: "u1", email: "ops@example.org", name: "Ops" } },
    get_config: { relay: "127.0.0.1:9", network_mode: "auto", node_port: 0, device_name: "Desk", avatar_mode: "user" },
    go_online: "123456789",
    session_password: "pw",
    local_caps: { platform: "linux", encoders: [], decoders: [] },
    window_button_layout: "",
    device_user_name: "ops",
    account_devices: devices,
  };
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze({
      invoke: async (cmd, args) => {
        if (cmd === "account_scripts_call") {
          const answer = scripts(args.method, args.path);
          if (answer !== null) return answer;
          // The run: its text parsed as the bridge would, then handed over;
          // the page's work runs in the microtasks until the next task.
          const text = runText();
          const p0 = performance.now();
          const run = JSON.parse(text);
          const p1 = performance.now();
          if (bench.want > 0) {
            const mark = `poll ${polls}\n`;
            queueMicrotask(async () => {
              const t0 = performance.now();
              await settle();
              document.querySelector("[data-run-shown]")?.getBoundingClientRect();
              document.body.offsetHeight;
              const t1 = performance.now();
              // Counted only if the page shows this answer by then.
              const out = document.querySelector('[data-result="dev-000"] [data-out="stdout"]')?.textContent ?? "";
              if (!out.endsWith(mark)) bench.stale++;
              bench.apply.push(t1 - t0);
              bench.parse.push(p1 - p0);
              if (bench.apply.length >= bench.want) bench.done?.();
            });
          }
          polls++;
          return run;
        }
        return answers[cmd] ?? null;
      },
      listen: () => Promise.resolve(() => {}),
      emit: () => Promise.resolve(null),
      emitTo: () => Promise.resolve(null),
      label: "main",
    }),
    configurable: false,
  });
}

const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(0.95 * s.length) - 1)];
};
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const site = await serveStatic(BUILT);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(shell, { results: RESULTS, outputBytes: OUTPUT_BYTES });
  await page.goto(`${site.url}/?scripts`);
  const entry = page.locator('[data-run="run-bench"]');
  await entry.waitFor({ timeout: 20_000 });
  await entry.click();
  await page.locator('[data-run-shown="run-bench"] [data-result]').nth(RESULTS - 1).waitFor({ timeout: 20_000 });
  const shown = await page.locator('[data-run-shown="run-bench"] [data-result]').count();
  if (shown !== RESULTS) throw new Error(`the page shows ${shown} results`);
  // Two polls first, not counted; then POLLS, each a second apart as the page asks.
  await page.evaluate(
    (n) =>
      new Promise((resolve) => {
        window.__bench.want = 2;
        window.__bench.done = () => {
          window.__bench.apply.length = 0;
          window.__bench.parse.length = 0;
          window.__bench.want = n;
          window.__bench.done = resolve;
        };
      }),
    POLLS,
  );
  const { apply, parse, stale } = await page.evaluate(() => ({ apply: window.__bench.apply, parse: window.__bench.parse, stale: window.__bench.stale }));
  if (stale > 0) throw new Error(`${stale} poll answers were not shown by the task after them`);
  const still = await page.locator('[data-result="dev-000"]').getAttribute("data-state");
  if (still !== "running") throw new Error(`the running result reads ${still}`);
  const a = p95(apply);
  const p = median(parse);
  const mb = (OUTPUT_BYTES * RESULTS) / 1024 / 1024;
  console.log(`scripts poll: ${RESULTS} results × ${OUTPUT_BYTES / 1024} KB (${mb.toFixed(1)} MB answer), ${apply.length} polls`);
  console.log(`scripts poll: apply p95 ${a.toFixed(2)} ms (median ${median(apply).toFixed(2)}); JSON.parse median ${p.toFixed(2)} ms (p95 ${p95(parse).toFixed(2)})`);
  const ratio = a / p;
  console.log(`ratio: script results poll: ${ratio.toFixed(2)}x the answer's parse time (target ≤ ${TARGET}x) ${ratio <= TARGET ? "met" : "NOT met"}`);
  await context.close();
} finally {
  await browser.close();
  await site.close();
}
