// The share box and the files window on the real road: two kestrune
// instances on X servers of their own, the relay and account stand-ins, one
// account, the viewer playing the host's display. Each step prints
// "files-road: ok <step>" once it holds:
//
//   share box    a file the host puts in the session's box reaches the
//                viewer's "share-box" event; box_get brings it into the
//                received-files folder ("file-recv"), equal by SHA-256
//   one window   open_files_window twice for the session: one window
//                "files-<id>", one X window titled "Kestrune — Files — Office PC"
//   least size   resized to 200×150 with xdotool, it stays at least 520×360
//   page         the page of "files-<id>" reads window.__FILES__ {id, peer}
//   quoted peer  closed and opened again for a peer holding a quote and
//                "</script>": the role script ends nowhere early, the page
//                reads the peer as given and answers local_ls
//
//   node files_road.mjs      (CTest e2e_files)
//
// A missing Xvfb, xdotool or Chromium fails the road with what is missing.
// The programs come from the environment as for road.mjs. Exit status: 0
// done, 1 failed, 77 skipped (no node modules or sound server).

import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, haveProgram, pageCalls, runRoad, skip, startPlayRoad } = await import(join(here, "common.mjs"));

const missing = [];
if (!existsSync("/usr/bin/Xvfb")) missing.push("Xvfb (scripts/setup installs xvfb)");
if (!haveProgram("xdotool")) missing.push("xdotool (scripts/setup installs it)");
if (!existsSync("/usr/bin/chromium")) missing.push("/usr/bin/chromium (scripts/setup installs chromium)");
if (!haveProgram("ffmpeg")) missing.push("ffmpeg (scripts/setup installs it)");
if (missing.length) {
  console.log(`files-road: failed: missing ${missing.join(", ")}`);
  process.exit(1);
}
if (!existsSync(join(here, "..", "browser_tests", "node_modules", "playwright-core"))) {
  skip("tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)");
}
if (!haveProgram("pulseaudio")) skip("pulseaudio is not installed (scripts/setup installs it)");
const programs = builtPrograms();

const { invoke, launchBrowser, openPage, rawRequest, windows } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { createRun } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "files-road", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until } = run;
const EMAIL = "files-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const TITLE = "Kestrune — Files";

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`files-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { mustCall } = pageCalls("files-road");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`files-road: ok ${step}`);

function xdotool(display, args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, timeout: 20_000, encoding: "utf8" });
  return { status: r.status, out: String(r.stdout ?? "").trim(), err: String(r.stderr ?? "") };
}
// The X windows on `display` whose name is exactly `name`.
function windowsNamed(display, name) {
  const found = xdotool(display, ["search", "--name", "."]);
  if (found.status !== 0 || !found.out) return [];
  return found.out.split("\n").filter((w) => xdotool(display, ["getwindowname", w]).out === name);
}
function geometry(display, w) {
  const r = xdotool(display, ["getwindowgeometry", "--shell", w]);
  const v = Object.fromEntries(r.out.split("\n").map((l) => l.split("=")));
  return { width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

async function filesRoad() {
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const { hostHome, hostPage, viewerX, viewerHome, viewer, page, playId } = await startPlayRoad(run, context, {
      email: EMAIL, password: ACCOUNT_PASSWORD, mustCall, hostEvents: ["share-box"],
      viewerEvents: ["share-box", "file-recv"],
    });

    // share box
    const shared = join(hostHome, "Shared");
    mkdirSync(shared, { recursive: true });
    const name = `report ${randomBytes(3).toString("hex")} \u00e7\u011f.bin`;
    const file = join(shared, name);
    writeFileSync(file, randomBytes(3 * 1024 * 1024 + 17));
    // The host's session id of the viewer: the one its box takes.
    const conns = await mustCall(hostPage, "list_connections", {}, "the host's connections");
    let added = null;
    for (const c of conns) {
      const r = await invoke(hostPage, "box_add", { host: true, id: c.sid, paths: [file, join(shared, "missing.bin")] });
      if (r.ok) {
        added = r.value;
        break;
      }
    }
    expect(added !== null, "box_add takes one of the host's sessions", JSON.stringify(conns));
    // A missing path is no candidate: it is neither taken nor counted as skipped.
    expect(added.skipped === 0 && added.box.mine.length === 1 && added.box.mine[0].name === name,
      "the box holds the file alone", JSON.stringify(added));
    let offered = null;
    await until(async () => {
      offered = (await events(page, "share-box")).find((s) => s.host === false && s.id === playId && s.theirs.length > 0) ?? null;
      return offered !== null;
    }, 30_000, "the host's item in the viewer's \"share-box\"");
    const item = offered.theirs[0];
    expect(item.name === name && item.size === 3 * 1024 * 1024 + 17, "the viewer sees the host's item", JSON.stringify(offered));
    const recvBefore = (await events(page, "file-recv")).length;
    expect((await mustCall(page, "box_get", { host: false, id: playId, item: item.id }, "box_get")) === null, "box_get answers null");
    let recv = null;
    await until(async () => {
      recv = (await events(page, "file-recv")).slice(recvBefore).find((r) => r.name === name) ?? null;
      return recv !== null;
    }, 120_000, "the viewer's \"file-recv\" of the item");
    expect(recv.ok === true, "the item was received", JSON.stringify(recv));
    const got = join(viewerHome, "Kestrune Received", name);
    expect(existsSync(got) && sha256(got) === sha256(file), "the received file equals the host's", got);
    ok("share box");

    // one window
    const label = `files-${playId}`;
    const open = (peer) => mustCall(page, "open_files_window", { id: playId, peer }, "open_files_window", 30_000);
    expect((await open("Office PC")) === null, "the first open answers null");
    expect((await open("Office PC")) === null, "the second open answers null");
    const listed = (await windows(viewer.app)).filter((w) => w.label.startsWith("files-"));
    expect(listed.length === 1 && listed[0].label === label && listed[0].title === `${TITLE} — Office PC`,
      `one window "${label}"`, JSON.stringify(listed));
    let xw = [];
    await until(() => (xw = windowsNamed(viewerX.display, `${TITLE} — Office PC`)).length > 0, 20_000, "the files window on the display");
    expect(xw.length === 1, "one X window with the files window's title", JSON.stringify(xw));
    ok("one window");

    // least size
    const sized = xdotool(viewerX.display, ["windowsize", "--sync", xw[0], "200", "150"]);
    expect(sized.status === 0, "xdotool windowsize", sized.err);
    let size = null;
    await until(() => {
      size = geometry(viewerX.display, xw[0]);
      return size.width >= 520 && size.height >= 360;
    }, 10_000, `the files window at least 520×360 (${JSON.stringify(size)})`);
    ok(`least size (${size.width}x${size.height})`);

    // page
    const filesPage = await openPage(context, viewer.app, label);
    const role = await filesPage.evaluate(() => window.__FILES__);
    expect(JSON.stringify(role) === JSON.stringify({ id: playId, peer: "Office PC" }), "the page's window.__FILES__", JSON.stringify(role));
    await filesPage.close();
    ok("page");

    // quoted peer
    const closed = await invoke(page, "plugin:window|close", { label });
    expect(closed.ok, "the files window closes", JSON.stringify(closed));
    await until(async () => !(await windows(viewer.app)).some((w) => w.label === label) &&
      windowsNamed(viewerX.display, `${TITLE} — Office PC`).length === 0, 20_000, "the files window gone");
    const peer = `Office "PC" </script><script>window.__hit = 1</script> \u2028 end`;
    expect((await open(peer)) === null, "the open for the quoted peer answers null");
    const script = await rawRequest(viewer.app, `/__shell/role?label=${encodeURIComponent(label)}&token=${viewer.app.token}`,
      { Host: `127.0.0.1:${viewer.app.port}` });
    expect(script.status === 200 && !script.body.includes("</") && !script.body.includes("\u2028") &&
      script.body.startsWith("window.__FILES__=") && script.body.endsWith(";"),
      "the role script escapes \"</\" and U+2028", script.body);
    const quoted = await openPage(context, viewer.app, label);
    const seen = await quoted.evaluate(() => ({ role: window.__FILES__, hit: window.__hit ?? null }));
    expect(seen.role?.peer === peer && seen.role?.id === playId && seen.hit === null, "the page reads the quoted peer as given",
      JSON.stringify(seen));
    const listing = await invoke(quoted, "local_ls", { path: "" });
    expect(listing.ok && Array.isArray(listing.value) && listing.value.some((e) => e.name === "Kestrune Received"),
      "the page answers local_ls", JSON.stringify(listing).slice(0, 400));
    await until(() => windowsNamed(viewerX.display, `${TITLE} — ${peer}`).length === 1, 20_000,
      "one X window titled with the quoted peer");
    await quoted.close();
    ok("quoted peer");
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "files-road", filesRoad);
