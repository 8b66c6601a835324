// Screen annotations on the real road: two kestrune instances on X servers of
// their own (xcompmgr blending the host's), the relay and account stand-ins,
// one account, the viewer playing the host's display. Each step prints
// "annotations: ok <step>" once it holds:
//
//   refusals   `annot_send` to an unknown session answers "session not found",
//              {"AnnotFade":1} the reader's text; `annot_sessions` answers []
//   send       the viewer's page sends a stroke with `annot_send` (its two
//              chunks, the last with `done`)
//   ink        the host's page attached as "annot-overlay-0" hears `annot-ink`
//              with the stroke's run
//   sessions   the host's `annot_sessions` lists the session, and its main
//              page heard `annot-sessions` with it
//   window     GET /__shell/windows lists "annot-overlay-0"
//   gone       after the viewer leaves, the window closes and `annot-sessions`
//              turns []
//
//   node annotations_road.mjs      (CTest e2e_annotations)
//
// Exit status: 0 done, 1 failed, 77 skipped.

import { randomBytes } from "node:crypto";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, haveProgram, needRoadTools, pageCalls, runRoad, skip } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: true });
if (!haveProgram("xcompmgr")) skip("xcompmgr is not installed (scripts/setup installs it)");
const programs = builtPrograms();

const { launchBrowser, listen, openPage, windows } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { GaveUp, createRun, startPair, viewerPlays } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "annotations", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until, homeFor, startKestrune } = run;
const DRIVER_PAGE = "session=0";
const EMAIL = "annotations@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const CONNECT_PASSWORD = randomBytes(12).toString("base64url").slice(0, 16);
const OVERLAY = "annot-overlay-0";

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`annotations: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { call, mustCall } = pageCalls("annotations");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`annotations: ok ${step}`);

// One stroke of 60 points: chunk 0 holds 48, chunk 1 the other 12.
const POINTS = Array.from({ length: 60 }, (_, i) => [1000 + i * 500, 2000 + i * 300]).flat();
const chunk = (k, done) => ({
  AnnotStroke: { id: 1, color: 0xff3b30, width: 3, tool: 0, chunk: k, done, chunks: done ? 2 : 0,
    pts: POINTS.slice(k * 96, k * 96 + 96) },
});

async function annotationsRoad() {
  const { hostX, viewerX, pulse, accountEnv, relayText } = await startPair(run, { email: EMAIL, password: ACCOUNT_PASSWORD });
  // The host's display blends transparent windows: without it no overlay opens.
  run.start("xcompmgr", "xcompmgr", [], { env: { DISPLAY: hostX.display } });
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const hostHome = homeFor("host", { relay: relayText, connect_password: CONNECT_PASSWORD, port_mapping: false });
    const host = await startKestrune("host", { display: hostX.display, home: hostHome, env: { ...accountEnv, ...pulse.env } });
    const hostPage = await openPage(context, host.app, "main", DRIVER_PAGE);
    await listen(hostPage, "annot-sessions");
    const overlayPage = await openPage(context, host.app, OVERLAY);
    await listen(overlayPage, "annot-ink");
    await mustCall(hostPage, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, "the host's sign-in");
    const id = String(await mustCall(hostPage, "go_online", {}, "the host going online")).replace(/\s+/g, "");
    await until(async () => {
      const caps = await call(hostPage, "local_caps", {}, "the host's capabilities");
      return caps.ok && caps.value !== null;
    }, 60_000, "the host's capability probe");

    const viewerHome = homeFor("viewer", { relay: relayText, native_video: true, port_mapping: false });
    const viewer = await startKestrune("viewer", {
      display: viewerX.display, home: viewerHome, env: accountEnv, args: ["--connect", id, "--connect-pw", CONNECT_PASSWORD],
    });
    const page = await openPage(context, viewer.app, "main", DRIVER_PAGE);
    await listen(page, "play-ready");
    const { info } = await viewerPlays(page, { mustCall, until, email: EMAIL, password: ACCOUNT_PASSWORD });
    const playId = info.id;

    // refusals, as the page hears them
    const refused = async (args) => {
      const r = await call(page, "annot_send", args);
      expect(!r.ok, `annot_send ${JSON.stringify(args)} is refused`, JSON.stringify(r));
      return String(r.value);
    };
    expect((await refused({ id: playId + 1000, msg: { AnnotFade: true } })) === "session not found", "an unknown session");
    expect((await refused({ id: playId, msg: { AnnotFade: 1 } })).startsWith("invalid args `msg` for command `annot_send`: "),
      "a message that does not read");
    expect(JSON.stringify(await mustCall(hostPage, "annot_sessions", {})) === "[]", "annot_sessions [] before any ink");
    ok("refusals");

    // send
    for (const msg of [{ AnnotFade: false }, chunk(0, false), chunk(0, true), chunk(1, true)]) {
      expect((await mustCall(page, "annot_send", { id: playId, msg })) === null, "annot_send answers null");
    }
    ok("send");

    // ink
    let ink = null;
    await until(async () => {
      ink = (await events(overlayPage, "annot-ink")).findLast((p) => p?.inks?.[0]?.strokes?.length === 1) ?? null;
      return ink !== null && ink.inks[0].strokes[0].runs[0]?.length === POINTS.length;
    }, 30_000, "annot-ink with the whole stroke on the overlay's page");
    const stroke = ink.inks[0].strokes[0];
    expect(JSON.stringify(stroke.runs) === JSON.stringify([POINTS]), "one run with every point", JSON.stringify(stroke));
    expect(stroke.color === 0xff3b30 && stroke.width === 3 && stroke.tool === 0 && stroke.fade_ms === null,
      "the stroke's style", JSON.stringify(stroke));
    const sid = ink.inks[0].sid;
    expect(JSON.stringify(ink.inks[0].tip) === JSON.stringify(POINTS.slice(-2)), "the tip is the last point",
      JSON.stringify(ink.inks[0].tip));
    ok("ink");

    // sessions
    const listed = await mustCall(hostPage, "annot_sessions", {}, "the host's annotation sessions");
    expect(JSON.stringify(listed) === JSON.stringify([sid]), "annot_sessions lists the session", JSON.stringify(listed));
    await until(async () => (await events(hostPage, "annot-sessions")).some((l) => JSON.stringify(l) === JSON.stringify([sid])),
      10_000, "annot-sessions with the session on the host's page");
    ok("sessions");

    // window
    await until(async () => (await windows(host.app)).some((w) => w.label === OVERLAY), 20_000,
      `${OVERLAY} among the host's windows`);
    ok("window");

    // gone
    await run.stopProcess(viewer);
    await until(async () => !(await windows(host.app)).some((w) => w.label === OVERLAY), 60_000,
      `${OVERLAY} closing after the viewer left`);
    await until(async () => {
      const lists = await events(hostPage, "annot-sessions");
      return lists.length > 0 && JSON.stringify(lists[lists.length - 1]) === "[]";
    }, 10_000, "annot-sessions []");
    const empties = (await events(hostPage, "annot-sessions")).filter((l) => JSON.stringify(l) === "[]").length;
    expect(empties === 1, `annot-sessions [] once (${empties})`);
    expect(JSON.stringify(await mustCall(hostPage, "annot_sessions", {})) === "[]", "annot_sessions is empty again");
    ok("gone");
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "annotations", annotationsRoad);
