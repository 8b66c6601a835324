// The host's own settings on the real road: two kestrune instances on X
// servers of their own, the relay and account stand-ins, one account. Each
// step prints "host-road: ok <step>" once it holds:
//
//   connect     the viewer's `connect` answers the transport and the host's
//               id in three groups; 20 connects in a row leave the host's
//               connection list empty within 1 s and admitting a play session
//               at once
//   password    the host has no permanent password: the viewer plays with the
//               one-time text the host's `session_password` gave, the host's
//               page then hears "session-password" with a new text (which
//               `session_password` answers), and the used text is refused
//   stream      after `set_stream_settings` {"encoder": "software", "fps": 30,
//               "bitrate_kbps": 5000} the host's stream start takes 30 fps
//               as its setting (the host's log)
//
//   node host_road.mjs      (CTest e2e_host_settings)
//
// The programs come from the environment as for road.mjs. Exit status: 0 done,
// 1 failed, 77 skipped.

import { randomBytes } from "node:crypto";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, needRoadTools, pageCalls, runRoad } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: true });
const programs = builtPrograms();

const { launchBrowser, listen, openPage, windows } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { GaveUp, createRun, startPair } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "host-road", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until, homeFor, startKestrune } = run;
const DRIVER_PAGE = "session=0";
const EMAIL = "host-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`host-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { call, mustCall } = pageCalls("host-road");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`host-road: ok ${step}`);
const playArgs = (target, password) => ({
  target, port: 9000, codec: "h264", encoder: "auto", gamepad: false, gameMode: false, touchpadAsMouse: false, password,
});

async function hostRoad() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    // No permanent password: only the one-time text lets a viewer in.
    const hostHome = homeFor("host", { relay: relayText, port_mapping: false });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env } });
    const hostPage = await openPage(context, host.app, "main", DRIVER_PAGE);
    for (const e of ["session-password", "session"]) await listen(hostPage, e);
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    const id = String(await mustCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
    await until(async () => {
      const caps = await call(hostPage, "local_caps", {}, "the host's capabilities");
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");
    expect((await mustCall(hostPage, "set_stream_settings", { cfg: { encoder: "software", fps: 30, bitrate_kbps: 5000 } })) === null,
      "set_stream_settings answers null");
    const first = await mustCall(hostPage, "session_password", {}, "the host's one-time password");
    expect(typeof first === "string" && first.length > 0, "the host shows a one-time password", JSON.stringify(first));

    const viewerHome = homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
    const viewer = await startKestrune("viewer", { display: viewerX.display, home: viewerHome, env: accountEnv });
    const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
    for (const e of ["play-ready", "auth-prompt"]) await listen(page, e);
    await mustCall(page, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the viewer's sign-in");
    await mustCall(page, "go_online", {}, "the viewer going online");

    // connect
    const grouped = `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}`;
    for (let i = 0; i < 20; ++i) {
      const r = await mustCall(page, "connect", { target: id }, `connect ${i + 1}`);
      expect(["relay", "direct"].includes(r?.transport) && r?.peer === grouped,
        `connect ${i + 1} answers the transport and "${grouped}"`, JSON.stringify(r));
    }
    // Each connect said goodbye: the host holds nothing of them a second later.
    await until(async () => {
      const r = await call(hostPage, "list_connections", {}, "the host's connection list");
      return r.ok && Array.isArray(r.value) && r.value.length === 0;
    }, 1_000, "the host's connection list to be empty within 1 s of the last connect");
    ok(`connect (20 in a row, the host's id as "${grouped}", the host's list empty after them)`);

    // password
    const startedAt = Date.now();
    const info = await mustCall(page, "start_remote_play", playArgs(id, first), "the play start with the one-time password", 90_000);
    const admitMs = Date.now() - startedAt;
    await until(async () => (await events(page, "play-ready")).length > 0, 30_000, "the stream in the viewer's window");
    expect((await events(page, "auth-prompt")).length === 0, "the one-time password needed no prompt",
      JSON.stringify(await events(page, "auth-prompt")));
    let next = null;
    await until(async () => {
      next = (await events(hostPage, "session-password")).at(-1) ?? null;
      return typeof next === "string" && next !== first;
    }, 20_000, "\"session-password\" with a new text on the host's page");
    expect((await mustCall(hostPage, "session_password", {})) === next, "session_password answers the new text");
    ok(`connect admitted a play session in ${admitMs} ms after the 20 connects`);

    // stream
    await until(() => host.lines.some((l) => l.includes("host stream fps resolved") && /cfg_fps\W+30\b/.test(l)), 20_000,
      "the host's stream start with 30 fps from its settings");
    ok("stream (the stream start took cfg_fps 30)");

    // The used text is refused: the host asks its own user instead of letting
    // the caller in. Another device, as the host trusts a device it admitted.
    const otherHome = homeFor("viewer-2", { relay: relayText, native_video: true, port_mapping: false });
    const other = await startKestrune("viewer-2", { display: viewerX.display, home: otherHome, env: accountEnv });
    const otherPage = await openPage(context, other.app, "main", DRIVER_PAGE);
    await listen(otherPage, "auth-prompt");
    const login = await mustCall(otherPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the second viewer's sign-in");
    const online = await call(otherPage, "go_online", {}, "the second viewer going online");
    expect(online.ok, "the second viewer goes online", JSON.stringify({ login, online, status: await call(otherPage, "account_status", {}) }));
    const approvals = async () => (await windows(host.app)).map((w) => w.label).filter((l) => /^approve-\d+$/.test(l));
    const again = call(otherPage, "start_remote_play", playArgs(id, first), "the play start with the used password", 90_000);
    await until(async () => (await approvals()).length > 0 || (await events(otherPage, "auth-prompt")).length > 0, 60_000,
      "the host's refusal of the used password");
    for (const label of await approvals()) {
      await call(hostPage, "respond_request", { id: Number(label.slice("approve-".length)), allow: false, viewOnly: false }, "the refusal");
    }
    for (const p of await events(otherPage, "auth-prompt")) {
      await call(otherPage, "submit_password", { req: p.req }, "the prompt's cancel").catch(() => {});
    }
    const refused = await again;
    expect(!refused.ok, "the play start with the used text fails", JSON.stringify(refused));
    expect((await mustCall(hostPage, "session_password", {})) === next, "a refused caller leaves the new text as it was");
    ok("password (the one-time text let the viewer in once, then a new one was shown)");
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "host-road", hostRoad);
