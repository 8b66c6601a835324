// The start-up of a two-instance road on one machine: a private run folder,
// every process started with the run's mark and followed, an X server per
// display, a sound server, the relay and account stand-ins, the instances'
// home folders and the instances themselves in served mode; at the end every
// process is stopped by its pid and the run is checked to have left none.
//
//   const run = createRun({ name: "road", programs, gaveUp: "demo" });
//   const pair = await startPair(run, { email, password });
//   ...
//   const left = await run.finish();   // what was left behind (and killed)
//
// `programs` holds the paths of KESTRUNE_PROGRAM, KESTRUNE_RENDER,
// KESTRUNE_RELAY_STANDIN and KESTRUNE_ACCOUNT_STANDIN. Everything talks only
// to 127.0.0.1.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

import { startServed } from "./harness.mjs";

// A bounded wait that ran out: its message is the whole report.
export class GaveUp extends Error {}

// `name` marks the run's folder and the instances' device names; `gaveUp` starts the message of a wait
// that ran out ("<gaveUp>: gave up waiting for <what>"); `logLevel` is the instances' KESTRUNE_LOG.
export function createRun({ name, programs, gaveUp = name, logLevel = "info" }) {
  const runDir = mkdtempSync(join(tmpdir(), `kestrune-${name}-`));
  // Every process of the run carries this in its environment, so that what is left can be found.
  const runMark = `KESTRUNE_ROAD_RUN=${runDir}`;
  const [markKey, markValue] = runMark.split(/=(.*)/s);
  const tracked = [];
  const gaveUpOn = (what) => new GaveUp(`${gaveUp}: gave up waiting for ${what}`);

  // A bounded wait for `check` (sync or async) to hold.
  async function until(check, ms, what) {
    const deadline = Date.now() + ms;
    for (;;) {
      if (await check()) return;
      if (Date.now() > deadline) throw gaveUpOn(what);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  function waitLine(proc, match, ms, what) {
    const found = proc.lines.find((l) => match.test(l));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        proc.waiters.delete(w);
        reject(gaveUpOn(what));
      }, ms);
      const w = (l) => {
        if (!match.test(l)) return;
        clearTimeout(timer);
        proc.waiters.delete(w);
        resolve(l);
      };
      proc.waiters.add(w);
    });
  }

  // Starts a program in its own process group with the run's mark; its output lines are kept.
  function start(procName, cmd, args, { env = {}, fd3 = false } = {}) {
    const child = spawn(cmd, args, {
      env: { ...process.env, ...env, [markKey]: markValue },
      stdio: fd3 ? ["ignore", "pipe", "pipe", "pipe"] : ["ignore", "pipe", "pipe"],
      detached: true,
    });
    // Each line with the time it arrived, for the figures that time a line.
    const proc = { name: procName, child, lines: [], times: [], waiters: new Set() };
    const onLine = (line) => {
      proc.lines.push(line);
      proc.times.push(Date.now());
      for (const w of [...proc.waiters]) w(line);
    };
    createInterface({ input: child.stdout }).on("line", onLine);
    createInterface({ input: child.stderr }).on("line", onLine);
    proc.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    proc.waitLine = (match, ms, what) => waitLine(proc, match, ms, what);
    tracked.push(proc);
    return proc;
  }

  async function stopProcess(proc) {
    const { child } = proc;
    if (child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    const ended = await Promise.race([proc.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
    if (!ended) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      await proc.exited;
    }
  }

  // Pids of live processes whose environment carries the run's mark.
  function processesOfTheRun() {
    const left = [];
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      let environ;
      try {
        environ = readFileSync(`/proc/${entry}/environ`, "latin1");
      } catch {
        continue;
      }
      if (!environ.split("\0").includes(runMark)) continue;
      let state = "";
      try {
        state = readFileSync(`/proc/${entry}/stat`, "latin1").replace(/^.*\) /s, "")[0];
      } catch {
        continue;
      }
      if (state === "Z") continue;
      let cmd = "";
      try {
        cmd = readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0").join(" ").trim();
      } catch {}
      left.push(`${entry} ${cmd}`);
    }
    return left;
  }

  async function startXvfb(procName, geometry) {
    const proc = start(procName, "/usr/bin/Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", geometry], {
      fd3: true,
    });
    const display = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(gaveUpOn(`the X server ${procName}`)), 20_000);
      proc.child.stdio[3].on("data", (d) => {
        text += d;
        const m = text.match(/^(\d+)\n/);
        if (m) {
          clearTimeout(timer);
          resolve(`:${m[1]}`);
        }
      });
      proc.exited.then(() => reject(new Error(`Xvfb (${procName}) ended:\n${proc.lines.join("\n")}`)));
    });
    proc.display = display;
    return proc;
  }

  async function startPulse() {
    const dir = join(runDir, "pulse");
    mkdirSync(dir, { mode: 0o700 });
    const socket = join(dir, "native");
    const script = join(dir, "server.pa");
    writeFileSync(
      script,
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n` +
        "load-module module-null-sink sink_name=road\nset-default-sink road\n",
    );
    writeFileSync(join(dir, "client.conf"), "autospawn = no\n");
    const proc = start(
      "pulseaudio",
      "pulseaudio",
      ["-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
        "--high-priority=no", "--disallow-exit=no", "--log-target=stderr", "--log-level=error", "-F", script],
      { env: { HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: join(dir, "config") } },
    );
    await until(() => existsSync(socket) || proc.child.exitCode !== null, 20_000, "the sound server");
    if (proc.child.exitCode !== null) throw new Error(`pulseaudio ended:\n${proc.lines.join("\n")}`);
    return { proc, env: { PULSE_SERVER: `unix:${socket}`, PULSE_CLIENTCONFIG: join(dir, "client.conf") } };
  }

  async function startRelay() {
    // Device ids of nine digits, as the real relay hands out.
    const proc = start("relay", programs.KESTRUNE_RELAY_STANDIN, ["--listen", "127.0.0.1:0", "--first-id", "123456789"]);
    const line = await proc.waitLine(/^listening 127\.0\.0\.1:\d+/, 20_000, "the relay stand-in");
    return { proc, port: Number(line.match(/:(\d+)/)[1]) };
  }

  async function startAccount(relayPort, email, password) {
    const pki = join(runDir, "pki");
    mkdirSync(pki, { mode: 0o700 });
    const proc = start("account", programs.KESTRUNE_ACCOUNT_STANDIN, [
      "--pki-dir", pki, "--listen", "127.0.0.1:0", "--account", email, password,
      "--relay-address", `127.0.0.1:${relayPort}`, "--relay-key", "road-relay-key",
    ]);
    const listening = await proc.waitLine(/^listening https:\/\/127\.0\.0\.1:\d+$/, 20_000, "the account stand-in");
    const ca = await proc.waitLine(/^ca /, 20_000, "the account stand-in's CA file");
    return { proc, base: listening.replace(/^listening /, ""), ca: ca.replace(/^ca /, "") };
  }

  function homeFor(homeName, config) {
    const home = join(runDir, homeName);
    const configDir = join(home, "config", "com.kestrune.app");
    mkdirSync(configDir, { recursive: true, mode: 0o700 });
    const full = {
      network_mode: "auto",
      device_name: `${name} ${homeName}`,
      language: "en",
      unattended_access: false,
      ui_hardware_accel: false,
      ...config,
    };
    writeFileSync(join(configDir, "config.json"), JSON.stringify(full, null, 2), { mode: 0o600 });
    return home;
  }

  // One kestrune in served mode on `display`, followed like the other processes of the run.
  async function startKestrune(procName, { display, home, env, args = [] }) {
    const app = await startServed({
      exe: programs.KESTRUNE_PROGRAM,
      xDisplay: display,
      home,
      env: {
        ...env,
        [markKey]: markValue,
        KESTRUNE_LOG: logLevel,
        PATH: `${dirname(programs.KESTRUNE_RENDER)}:${process.env.PATH}`,
      },
      args,
    });
    const proc = { name: procName, child: app.child, lines: app.lines, exited: app.exited, app };
    proc.waitLine = (match, ms, what) =>
      app.waitLine(match, ms).catch(() => {
        throw gaveUpOn(what);
      });
    tracked.push(proc);
    return proc;
  }

  // Stops every process of the run, newest first, kills what is still left
  // and removes the run's folder; answers what was left behind.
  async function finish() {
    for (const p of [...tracked].reverse()) await stopProcess(p);
    const left = processesOfTheRun();
    for (const l of left) {
      try {
        process.kill(Number(l.split(" ")[0]), "SIGKILL");
      } catch {}
    }
    rmSync(runDir, { recursive: true, force: true });
    return left;
  }

  return {
    runDir, tracked, until, start, stopProcess, processesOfTheRun, startXvfb, startPulse, startRelay, startAccount,
    homeFor, startKestrune, finish,
  };
}

// The shared part of a two-instance run: an X server for each instance, the
// sound server, the relay and the account stand-in with one account.
export async function startPair(run, { email, password, hostGeometry = "1280x720x24", viewerGeometry = "1280x800x24" }) {
  const hostX = await run.startXvfb("xvfb-host", hostGeometry);
  const viewerX = await run.startXvfb("xvfb-viewer", viewerGeometry);
  const pulse = await run.startPulse();
  const relay = await run.startRelay();
  const account = await run.startAccount(relay.port, email, password);
  const accountEnv = { KESTRUNE_ACCOUNT_SERVER: account.base, KESTRUNE_ACCOUNT_CA_FILE: account.ca };
  return { hostX, viewerX, pulse, relay, account, accountEnv, relayText: `127.0.0.1:${relay.port}` };
}

// The auto-connect's password answer: the first "auth-prompt" whose peer matches the target gets the
// armed password once; the prompts are kept in window.__prompts.
export async function armAuto(page, target, password) {
  await page.evaluate(
    async ([t, pw]) => {
      const shell = window.__KESTRUNE_IPC__;
      const strip = (s) => String(s).replace(/\s+/g, "");
      const matches = (a, b) => {
        a = strip(a);
        b = strip(b);
        const cut = (s) => (s.includes(":") ? s.slice(0, s.lastIndexOf(":")) : s);
        return a === b || cut(a) === b || a === cut(b);
      };
      window.__prompts = [];
      let auto = { target: t, password: pw };
      await shell.listen("auth-prompt", (p) => {
        window.__prompts.push(p);
        if (auto && matches(auto.target, p.peer)) {
          const answer = auto.password;
          auto = null;
          shell.invoke("submit_password", { req: p.req, password: answer }).catch(() => {});
        }
      });
    },
    [target, password],
  );
}
