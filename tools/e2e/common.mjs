// What the roads share: the skip checks for the tools they run (exit 77 with
// the reason), the built programs from the environment (exit 1 when one is
// missing), and the bounded command calls through a page, whose failures
// start with the road's name.

import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

import { invoke } from "../browser_tests/lib/harness.mjs";
import { GaveUp } from "../browser_tests/lib/pair.mjs";

const here = dirname(fileURLToPath(import.meta.url));

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

export function haveProgram(name) {
  return spawnSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" }).status === 0;
}

// X servers, Chromium with playwright-core, PulseAudio, and ffmpeg where asked.
export function needRoadTools({ ffmpeg = true } = {}) {
  if (!existsSync("/usr/bin/Xvfb")) skip("Xvfb is not installed (scripts/setup installs xvfb)");
  if (ffmpeg && !haveProgram("ffmpeg")) skip("ffmpeg is not installed (scripts/setup installs it)");
  if (!existsSync("/usr/bin/chromium")) skip("/usr/bin/chromium is not installed (scripts/setup installs it)");
  if (!existsSync(join(here, "..", "browser_tests", "node_modules", "playwright-core"))) {
    skip("tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)");
  }
  if (!haveProgram("pulseaudio")) skip("pulseaudio is not installed (scripts/setup installs it)");
}

export const PAIR_PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN"];

// {NAME: path} of the named programs, each of which must exist.
export function builtPrograms(names = PAIR_PROGRAMS) {
  const programs = {};
  for (const name of names) {
    const p = process.env[name];
    if (!p || !existsSync(p)) {
      console.error(`${name} does not name a built program (${p ?? "unset"})`);
      process.exit(1);
    }
    programs[name] = p;
  }
  return programs;
}

// `call` answers {ok, value} within `ms` or gives up with "<gaveUp>: gave up
// waiting for <what>"; `mustCall` answers the value or fails "<name>: <cmd> failed: ...".
export function pageCalls(name, gaveUp = name) {
  async function call(page, cmd, args, what = cmd, ms = 60_000) {
    let timer;
    try {
      return await Promise.race([
        invoke(page, cmd, args),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new GaveUp(`${gaveUp}: gave up waiting for ${what}`)), ms);
        }),
      ]);
    } finally {
      clearTimeout(timer);
    }
  }
  async function mustCall(page, cmd, args, what = cmd, ms = 60_000) {
    const r = await call(page, cmd, args, what, ms);
    if (!r.ok) throw new Error(`${name}: ${cmd} failed: ${JSON.stringify(r.value)}`);
    return r.value;
  }
  return { call, mustCall };
}

// Runs a road's body and ends the process: 0 when it held; 1 when it failed
// (its message, then the last lines of the host and the viewer) or left a
// process of the run behind.
export async function runRoad(run, name, body) {
  let status = 0;
  try {
    await body();
  } catch (e) {
    status = 1;
    console.log(e?.message ?? String(e));
    for (const p of run.tracked) {
      if (["host", "viewer"].includes(p.name)) {
        console.log(`---- ${p.name} (last lines)`);
        for (const l of p.lines.slice(-60)) console.log(l);
      }
    }
  } finally {
    const left = await run.finish();
    if (left.length) {
      console.log(`${name}: processes of the run left behind:\n${left.join("\n")}`);
      status = 1;
    }
  }
  process.exit(status);
}

// The start-up of a road on a real play session: the pair of X servers, the
// sound server and the stand-ins; the host signed in, online and its
// capabilities known; the viewer started to connect to it with the host's
// connect password, signed in and playing the host's display until its window
// shows the stream. `hostEvents` and `viewerEvents` are listened to on the
// pages before anything happens; `hostConfig` is laid over the host's settings.
export async function startPlayRoad(run, context, { email, password, mustCall, hostEvents = [], viewerEvents = [], hostConfig = {} }) {
  const { randomBytes } = await import("node:crypto");
  const { listen, openPage } = await import("../browser_tests/lib/harness.mjs");
  const { startPair, viewerPlays } = await import("../browser_tests/lib/pair.mjs");
  const DRIVER_PAGE = "session=0";
  const connectPassword = randomBytes(12).toString("base64url").slice(0, 16);
  const pair = await startPair(run, { email, password });
  const { hostX, viewerX, pulse, accountEnv, relayText } = pair;

  const hostHome = run.homeFor("host", { relay: relayText, connect_password: connectPassword, port_mapping: false, ...hostConfig });
  const host = await run.startKestrune("host", {
    display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env, HOME: hostHome },
  });
  const hostPage = await openPage(context, host.app, "main", DRIVER_PAGE);
  for (const e of hostEvents) await listen(hostPage, e);
  await mustCall(hostPage, "account_login", { server: "", email, password }, "the host's sign-in");
  const id = String(await mustCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
  await run.until(async () => (await mustCall(hostPage, "local_caps", {}, "the host's capabilities")) !== null,
    60_000, "the host's capability probe");

  const viewerHome = run.homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
  const viewer = await run.startKestrune("viewer", {
    display: viewerX.display, home: viewerHome, env: { ...accountEnv, HOME: viewerHome },
    args: ["--connect", id, "--connect-pw", connectPassword],
  });
  const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
  for (const e of ["play-ready", ...viewerEvents]) await listen(page, e);
  const { info } = await viewerPlays(page, { mustCall, until: run.until, email, password });
  return { ...pair, hostHome, host, hostPage, id, viewerHome, viewer, page, playId: info.id };
}

export function sha256(file) {
  return createHash("sha256").update(readFileSync(file)).digest("hex");
}

// Relative path -> SHA-256 of every file under `root` (folders as "dir"), in name order.
export function treeDigest(root) {
  const out = {};
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = join(dir, e.name);
      if (e.isDirectory()) {
        out[relative(root, p)] = "dir";
        walk(p);
      } else {
        out[relative(root, p)] = sha256(p);
      }
    }
  };
  walk(root);
  return out;
}
