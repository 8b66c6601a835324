// The clipboard between the two ends of a play session, on the real road: two
// kestrune instances on X servers of their own, the relay and account
// stand-ins, one account, the viewer playing the host's display; xclip on
// either display stands for the user's copy and paste. Each step prints
// "clipboard-road: ok <step>" once it holds:
//
//   short text   a short text copied on the host reaches the viewer's page as
//                "data-clip"
//   long text    a text of 6000 bytes arrives as "clip-offer" of kind text, and
//                clip_take puts it where xclip -o on the viewer's display reads it
//   image        a 3840×2160 PNG copied on the host: "clip-offer" of kind image,
//                clip_take, and the viewer's clipboard PNG has the same pixels
//   files        a folder tree copied on the host (text/uri-list): clip_take pulls
//                it into the received-files folder, equal by SHA-256, and the
//                viewer's clipboard lists the pulled paths as URIs
//   paste        a text on the viewer's clipboard and Ctrl+V through the viewer's
//                input commands: xclip -o on the host's display prints it, the
//                host's page hears "session" of kind clipboard, and nothing comes
//                back to the viewer within 2 s
//   file pastes  five pastes of a file: the oldest "clip-" folder under
//                "clipboard" in the host's data folder is gone, four remain
//
//   node clipboard_road.mjs      (CTest e2e_clipboard)
//
// A missing Xvfb, xclip or Chromium fails the road with what is missing. The
// programs come from the environment as for road.mjs. Exit status: 0 done, 1
// failed, 77 skipped (no node modules or sound server).

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const { builtPrograms, haveProgram, pageCalls, runRoad, skip, startPlayRoad, sha256, treeDigest } = await import(join(here, "common.mjs"));

// What the clipboard road cannot stand in for fails it; the rest skips as the other roads do.
const missing = [];
if (!existsSync("/usr/bin/Xvfb")) missing.push("Xvfb (scripts/setup installs xvfb)");
if (!haveProgram("xclip")) missing.push("xclip (scripts/setup installs it)");
if (!existsSync("/usr/bin/chromium")) missing.push("/usr/bin/chromium (scripts/setup installs chromium)");
if (!haveProgram("ffmpeg")) missing.push("ffmpeg (scripts/setup installs it)");
if (missing.length) {
  console.log(`clipboard-road: failed: missing ${missing.join(", ")}`);
  process.exit(1);
}
if (!existsSync(join(here, "..", "browser_tests", "node_modules", "playwright-core"))) {
  skip("tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)");
}
if (!haveProgram("pulseaudio")) skip("pulseaudio is not installed (scripts/setup installs it)");
const programs = builtPrograms();

const { launchBrowser } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { createRun } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "clipboard-road", programs, logLevel: process.env.KESTRUNE_ROAD_LOG ?? "info" });
const { until } = run;
const EMAIL = "clipboard-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const KEY_LEFTCTRL = 29;
const KEY_V = 47;

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`clipboard-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { mustCall } = pageCalls("clipboard-road");
async function events(page, name) {
  return page.evaluate((e) => window.__heard?.[e] ?? [], name);
}
const ok = (step) => console.log(`clipboard-road: ok ${step}`);

// xclip on `display`, marked as the run's so that the selection owner it leaves is stopped with the run.
function xclip(display, args, input, stdio = "pipe") {
  const r = spawnSync("xclip", ["-selection", "clipboard", ...args], {
    env: { ...process.env, DISPLAY: display, KESTRUNE_ROAD_RUN: run.runDir },
    input,
    stdio,
    timeout: 20_000,
    maxBuffer: 256 << 20,
  });
  return r;
}
// The owner `xclip -i` leaves behind keeps whatever output it was given: a
// pipe would hold spawnSync to its time limit.
function copy(display, data, target) {
  const r = xclip(display, ["-i", ...(target ? ["-t", target] : [])], data, ["pipe", "ignore", "ignore"]);
  expect(r.status === 0 && !r.signal, `xclip -i on ${display}`, r.error ? String(r.error) : `exit ${r.status}`);
}
function pasted(display, target) {
  const r = xclip(display, ["-o", ...(target ? ["-t", target] : [])]);
  return r.status === 0 ? r.stdout : null;
}

// RGBA pixels of a PNG, through ffmpeg.
function pixels(png) {
  const r = spawnSync("ffmpeg", ["-loglevel", "error", "-i", "pipe:0", "-f", "rawvideo", "-pix_fmt", "rgba", "-"], {
    input: png, timeout: 60_000, maxBuffer: 256 << 20,
  });
  return r.status === 0 ? r.stdout : null;
}


async function clipboardRoad() {
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const { hostX, viewerX, hostHome, hostPage, viewerHome, page, playId } = await startPlayRoad(run, context, {
      email: EMAIL, password: ACCOUNT_PASSWORD, mustCall, hostEvents: ["session", "fs-access"],
      viewerEvents: ["data-clip", "clip-offer", "clip-done"],
    });

    // short text: the watch starts with the viewer's first ClipWatch and offers
    // only changes after its start, so copy until one arrives.
    const heardText = async (text) => (await events(page, "data-clip")).some((d) => d?.text === text);
    let short = "";
    await until(async () => {
      short = `copied on the host ${randomBytes(6).toString("hex")} \u00e7\u011f`;
      copy(hostX.display, short);
      const deadline = Date.now() + 3000;
      while (Date.now() < deadline) {
        if (await heardText(short)) return true;
        await new Promise((r) => setTimeout(r, 100));
      }
      return false;
    }, 60_000, "\"data-clip\" with a text copied on the host");
    ok("short text");

    // The viewer's next offer after `before` offers, of `kind`.
    const nextOffer = async (before, kind, what) => {
      let found = null;
      await until(async () => {
        found = (await events(page, "clip-offer")).slice(before).find((o) => o.kind === kind) ?? null;
        return found !== null;
      }, 30_000, what);
      return found;
    };

    // long text
    const long = `${"0123456789abcdef".repeat(375)}`;
    expect(Buffer.byteLength(long) === 6000, "the long text has 6000 bytes");
    let before = (await events(page, "clip-offer")).length;
    copy(hostX.display, long);
    const textOffer = await nextOffer(before, "text", "\"clip-offer\" of kind text");
    expect(textOffer.total === 6000 && textOffer.id === playId, "the text offer's size and session", JSON.stringify(textOffer));
    await mustCall(page, "clip_take", { id: playId, clip: textOffer.clip, mode: "clipboard" }, "the text's take", 60_000);
    await until(() => pasted(viewerX.display)?.toString("utf8") === long, 20_000, "the long text on the viewer's clipboard");
    ok("long text");

    // image
    const pngPath = join(run.runDir, "copied.png");
    const made = spawnSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=3840x2160", "-frames:v", "1",
      "-y", pngPath], { timeout: 60_000 });
    expect(made.status === 0, "ffmpeg makes the PNG", String(made.stderr ?? ""));
    const png = readFileSync(pngPath);
    const want = pixels(png);
    expect(want !== null && want.length === 3840 * 2160 * 4, "the PNG's own pixels");
    before = (await events(page, "clip-offer")).length;
    copy(hostX.display, png, "image/png");
    const imageOffer = await nextOffer(before, "image", "\"clip-offer\" of kind image");
    await mustCall(page, "clip_take", { id: playId, clip: imageOffer.clip, mode: "clipboard" }, "the image's take", 120_000);
    let got = null;
    await until(() => {
      const bytes = pasted(viewerX.display, "image/png");
      got = bytes && bytes.length ? pixels(bytes) : null;
      return got !== null;
    }, 30_000, "a PNG on the viewer's clipboard");
    expect(got.length === want.length && got.equals(want), "the viewer's PNG has the host's pixels",
      `${got.length} bytes of pixels, ${want.length} wanted`);
    ok("image (3840x2160)");

    // files
    const tree = join(run.runDir, "copied tree");
    mkdirSync(join(tree, "inner", "deeper"), { recursive: true });
    writeFileSync(join(tree, "a.txt"), "alpha\n");
    writeFileSync(join(tree, "inner", "b.bin"), randomBytes(300_000));
    writeFileSync(join(tree, "inner", "deeper", "c \u00e9.txt"), "gamma");
    before = (await events(page, "clip-offer")).length;
    copy(hostX.display, `${pathToFileURL(tree).href}\r\n`, "text/uri-list");
    const filesOffer = await nextOffer(before, "files", "\"clip-offer\" of kind files");
    expect(JSON.stringify(filesOffer.names) === JSON.stringify(["copied tree"]), "the files offer names the tree",
      JSON.stringify(filesOffer));
    const taken = await mustCall(page, "clip_take", { id: playId, clip: filesOffer.clip, mode: "clipboard" },
      "the files' take", 120_000);
    expect(Array.isArray(taken) && taken.length === 1, "the take answers one top-level path", JSON.stringify(taken));
    const pulledTree = taken[0];
    expect(pulledTree.startsWith(join(viewerHome, "Kestrune Received")), "the tree is in the received-files folder", pulledTree);
    expect(JSON.stringify(treeDigest(pulledTree)) === JSON.stringify(treeDigest(tree)), "the pulled tree equals the copied one",
      `${JSON.stringify(treeDigest(pulledTree))}\n${JSON.stringify(treeDigest(tree))}`);
    await until(() => (pasted(viewerX.display, "text/uri-list")?.toString("utf8") ?? "").includes(pathToFileURL(pulledTree).href),
      20_000, "the pulled tree's URI on the viewer's clipboard");
    ok("files");

    // paste
    const ctrlV = async () => {
      for (const [code, down] of [[KEY_LEFTCTRL, true], [KEY_V, true], [KEY_V, false], [KEY_LEFTCTRL, false]]) {
        await mustCall(page, "input_key", { id: playId, code, down }, "a key of Ctrl+V");
      }
    };
    const text = `pasted from the viewer ${randomBytes(6).toString("hex")} \u{1F600}`;
    copy(viewerX.display, text);
    const heardBefore = { offers: (await events(page, "clip-offer")).length, clips: (await events(page, "data-clip")).length };
    const sessionsBefore = (await events(hostPage, "session")).length;
    await ctrlV();
    await until(() => pasted(hostX.display)?.toString("utf8") === text, 30_000, "the viewer's text on the host's clipboard");
    await until(async () => (await events(hostPage, "session")).slice(sessionsBefore).some((s) => s.kind === "clipboard"),
      20_000, "the host's \"session\" of kind clipboard");
    await new Promise((r) => setTimeout(r, 2000));
    const offersAfter = (await events(page, "clip-offer")).slice(heardBefore.offers);
    const clipsAfter = (await events(page, "data-clip")).slice(heardBefore.clips);
    expect(offersAfter.length === 0 && clipsAfter.length === 0, "nothing of the paste comes back to the viewer",
      JSON.stringify({ offersAfter, clipsAfter }));
    ok("paste");

    // file pastes
    const pasteParent = join(hostHome, "data", "com.kestrune.app", "clipboard");
    const clipFolders = () => (existsSync(pasteParent) ? readdirSync(pasteParent).filter((n) => n.startsWith("clip-")) : []);
    const seen = [];
    for (let i = 0; i < 5; ++i) {
      const file = join(run.runDir, `pasted-${i}.txt`);
      writeFileSync(file, `file paste ${i}\n`);
      copy(viewerX.display, `${pathToFileURL(file).href}\r\n`, "text/uri-list");
      const doneBefore = (await events(page, "clip-done")).length;
      await ctrlV();
      await until(async () => (await events(page, "clip-done")).slice(doneBefore).some((d) => d.phase === "paste"),
        60_000, `the file paste ${i}'s "clip-done"`);
      const done = (await events(page, "clip-done")).slice(doneBefore).find((d) => d.phase === "paste");
      expect(done.ok === true, `the file paste ${i} went`, JSON.stringify(done));
      const listed = (pasted(hostX.display, "text/uri-list")?.toString("utf8") ?? "").trim();
      expect(listed.includes(`/clipboard/clip-`) && listed.endsWith(`pasted-${i}.txt`),
        `the host's clipboard lists the pasted file ${i}`, listed);
      const folder = clipFolders().find((n) => !seen.includes(n));
      expect(folder !== undefined, `a new "clip-" folder for the paste ${i}`, JSON.stringify(clipFolders()));
      seen.push(folder);
      expect(readFileSync(join(pasteParent, folder, `pasted-${i}.txt`), "utf8") === `file paste ${i}\n`,
        `the pasted file ${i} in its folder`);
      // Distinct modification times order the folders for the pruning.
      await new Promise((r) => setTimeout(r, 1100));
      expect(statSync(join(pasteParent, folder)).isDirectory(), `the folder of the paste ${i} stays`);
    }
    const left = clipFolders();
    expect(!left.includes(seen[0]) && left.length === 4 && seen.slice(1).every((n) => left.includes(n)),
      "the oldest paste folder is gone and four remain", JSON.stringify({ seen, left }));
    ok("file pastes");
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "clipboard-road", clipboardRoad);
