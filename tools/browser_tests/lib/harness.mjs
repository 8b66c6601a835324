// The page tests' library: start kestrune in served mode with a home folder
// of its own, read its address line, open pages by label in Debian's
// Chromium, call commands and hear events through the page's shell internals
// (window.__KESTRUNE_IPC__, never a module path: the built names carry
// hashes), script the answers of kestrune-served-harness and read its calls,
// save screenshots, and stop everything. Every wait is bounded.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const CHROMIUM = "/usr/bin/chromium";
export const STEP_MS = 20_000;
const LINE = /^serve-ui (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/;

export function program(name = "KESTRUNE_PROGRAM") {
  const p = process.env[name];
  if (!p) throw new Error(`${name} names no program`);
  return p;
}

function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The real program goes online and may reach the account server as soon as
// its page starts; a test's traffic stays on this machine, so an instance
// that was given no settings of its own gets a relay and an account server on
// 127.0.0.1 where nothing answers, in place of the built-in outside names.
const NOWHERE_RELAY = "127.0.0.1:9";
const NOWHERE_ACCOUNT = "https://127.0.0.1:9";

function keepHomeLocal(home) {
  const dir = join(home, "config", "com.kestrune.app");
  const file = join(dir, "config.json");
  if (existsSync(file)) return;
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(file, JSON.stringify({ relay: NOWHERE_RELAY }), { mode: 0o600 });
}

export function childEnv(home, display, extra = {}) {
  keepHomeLocal(home);
  const env = {
    ...process.env,
    KESTRUNE_HOME: home,
    KESTRUNE_NO_ELEVATE: "1",
    KESTRUNE_PORTMAP: "0",
    NO_COLOR: "1",
    KESTRUNE_ACCOUNT_SERVER: process.env.KESTRUNE_ACCOUNT_SERVER ?? NOWHERE_ACCOUNT,
  };
  delete env.WAYLAND_DISPLAY;
  if (!display) delete env.DISPLAY;
  Object.assign(env, extra);
  // No desktop session bus: no tray host, nothing outside the test (unless
  // the test gives a private bus of its own).
  env.DBUS_SESSION_BUS_ADDRESS = extra.DBUS_SESSION_BUS_ADDRESS ?? `unix:path=${join(home, "no-bus")}`;
  return env;
}

// An X server of our own. The server picks a free display itself and writes
// its number to fd 3 once it accepts clients; `xvfb-run -a` picks a number
// from the lock files it sees, which another run starting at the same moment
// may take first.
export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
    detached: true,
  });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    if (!(await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))]))) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      await exited;
    }
  };
  let text = "";
  const display = await bounded(
    new Promise((resolve, reject) => {
      child.stdio[3].on("data", (d) => {
        text += d;
        const m = text.match(/^(\d+)\n/);
        if (m) resolve(`:${m[1]}`);
      });
      child.once("error", reject);
      exited.then(() => reject(new Error(`Xvfb ended before it took a display:\n${err}`)));
    }),
    STEP_MS,
    "Xvfb's display number",
  ).catch(async (e) => {
    await stop();
    throw e;
  });
  return { display, stop };
}

// Starts `exe --serve-ui 127.0.0.1:0`; with `display`, on an X server of its
// own (startXvfb), stopped with it. `xDisplay` (":5") runs it on an X server
// the caller started instead; `home` is a home folder the caller made and
// keeps; `env` adds to the environment.
export async function startServed({ exe = program(), display = false, xDisplay, home: given, env = {}, args = [] } = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), "kestrune-page-"));
  const argv = [exe, "--serve-ui", "127.0.0.1:0", ...args];
  const xvfb = display && !xDisplay ? await startXvfb() : null;
  const onDisplay = xDisplay ?? xvfb?.display;
  const child = spawn(argv[0], argv.slice(1), {
    env: childEnv(home, Boolean(onDisplay), onDisplay ? { ...env, DISPLAY: onDisplay } : env),
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const lines = [];
  const waiters = new Set();
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const onLine = (line) => {
    lines.push(line);
    for (const w of [...waiters]) w(line);
  };
  createInterface({ input: child.stdout }).on("line", onLine);
  createInterface({ input: child.stderr }).on("line", onLine);

  const app = {
    home,
    lines,
    child,
    exited,
    // The first line that matches, past or to come.
    waitLine(match, ms = STEP_MS) {
      const found = lines.find((l) => match.test(l));
      if (found) return Promise.resolve(found);
      return bounded(
        new Promise((resolve) => {
          const w = (l) => {
            if (!match.test(l)) return;
            waiters.delete(w);
            resolve(l);
          };
          waiters.add(w);
        }),
        ms,
        `a line like ${match}`,
      ).catch((e) => {
        throw new Error(`${e.message}; output so far:\n${lines.join("\n")}`);
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {}
        const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
        if (!ended) {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch {}
          await exited;
        }
      }
      await xvfb?.stop();
      if (!given) rmSync(home, { recursive: true, force: true });
    },
  };
  const early = exited.then(({ code, signal }) => {
    throw new Error(`kestrune ended (${code ?? signal}) before it listened:\n${lines.join("\n")}`);
  });
  const line = await Promise.race([app.waitLine(LINE), early]).catch(async (e) => {
    await app.stop();
    throw e;
  });
  early.catch(() => {});
  const [, url, port, token] = line.match(LINE);
  Object.assign(app, { url, port: Number(port), token, base: `http://127.0.0.1:${port}` });
  return app;
}

// Runs the same program again with the same home folder (a second launch).
export function launchAgain(app, { exe = program(), args = [] } = {}) {
  const child = spawn(exe, args, { env: childEnv(app.home, false), stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  return bounded(
    new Promise((resolve) => child.once("exit", (code) => resolve({ code, out }))),
    STEP_MS,
    "the second launch",
  );
}

// One plain HTTP exchange with the given headers (Host included), no redirects.
export function rawRequest(app, path, headers = {}) {
  return bounded(
    new Promise((resolve, reject) => {
      const req = request({ host: "127.0.0.1", port: app.port, path, headers, agent: false }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      });
      req.on("upgrade", (res, socket) => {
        socket.destroy();
        resolve({ status: res.statusCode, headers: res.headers, body: "" });
      });
      req.on("error", reject);
      req.end();
    }),
    STEP_MS,
    `GET ${path}`,
  );
}

export async function windows(app) {
  const r = await rawRequest(app, `/__shell/windows?token=${app.token}`, { Host: `127.0.0.1:${app.port}` });
  if (r.status !== 200) throw new Error(`the window list answered ${r.status}`);
  return JSON.parse(r.body);
}

// Headless, or with `display` a headed browser with its windows on that X
// display; `env` is laid over its environment (a sound server, say), `args`
// added to its command line.
export async function launchBrowser({ display, env = {}, args = [] } = {}) {
  const { chromium } = await import("playwright-core");
  const root = process.getuid && process.getuid() === 0;
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: !display,
    // The browser's sandbox cannot start as root.
    args: [...(root ? ["--no-sandbox"] : []), ...args],
    env: display ? { ...process.env, ...env, DISPLAY: display } : undefined,
    timeout: STEP_MS,
  });
}

// Starts the account stand-in (KESTRUNE_ACCOUNT_STANDIN) on 127.0.0.1 with
// `accounts` ([email, password] pairs) and `script` (more of its "--SETTING value" arguments) and waits
// for its base URL and CA file;
// `env` gives what a served program needs to reach it and nothing else.
export function startAccountStandin(accounts, exe = process.env.KESTRUNE_ACCOUNT_STANDIN, script = []) {
  const args = [
    "--listen", "127.0.0.1:0", ...accounts.flatMap(([email, password]) => ["--account", email, password]), ...script,
  ];
  const child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the stand-in did not listen:\n${lines.join("\n")}`));
    }, STEP_MS);
    let base;
    createInterface({ input: child.stdout }).on("line", (line) => {
      lines.push(line);
      const listening = line.match(/^listening (https:\/\/\S+)$/);
      if (listening) base = listening[1];
      const ca = line.match(/^ca (.+)$/);
      if (ca && base) {
        clearTimeout(timer);
        resolve({
          child,
          base,
          ca: ca[1],
          env: { KESTRUNE_ACCOUNT_SERVER: base, KESTRUNE_ACCOUNT_CA_FILE: ca[1] },
          lines,
          // The port the stand-in told for a tunnel's visitors ("visitor ID 127.0.0.1:PORT").
          async visitorPort(id, ms = STEP_MS) {
            const told = () => lines.find((l) => l.startsWith(`visitor ${id} 127.0.0.1:`));
            await until(() => told() !== undefined, ms, `the visitor port of tunnel ${id}`);
            return Number(told().split(":").pop());
          },
          stop: () => child.kill("SIGTERM"),
        });
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the stand-in ended (${code}):\n${lines.join("\n")}`));
    });
  });
}

// Starts `argv` and waits, at most `ms`, for a line of its output matching
// `match`; the child is killed when it never comes or the child ends first.
// Answers the match, the child and a stop.
export function startLineChild(argv, match, what, { ms = 30_000, ...options } = {}) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], ...options });
  const lines = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${what} did not start:\n${lines.join("\n")}`));
    }, ms);
    const onLine = (line) => {
      lines.push(line);
      const m = line.match(match);
      if (!m) return;
      clearTimeout(timer);
      resolve({ m, child, stop: () => child.kill("SIGTERM") });
    };
    createInterface({ input: child.stdout }).on("line", onLine);
    createInterface({ input: child.stderr }).on("line", onLine);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code}):\n${lines.join("\n")}`));
    });
  });
}

// Starts the relay stand-in (KESTRUNE_RELAY_STANDIN) on 127.0.0.1; it hands
// devices nine-digit ids from 123456789 on. Answers its port and a stop.
export function startRelayStandin(exe = process.env.KESTRUNE_RELAY_STANDIN) {
  const child = spawn(exe, ["--listen", "127.0.0.1:0", "--first-id", "123456789"], { stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the relay stand-in did not listen"));
    }, 20_000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = line.match(/^listening 127\.0\.0\.1:(\d+)/);
      if (!m) return;
      clearTimeout(timer);
      resolve({ stop: () => child.kill("SIGTERM"), port: Number(m[1]) });
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the relay stand-in ended (${code})`));
    });
  });
}

// Opens the page of `label` (with `query`, such as "session=7") and waits for
// its shell. Policy violations are collected in window.__violations.
export async function openPage(context, app, label, query = "") {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  // Dialogs a page opens (none should): their messages, each dismissed.
  page.dialogs = [];
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push({ directive: e.effectiveDirective, sample: e.sample, source: e.sourceFile }),
    );
  });
  const q = `token=${app.token}&label=${encodeURIComponent(label)}${query ? "&" + query : ""}`;
  await page.goto(`${app.base}/?${q}`);
  await page.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  return page;
}

// invoke(cmd, args) through the page's shell internals: {ok, value}.
export function invoke(page, cmd, args) {
  return page.evaluate(
    async ([c, a]) =>
      window.__KESTRUNE_IPC__.invoke(c, a).then(
        (value) => ({ ok: true, value }),
        (value) => ({ ok: false, value }),
      ),
    [cmd, args],
  );
}

// Subscribes the page to `event`; payloads gather in window.__heard[event].
export function listen(page, event) {
  return page.evaluate(async (e) => {
    window.__heard ??= {};
    window.__heard[e] ??= [];
    await window.__KESTRUNE_IPC__.listen(e, (p) => window.__heard[e].push(p));
  }, event);
}

export async function heard(page, event, count = 1) {
  await page.waitForFunction(([e, n]) => (window.__heard?.[e]?.length ?? 0) >= n, [event, count]);
  return page.evaluate((e) => window.__heard[e], event);
}

// Polls `check` until it answers true, at most `ms`.
export async function until(check, ms = STEP_MS, what = "the condition") {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} did not hold within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Opens the page of a window that native code opened, with the query it was
// opened with ("session=7" for a detached session window).
export async function openListed(context, app, label) {
  const w = (await windows(app)).find((x) => x.label === label);
  if (!w) throw new Error(`no window ${label} was opened natively`);
  const session = new URLSearchParams(w.query).get("session");
  return openPage(context, app, label, session === null ? "" : `session=${encodeURIComponent(session)}`);
}

// ------------------------------------------------------------ scripted answers
// (kestrune-served-harness)

// Makes `cmd` answer by script: each answer {ok = true, value = null,
// delayMs = 0} serves one call, the last one repeating; [] removes the script.
export async function script(page, cmd, answers) {
  const r = await invoke(page, "harness_script", { cmd, answers });
  if (!r.ok) throw new Error(`harness_script ${cmd}: ${JSON.stringify(r.value)}`);
}

// Emits `event` to every window of the harness.
export async function emit(page, event, payload = null) {
  const r = await invoke(page, "harness_emit", { event, payload });
  if (!r.ok) throw new Error(`harness_emit ${event}: ${JSON.stringify(r.value)}`);
}

// The calls every page made, oldest first, as {label, cmd, args, at_ms}; only
// those of `cmd` when given. `source` is a page on the harness or a recorder
// with its own calls(cmd).
export async function calls(source, cmd) {
  if (typeof source.calls === "function") return source.calls(cmd);
  const r = await invoke(source, "harness_calls", cmd ? { cmd } : {});
  if (!r.ok) throw new Error(`harness_calls: ${JSON.stringify(r.value)}`);
  return r.value;
}

// Waits until `cmd` was called `count` times (by calls that `match`) and
// answers those calls.
export async function waitCall(source, cmd, { count = 1, match = () => true, ms = STEP_MS } = {}) {
  let seen = [];
  try {
    await until(async () => (seen = (await calls(source, cmd)).filter(match)).length >= count, ms, `${count} call(s) of ${cmd}`);
  } catch (e) {
    throw new Error(`${e.message}; seen: ${JSON.stringify(seen)}`);
  }
  return seen;
}

// ------------------------------------------------------------ screenshots

// Saves `<name>-light.png` and `<name>-dark.png` of the page into
// KESTRUNE_PAGE_SHOTS (CTest sets <build dir>/page-shots), for a look by the
// developer; nothing without it. Answers the files written.
export async function shots(page, name) {
  const dir = process.env.KESTRUNE_PAGE_SHOTS;
  if (!dir) return [];
  mkdirSync(dir, { recursive: true });
  const files = [];
  const before = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    // Two frames after the switch, so the picture is not one painted before
    // it, and the colour transitions it started run to their end (at most
    // 2 s): a button caught half-way shows neither theme.
    await page.evaluate(
      (t) =>
        new Promise((resolve) => {
          document.documentElement.dataset.theme = t;
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              const moving = document.getAnimations().filter((a) => a instanceof CSSTransition);
              const limit = new Promise((r) => setTimeout(r, 2000));
              Promise.race([Promise.allSettled(moving.map((a) => a.finished)), limit]).then(() => requestAnimationFrame(resolve));
            }),
          );
        }),
      theme,
    );
    const file = join(dir, `${name}-${theme}.png`);
    await page.screenshot({ path: file });
    files.push(file);
  }
  await page.evaluate((t) => {
    if (t === null) delete document.documentElement.dataset.theme;
    else document.documentElement.dataset.theme = t;
  }, before);
  await page.emulateMedia({ colorScheme: null });
  return files;
}
