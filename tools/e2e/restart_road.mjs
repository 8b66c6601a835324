// A viewer restarts the host's computer, on the real road: two kestrune
// instances on X servers of their own, the relay and account stand-ins, one
// account, the viewer playing the host's display. The host's systemctl and
// busctl are the restart stand-in (kestrune-restart-standin), which writes
// down each call and restarts nothing; the road refuses to start the host
// without it. Each step prints "restart-road: ok <step>":
//
//   answer   host_restart answers null, and "play-restart" brings [id, "", 5]
//   reboot   the host's stand-in was asked CanReboot, then "reboot"
//   again    a second host_restart within 10 s is answered "Wait a few
//            seconds before you ask again."
//
//   node restart_road.mjs      (CTest e2e_restart)
//
// The programs come from the environment as for road.mjs, and
// KESTRUNE_RESTART_STANDIN. Exit status: 0 done, 1 failed, 77 skipped.

import { randomBytes } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, needRoadTools, pageCalls, runRoad } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: true });
const programs = builtPrograms();
const standin = process.env.KESTRUNE_RESTART_STANDIN;
if (!standin || !existsSync(standin)) {
  console.error(`KESTRUNE_RESTART_STANDIN does not name the built stand-in (${standin ?? "unset"}): the road never restarts a real machine`);
  process.exit(1);
}

const { launchBrowser, listen, openPage } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { GaveUp, createRun, startPair, viewerPlays } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "restart-road", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until, homeFor, startKestrune } = run;
const DRIVER_PAGE = "session=0";
const EMAIL = "restart-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);
const CALLS = join(run.runDir, "restart-calls.log");
const TOO_SOON = "Wait a few seconds before you ask again.";

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`restart-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { mustCall } = pageCalls("restart-road");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`restart-road: ok ${step}`);
const calls = () => (existsSync(CALLS) ? readFileSync(CALLS, "utf8").split("\n").filter((l) => l !== "") : []);

async function restartRoad() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const restartEnv = {
      KESTRUNE_SYSTEMCTL: standin,
      KESTRUNE_BUSCTL: standin,
      KESTRUNE_RESTART_STANDIN_LOG: CALLS,
      KESTRUNE_RESTART_STANDIN_CANREBOOT: 's "yes"',
    };
    const hostEnv = { ...accountEnv, ...pulse.env, ...restartEnv };
    expect(hostEnv.KESTRUNE_SYSTEMCTL === standin && hostEnv.KESTRUNE_BUSCTL === standin, "the host's restart programs are the stand-in");
    const hostHome = homeFor("host", { relay: relayText, connect_password: CONNECT_PASSWORD, port_mapping: false });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: hostEnv });
    const hostPage = await openPage(context, host.app, "main", DRIVER_PAGE);
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    const id = String(await mustCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");

    const viewerHome = homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
    const viewer = await startKestrune("viewer", {
      display: viewerX.display, home: viewerHome, env: accountEnv, args: ["--connect", id, "--connect-pw", CONNECT_PASSWORD],
    });
    const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
    for (const e of ["play-ready", "play-restart"]) await listen(page, e);
    const { info } = await viewerPlays(page, { mustCall, until, email: EMAIL, password: ACCOUNT_PASSWORD });
    const playId = info.id;
    const restarts = async () => (await events(page, "play-restart")).filter((r) => Array.isArray(r) && r[0] === playId);

    // answer
    expect((await mustCall(page, "host_restart", { id: playId })) === null, "host_restart answers null");
    await until(async () => (await restarts()).length === 1, 20_000, "\"play-restart\" from the host");
    const first = (await restarts())[0];
    expect(JSON.stringify(first) === JSON.stringify([playId, "", 5]), "the host's answer is [id, \"\", 5]", JSON.stringify(first));
    const askedAt = Date.now();
    ok("answer");

    // again (within 10 s of the first)
    expect((await mustCall(page, "host_restart", { id: playId })) === null, "the second host_restart answers null");
    await until(async () => (await restarts()).length === 2, 20_000, "the second \"play-restart\"");
    const second = (await restarts())[1];
    expect(Date.now() - askedAt < 10_000, "the second request went within 10 s");
    expect(JSON.stringify(second) === JSON.stringify([playId, TOO_SOON, 0]), "the second answer", JSON.stringify(second));
    ok("again");

    // reboot
    await until(() => calls().includes("reboot"), 20_000, "the stand-in's \"reboot\"");
    const seen = calls();
    expect(seen[0].endsWith("CanReboot") && seen.filter((c) => c === "reboot").length === 1,
      "CanReboot, then one reboot", seen.join("\n"));
    ok(`reboot (${Math.round((Date.now() - askedAt) / 100) / 10} s after the answer)`);
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "restart-road", restartRoad);
