// The page's H.264 receive path (ui/src/lib/session/media: the reorder queue,
// the depacketiser and the key frame gate, as the page runs them) over a real
// capture: 1920x1080 at 60 fps and 50 Mbit/s from libx264 sent as RTP to a
// loopback port, fed through a fresh receiver per pass for about three
// seconds; its datagrams per second beside the capture's own real-time rate
// (datagrams over the capture's length by its RTP timestamps).
//
//   node depacketiser.mjs
// Exit 77 (skipped) without ffmpeg or the page's node modules.

import { spawn, spawnSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { skip } from "./needs.mjs";

const TARGET = 20;
const SECONDS = 2;
const ui = new URL("../../../ui/", import.meta.url).pathname;

if (spawnSync("sh", ["-c", "command -v ffmpeg"]).status !== 0) skip("ffmpeg is not installed (scripts/setup installs it)");
let esbuild;
try {
  esbuild = createRequire(join(ui, "package.json"))("esbuild");
} catch {
  skip("ui/node_modules is missing (scripts/setup runs npm ci there)");
}

const dir = mkdtempSync(join(tmpdir(), "kestrune-depack-"));
try {
  // The page's modules as the page has them, bundled for node.
  const out = join(dir, "h264.mjs");
  const built = esbuild.buildSync({
    entryPoints: [join(ui, "src/lib/session/media/h264.ts")], bundle: true, format: "esm", platform: "neutral", write: false,
  });
  writeFileSync(out, built.outputFiles[0].text);
  const { H264Receiver } = await import(pathToFileURL(out).href);

  const sock = createSocket("udp4");
  const capture = [];
  sock.on("message", (m) => capture.push(new Uint8Array(m)));
  await new Promise((r) => sock.bind(0, "127.0.0.1", r));
  sock.setRecvBufferSize(32 << 20);
  const ff = spawn("ffmpeg", [
    "-v", "error", "-re", "-f", "lavfi", "-i", `testsrc2=size=1920x1080:rate=60:duration=${SECONDS}`,
    "-c:v", "libx264", "-tune", "zerolatency", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p",
    "-b:v", "50M", "-minrate", "50M", "-maxrate", "50M", "-bufsize", "2M", "-x264-params", "nal-hrd=cbr",
    "-bsf:v", "dump_extra=freq=keyframe", "-an", "-f", "rtp", "-payload_type", "96",
    `rtp://127.0.0.1:${sock.address().port}?pkt_size=1200`,
  ], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  ff.stderr.on("data", (b) => (err += b));
  const code = await new Promise((r) => ff.on("exit", r));
  await new Promise((r) => setTimeout(r, 300));
  sock.close();
  if (code !== 0) throw new Error(`ffmpeg failed: ${err}`);

  const ts = (d) => ((d[4] << 24) | (d[5] << 16) | (d[6] << 8) | d[7]) >>> 0;
  const bytes = capture.reduce((n, d) => n + d.length, 0);
  // One frame interval more than first to last timestamp: the capture's length.
  const length = ((ts(capture.at(-1)) - ts(capture[0])) >>> 0) / 90_000 + 1 / 60;
  const realTime = capture.length / length;

  let units = 0;
  let unitBytes = 0;
  const pass = () => {
    const rx = new H264Receiver({
      now: () => performance.now(),
      requestKey: () => {},
      unit: (u) => {
        units += 1;
        unitBytes += u.data.length;
      },
      restart: () => {},
    });
    for (const d of capture) rx.push(d);
  };
  pass(); // warm-up
  units = 0;
  unitBytes = 0;
  let passes = 0;
  const t0 = performance.now();
  while (performance.now() - t0 < 3000) {
    pass();
    passes += 1;
  }
  const seconds = (performance.now() - t0) / 1000;
  const rate = (passes * capture.length) / seconds;
  console.log(`capture: ${capture.length} datagrams, ${(bytes * 8 / length / 1e6).toFixed(1)} Mbit/s over ${length.toFixed(2)} s, ` +
    `${realTime.toFixed(0)} datagrams/s in real time`);
  console.log(`receive path: ${passes} passes, ${(units / passes).toFixed(0)} units a pass (${(unitBytes / passes / 1e6).toFixed(1)} MB), ` +
    `${rate.toFixed(0)} datagrams/s`);
  const times = rate / realTime;
  console.log(`ratio: page depacketiser 1080p 50 Mbit/s: ${times.toFixed(1)}x the capture's real-time datagram rate (target ${TARGET}x) ${times >= TARGET ? "met" : "NOT met"}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
