// The terminal window's page against a bare page, on one terminal-only
// session from a viewer to a host on this machine (real bash on the host):
//
// - keystroke echo: a key pressed in the widget until its echo is drawn,
//   beside the same byte sent with terminal_input from the bare page and its
//   echo heard as "terminal-data"; KEYS of each, interleaved; the medians and
//   their ratio (bare over widget, target at least 0.67);
// - output: `cat` of a MEGABYTES file drawn by the widget (acknowledged as it
//   draws) beside the same output heard by the bare page (acknowledged as it
//   arrives); the rates and their ratio (widget over bare, target 0.50).
//
//   KESTRUNE_PROGRAM=... KESTRUNE_RENDER=... KESTRUNE_RELAY_STANDIN=... KESTRUNE_ACCOUNT_STANDIN=... node terminal_page.mjs
// Exit 77 (skipped) without Chromium, Xvfb, pulseaudio, bash or a program.

import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";

import { CHROMIUM, invoke, launchBrowser, openPage, windows } from "../lib/harness.mjs";
import { createRun, startPair } from "../lib/pair.mjs";
import { skip } from "./needs.mjs";

const KEYS = Number(process.env.TERMINAL_BENCH_KEYS ?? 30);
const MEGABYTES = Number(process.env.TERMINAL_BENCH_MB ?? 50);
const ECHO_TARGET = 0.67;
const RATE_TARGET = 0.5;

if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (scripts/setup installs Debian's chromium)`);
if (!existsSync("/usr/bin/Xvfb")) skip("Xvfb is not installed (scripts/setup installs xvfb)");
if (!existsSync("/bin/bash")) skip("bash is not installed (the host's terminals run it)");
if (spawnSync("sh", ["-c", "command -v pulseaudio"]).status !== 0) skip("pulseaudio is not installed (scripts/setup installs it)");
const programs = {};
for (const name of ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN"]) {
  if (!process.env[name] || !existsSync(process.env[name])) skip(`${name} names no built program`);
  programs[name] = process.env[name];
}

async function must(page, cmd, args, what) {
  const r = await invoke(page, cmd, args);
  if (!r.ok) throw new Error(`terminal bench: ${what} failed: ${JSON.stringify(r.value)}`);
  return r.value;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const run = createRun({ name: "termbench", programs });
const { until } = run;
const EMAIL = "termbench@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const CONNECT = randomBytes(12).toString("base64url").slice(0, 16);
let browser;
let failed = false;
try {
  const base = await startPair(run, { email: EMAIL, password: PASSWORD });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  const host = await run.startKestrune("host", {
    display: base.hostX.display,
    home: run.homeFor("host", { relay: base.relayText, connect_password: CONNECT, port_mapping: false }),
    env: { ...base.accountEnv, ...base.pulse.env },
  });
  const hostPage = await openPage(context, host.app, "main", "session=0");
  await must(hostPage, "account_login", { server: "", email: EMAIL, password: PASSWORD }, "the host's sign-in");
  const id = String(await must(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
  const viewer = await run.startKestrune("viewer", {
    display: base.viewerX.display,
    home: run.homeFor("viewer", { relay: base.relayText, port_mapping: false }),
    env: base.accountEnv,
  });
  const bare = await openPage(context, viewer.app, "main", "session=0");
  await must(bare, "account_login", { server: "", email: EMAIL, password: PASSWORD }, "the viewer's sign-in");
  await must(bare, "go_online", {}, "the viewer going online");
  await must(bare, "peer_password_set", { id, password: CONNECT }, "saving the host's password");
  const sid = await must(bare, "terminal_session_start", { target: id, name: "" }, "terminal_session_start");
  const label = `terminal-${sid}`;
  await until(async () => (await windows(viewer.app)).some((w) => w.label === label), 30_000, `the window ${label}`);
  const page = await openPage(context, viewer.app, label);
  await page.locator('.tab[data-state="open"]').waitFor({ timeout: 60_000 });

  // The bare page's own terminal on the same session: output gathered as text, acknowledged at once.
  const term = await must(bare, "terminal_open", { id: sid, cols: 100, rows: 30 }, "the bare terminal");
  await bare.evaluate(async ([sid, term]) => {
    const shell = window.__KESTRUNE_IPC__;
    window.__out = "";
    window.__bytes = 0;
    window.__waits = [];
    await shell.listen("terminal-data", (p) => {
      if (p.id !== sid || p.term !== term) return;
      const raw = atob(p.data);
      window.__bytes += raw.length;
      // Only the tail is kept: the marks are looked for at the end.
      window.__out = (window.__out + raw).slice(-4096);
      shell.invoke("terminal_consumed", { id: sid, term, n: raw.length }).catch(() => {});
      for (const w of window.__waits.splice(0)) if (!w(window.__out)) window.__waits.push(w);
    });
    window.__send = (text) => shell.invoke("terminal_input", { id: sid, term, data: btoa(text) });
    window.__until = (mark) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        const check = (out) => {
          if (!out.includes(mark)) return false;
          resolve(performance.now() - t0);
          return true;
        };
        if (!check(window.__out)) window.__waits.push(check);
      });
  }, [sid, term]);

  // The widget's page: the time from a key's press to the frame its echo is drawn in.
  await page.evaluate(() => {
    const rows = document.querySelector(".surface:not(.is-hidden) .xterm-rows");
    window.__text = () => rows.textContent;
    window.__echo = (count) =>
      new Promise((resolve) => {
        let t0 = 0;
        const down = () => {
          t0 = performance.now();
          document.removeEventListener("keydown", down, true);
        };
        document.addEventListener("keydown", down, true);
        const seen = new MutationObserver(() => {
          if ((rows.textContent.match(/q/g) ?? []).length < count) return;
          // The widget changes its rows inside the frame that shows them.
          seen.disconnect();
          resolve(performance.now() - t0);
        });
        seen.observe(rows, { childList: true, subtree: true, characterData: true });
      });
  });
  await page.locator(".xterm-helper-textarea").focus();
  const widgetEcho = [];
  const bareEcho = [];
  for (let i = 1; i <= KEYS; i++) {
    const drawn = page.evaluate((n) => window.__echo(n), i);
    await page.keyboard.press("q");
    widgetEcho.push(await drawn);
    bareEcho.push(await bare.evaluate(() => {
      const mark = `z${Math.random().toString(36).slice(2, 6)}`;
      const t0 = performance.now();
      const got = window.__until(mark).then((ms) => ms);
      window.__send(mark);
      return got.then(() => performance.now() - t0);
    }));
  }
  const w50 = median(widgetEcho);
  const b50 = median(bareEcho);
  console.log(`keystroke echo p50: widget ${w50.toFixed(2)} ms, bare ${b50.toFixed(2)} ms (${KEYS} keys each)`);
  const echo = b50 / w50;
  console.log(`ratio: terminal keystroke echo through the widget: ${echo.toFixed(2)}x as fast as a bare page (target ${ECHO_TARGET.toFixed(2)}x) ${echo >= ECHO_TARGET ? "met" : "NOT met"}`);

  // The file, made by the host's shell, then `cat` of it in each.
  const lines = Math.round((MEGABYTES * 1e6) / 101);
  await bare.evaluate(() => window.__send("\x15"));
  await bare.evaluate((n) => window.__send(`seq -f '%0100g' 1 ${n} > kestrune-bench.txt; echo MADE-$((40+2))\r`), lines);
  await bare.evaluate(() => window.__until("MADE-42"));
  const bareMs = await bare.evaluate(async () => {
    const before = window.__bytes;
    const t0 = performance.now();
    window.__send("cat kestrune-bench.txt; echo CAT-$((40+2))\r");
    await window.__until("CAT-42");
    return { ms: performance.now() - t0, bytes: window.__bytes - before };
  });
  await page.keyboard.press("Control+U");
  // Timed from the Enter that starts it.
  await page.keyboard.type("cat kestrune-bench.txt; echo CAT-$((40+2))");
  const t0 = Date.now();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /CAT-42/.test(window.__text()), null, { timeout: 600_000, polling: 50 });
  const widgetWall = Date.now() - t0;
  const bareRate = bareMs.bytes / 1e6 / (bareMs.ms / 1000);
  const widgetRate = bareMs.bytes / 1e6 / (widgetWall / 1000);
  console.log(`cat of ${(bareMs.bytes / 1e6).toFixed(1)} MB: widget ${widgetRate.toFixed(1)} MB/s, bare listener ${bareRate.toFixed(1)} MB/s`);
  const rate = widgetRate / bareRate;
  console.log(`ratio: terminal output drawn by the widget: ${rate.toFixed(2)}x as fast as a bare listener (target ${RATE_TARGET.toFixed(2)}x) ${rate >= RATE_TARGET ? "met" : "NOT met"}`);
  await bare.evaluate(() => window.__send("rm -f kestrune-bench.txt\r"));
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser?.close().catch(() => {});
  const left = await run.finish();
  if (left.length) console.error(`left behind: ${left.join("; ")}`);
}
process.exit(failed ? 1 : 0);
