// Drops and drag-outs between the two ends of a play session, on the real
// road: two kestrune instances on X servers of their own, the relay and
// account stand-ins, the viewer playing the host's display; kestrune-xdnd-peer
// stands for the other programs of either desktop and xdotool for the user's
// pointer. Each step prints "dragdrop-road: ok <step>" once it holds:
//
//   drop         drop_files of a folder (three files, one nested folder) over a
//                drop target on the host's display: the target gets the URI of
//                the pulled folder under "drops/clip-*" in the host's data,
//                equal by SHA-256; "clip-done" drop is ok, the host's page hears
//                "session" of kind drop with "1 files", and the target and the
//                host's page see the drop once (repeats of one DropFiles are a
//                unit test's)
//   no target    a point over the bare root window: "nothing at that place took
//                the files" and no new folder under "drops"
//   bad drops    1001 files or one byte over 2 GiB are refused, by the viewer
//                or the host, and no folder is made for them (a point that
//                is not a number cannot come through a page's call: the
//                host's own check of it is a unit test's)
//   drag out     a drag of two files started on the host's display: drag_out
//                answers true once the host's probe read them, the release over
//                a drop target on the viewer's display gives it the two files,
//                equal by SHA-256, one "clip-done" drag and "drag-out-ended"
//                with dropped true; drag_out_end tells the host the end once,
//                without release (the video's child window is unmapped for the
//                press: the viewer program would take its pointer grab)
//   fallback     a drag out let go over nothing and left without drag_out_end:
//                the host hears the end with release after the viewer's wait,
//                and its source sees the button let go and the drag leave
//   refusal      a view-only session's drag_out answers false without a probe:
//                the host's pointer does not move
//
//   node dragdrop_road.mjs      (CTest e2e_dragdrop)
//
// A missing Xvfb, xdotool or Chromium fails the road with what is missing.
// The programs come from the environment as for road.mjs, and the drag peer
// from KESTRUNE_XDND_PEER. Exit status: 0 done, 1 failed, 77 skipped (no node
// modules or sound server).

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, haveProgram, pageCalls, PAIR_PROGRAMS, runRoad, skip, startPlayRoad, sha256, treeDigest } = await import(
  join(here, "common.mjs")
);

const missing = [];
if (!existsSync("/usr/bin/Xvfb")) missing.push("Xvfb (scripts/setup installs xvfb)");
if (!haveProgram("xdotool")) missing.push("xdotool (scripts/setup installs it)");
if (!existsSync("/usr/bin/chromium")) missing.push("/usr/bin/chromium (scripts/setup installs chromium)");
if (missing.length) {
  console.log(`dragdrop-road: failed: missing ${missing.join(", ")}`);
  process.exit(1);
}
if (!existsSync(join(here, "..", "browser_tests", "node_modules", "playwright-core"))) {
  skip("tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)");
}
if (!haveProgram("pulseaudio")) skip("pulseaudio is not installed (scripts/setup installs it)");
const programs = builtPrograms([...PAIR_PROGRAMS, "KESTRUNE_XDND_PEER"]);

const { launchBrowser } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { createRun } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "dragdrop-road", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until } = run;
const EMAIL = "dragdrop-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
// The host's display is the pair's 1280×720.
const HOST_W = 1280;
const HOST_H = 720;

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`dragdrop-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { call, mustCall } = pageCalls("dragdrop-road");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`dragdrop-road: ok ${step}`);

function xdotool(display, args) {
  const r = spawnSync("xdotool", args, {
    env: { ...process.env, DISPLAY: display, KESTRUNE_ROAD_RUN: run.runDir }, timeout: 20_000, encoding: "utf8",
  });
  expect(r.status === 0, `xdotool ${args.join(" ")} on ${display}`, String(r.stderr ?? r.error ?? ""));
  return String(r.stdout ?? "").trim();
}

// A drag peer on `display`, once it says it is ready.
async function peer(display, name, args) {
  const proc = run.start(name, programs.KESTRUNE_XDND_PEER, args, { env: { DISPLAY: display } });
  await proc.waitLine(/^ready \d+$/, 20_000, `${name} ready`);
  return proc;
}
const uriPaths = (proc) =>
  proc.lines.filter((l) => l.startsWith("drop ")).map((l) => decodeURIComponent(new URL(l.slice(5)).pathname));


async function dragdropRoad() {
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const { hostX, viewerX, hostHome, host, hostPage, page, playId } = await startPlayRoad(run, context, {
      email: EMAIL, password: ACCOUNT_PASSWORD, mustCall, hostEvents: ["session"],
      viewerEvents: ["clip-done", "drag-out-started", "drag-out-ended"],
    });
    const drops = join(hostHome, "data", "com.kestrune.app", "drops");
    const dropFolders = () => (existsSync(drops) ? readdirSync(drops).filter((n) => n.startsWith("clip-")).sort() : []);
    const doneAfter = async (before, phase) => {
      let found = null;
      await until(async () => {
        found = (await events(page, "clip-done")).slice(before).find((d) => d.phase === phase) ?? null;
        return found !== null;
      }, 60_000, `"clip-done" ${phase}`);
      return found;
    };
    // A drop through the viewer's command: its answer and its one "clip-done".
    const dropAt = async (paths, x, y, what) => {
      const before = (await events(page, "clip-done")).length;
      const answer = await call(page, "drop_files", { id: playId, paths, x, y }, what, 120_000);
      return { answer, done: await doneAfter(before, "drop") };
    };

    // drop
    const tree = join(run.runDir, "dropped tree");
    mkdirSync(join(tree, "nested"), { recursive: true });
    writeFileSync(join(tree, "a.txt"), "alpha\n");
    writeFileSync(join(tree, "b.bin"), randomBytes(200_000));
    writeFileSync(join(tree, "nested", "c \u00e9.txt"), "gamma");
    const target = await peer(hostX.display, "host-target", ["target", "--geometry", "400x300+200+150"]);
    const sessionsBefore = (await events(hostPage, "session")).length;
    const first = await dropAt([tree], 400 / HOST_W, 300 / HOST_H, "the drop on the host's target");
    expect(first.answer.ok && first.done.ok === true, "the drop went", JSON.stringify(first));
    await target.waitLine(/^dropped \d+$/, 20_000, "the host's target taking the drop");
    const got = uriPaths(target);
    expect(got.length === 1 && relative(drops, got[0]).match(/^clip-[^/]+\/dropped tree$/) !== null,
      "the target gets the pulled folder under drops/clip-*", JSON.stringify(got));
    expect(JSON.stringify(treeDigest(got[0])) === JSON.stringify(treeDigest(tree)), "the dropped tree equals the source",
      `${JSON.stringify(treeDigest(got[0]))}\n${JSON.stringify(treeDigest(tree))}`);
    const dropEvent = (s) => s.kind === "drop" && s.detail === "1 files";
    await until(async () => (await events(hostPage, "session")).slice(sessionsBefore).some(dropEvent), 20_000,
      "the host's \"session\" of kind drop");
    // However often the viewer announced it, the host dropped it once.
    expect(target.lines.filter((l) => l.startsWith("dropped ")).length === 1, "one drop on the target",
      target.lines.join("\n"));
    expect((await events(hostPage, "session")).slice(sessionsBefore).filter(dropEvent).length === 1,
      "one \"session\" of kind drop");
    ok("drop");

    // no target
    const foldersBefore = dropFolders();
    const bare = await dropAt([tree], 1200 / HOST_W, 680 / HOST_H, "the drop on the root window");
    expect(!bare.answer.ok && bare.done.ok === false && bare.done.error === "nothing at that place took the files",
      "the drop on the root window is not taken", JSON.stringify(bare));
    expect(JSON.stringify(dropFolders()) === JSON.stringify(foldersBefore), "no folder is left of it",
      JSON.stringify({ foldersBefore, after: dropFolders() }));
    ok("no target");

    // bad drops
    const many = join(run.runDir, "many");
    mkdirSync(many);
    for (let i = 0; i < 1001; ++i) writeFileSync(join(many, `f${i}`), "");
    const tooMany = await dropAt([many], 0.5, 0.5, "the drop of 1001 files");
    // The viewer's own walk may refuse it before the host does.
    const refusedSet = (d) => !d.answer.ok && d.done.ok === false && /too many files|too large/.test(d.done.error);
    expect(refusedSet(tooMany), "1001 files are refused", JSON.stringify(tooMany));
    const big = join(run.runDir, "big.bin");
    const fd = openSync(big, "w");
    ftruncateSync(fd, 2 ** 31 + 1);  // sparse: nothing is written
    closeSync(fd);
    const tooLarge = await dropAt([big], 0.5, 0.5, "the drop of 2 GiB and a byte");
    expect(refusedSet(tooLarge), "one byte over 2 GiB is refused",
      JSON.stringify(tooLarge));
    expect(JSON.stringify(dropFolders()) === JSON.stringify(foldersBefore), "no folder is made for a refused drop",
      JSON.stringify({ foldersBefore, after: dropFolders() }));
    ok("bad drops");

    // drag out: the host's user drags two files out of a source window.
    const one = join(run.runDir, "out one.txt");
    const two = join(run.runDir, "out two.bin");
    writeFileSync(one, "dragged out\n");
    writeFileSync(two, randomBytes(150_000));
    const source = await peer(hostX.display, "host-source", ["source", "--geometry", "100x100+0+0", one, two]);
    const viewerTarget = await peer(viewerX.display, "viewer-target", ["target", "--geometry", "300x300+960+20"]);
    // The user's button down over the viewer's window, which has the focus
    // (without a window manager the road gives it). The video is a child
    // window of the viewer program, which would take the press's pointer grab
    // and keep the local drag from starting: it is unmapped for the press.
    const video = () => xdotool(viewerX.display, ["search", "--class", "KestruneRenderChild"]).split("\n")[0];
    const pressOnViewer = () => {
      const win = xdotool(viewerX.display, ["search", "--maxdepth", "1", "--onlyvisible", "--name", "^Kestrune$"])
        .split("\n")[0];
      expect(Boolean(win), "the viewer's window on its display");
      xdotool(viewerX.display, ["windowfocus", "--sync", win]);
      xdotool(viewerX.display, ["windowunmap", "--sync", video()]);
      xdotool(viewerX.display, ["mousemove", "640", "400", "mousedown", "1"]);
    };
    const startHostDrag = async (from) => {
      xdotool(hostX.display, ["mousemove", "50", "50", "mousedown", "1", "mousemove", "640", "400"]);
      await until(() => source.lines.slice(from).includes("pressed"), 20_000, "the host's source pressed");
    };
    const offered = (n) => host.lines.filter((l) => l.includes("drag: the client takes the files of a drag") &&
      /\bcount\W+2\b/.test(l)).length >= n;
    const endLines = (seq) => host.lines.filter((l) => l.includes("drag: the drag of the client ended") &&
      new RegExp(`\\bseq\\W+${seq}\\b`).test(l));
    // One drag out: the host's offer of the two files, the local drag's start,
    // the release over the viewer's target (or over nothing), its end.
    const dragOut = async (n, overTarget) => {
      const startedBefore = (await events(page, "drag-out-started")).length;
      const endedBefore = (await events(page, "drag-out-ended")).length;
      const targetFrom = viewerTarget.lines.length;
      pressOnViewer();
      const out = await mustCall(page, "drag_out", { id: playId }, "the drag out", 30_000);
      expect(out === true, "drag_out answers true", JSON.stringify(out));
      await until(() => offered(n), 20_000, "the host offering the two dragged files");
      await until(async () => (await events(page, "drag-out-started")).length > startedBefore, 20_000,
        "\"drag-out-started\"");
      const xs = overTarget ? ["600", "900", "1000", "1100"] : ["600", "300", "200"];
      for (const px of xs) xdotool(viewerX.display, ["mousemove", px, "150"]);
      if (overTarget) {
        await until(() => viewerTarget.lines.slice(targetFrom).includes("accepted"), 20_000,
          "the viewer's target accepting the drag");
      }
      xdotool(viewerX.display, ["mouseup", "1"]);
      await until(async () => (await events(page, "drag-out-ended")).length > endedBefore, 20_000, "\"drag-out-ended\"");
      xdotool(viewerX.display, ["windowmap", "--sync", video()]);
      return { ended: (await events(page, "drag-out-ended"))[endedBefore], targetFrom };
    };

    let sourceFrom = source.lines.length;
    await startHostDrag(sourceFrom);
    const doneBefore = (await events(page, "clip-done")).length;
    const { ended: firstOut, targetFrom } = await dragOut(1, true);
    await until(() => viewerTarget.lines.slice(targetFrom).some((l) => /^dropped \d+$/.test(l)), 60_000,
      "the viewer's target taking the drop");
    const outPaths = viewerTarget.lines.slice(targetFrom).filter((l) => l.startsWith("drop "))
      .map((l) => decodeURIComponent(new URL(l.slice(5)).pathname));
    expect(outPaths.length === 2, "the viewer's target gets two files", viewerTarget.lines.join("\n"));
    await doneAfter(doneBefore, "drag");
    const sums = outPaths.map((p) => (existsSync(p) ? sha256(p) : null)).sort();
    expect(JSON.stringify(sums) === JSON.stringify([sha256(one), sha256(two)].sort()), "the dragged files are equal",
      JSON.stringify({ outPaths, sums }));
    const dragDones = (await events(page, "clip-done")).slice(doneBefore).filter((d) => d.phase === "drag");
    expect(dragDones.length === 1 && dragDones[0].ok === true, "one \"clip-done\" drag, ok", JSON.stringify(dragDones));
    expect(firstOut.dropped === true, "the drag out ended dropped", JSON.stringify(firstOut));
    await mustCall(page, "drag_out_end", { id: playId, seq: firstOut.seq, dropped: true, release: false },
      "the drag's end");
    await until(() => endLines(firstOut.seq).length > 0, 20_000, "the host hearing the drag's end");
    expect(/\brelease\W+false\b/.test(endLines(firstOut.seq)[0]), "the end without release", endLines(firstOut.seq)[0]);
    ok("drag out");

    // fallback: no drag_out_end; the viewer's wait ends the host's drag with release.
    xdotool(hostX.display, ["mouseup", "1"]);
    await until(() => source.lines.slice(sourceFrom).some((l) => l === "left" || l.startsWith("finished ")), 20_000,
      "the host's source ending its first drag");
    sourceFrom = source.lines.length;
    await startHostDrag(sourceFrom);
    const { ended: second } = await dragOut(2, false);
    await until(() => endLines(second.seq).length > 0, 20_000, "the host hearing the end with release");
    expect(/\brelease\W+true\b/.test(endLines(second.seq)[0]), "the fallback's end has release", endLines(second.seq)[0]);
    await until(() => source.lines.slice(sourceFrom).includes("released"), 20_000,
      "the host's source seeing the button let go");
    await until(() => source.lines.slice(sourceFrom).some((l) => l === "left" || l.startsWith("finished 0")), 20_000,
      "the host's source seeing its drag end untaken");
    // The first drag's end went once: no fallback of its own followed.
    expect(endLines(firstOut.seq).length === 1, "the first drag's end came once", endLines(firstOut.seq).join("\n"));
    ok("fallback");

    // refusal: a view-only session gets no files of a drag, and the host's
    // pointer stays where it is (no probe runs).
    const { sid } = (await events(hostPage, "session")).find(dropEvent);
    await mustCall(hostPage, "set_view_only", { sid, on: true }, "set_view_only on");
    xdotool(hostX.display, ["mousemove", "700", "500"]);
    const where = xdotool(hostX.display, ["getmouselocation"]);
    const asked = host.lines.filter((l) => l.includes("drag: the client asks for the files of a drag")).length;
    const refused = await mustCall(page, "drag_out", { id: playId }, "the refused drag out", 30_000);
    expect(refused === false, "a view-only session's drag_out answers false", JSON.stringify(refused));
    expect(xdotool(hostX.display, ["getmouselocation"]) === where, "the host's pointer did not move");
    expect(host.lines.filter((l) => l.includes("drag: the client asks for the files of a drag")).length === asked,
      "no probe ran for the refused session");
    await mustCall(hostPage, "set_view_only", { sid, on: false }, "set_view_only off");
    ok("refusal");
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "dragdrop-road", dragdropRoad);
