// @vitest-environment node
// The video receive path on a real H.264 RTP capture made by ffmpeg and on
// small hand-made datagrams.

import { spawn, spawnSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { H264Receiver, MAX_UNIT_BYTES, annexB, codecString, type DecodableUnit } from "./h264";
import { parseRtp, RtpReorder, type RtpPacket } from "./rtp";

const haveFfmpeg = spawnSync("ffmpeg", ["-version"]).status === 0 && spawnSync("ffprobe", ["-version"]).status === 0;
const dir = mkdtempSync(join(tmpdir(), "kestrune-h264-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

let capture: Uint8Array[] = [];

// 2 s of 640×360 at 30 fps, a key frame every 30 frames, sent as RTP to a
// loopback port this test listens on.
async function makeCapture(): Promise<Uint8Array[]> {
  const sock = createSocket("udp4");
  const got: Uint8Array[] = [];
  sock.on("message", (m) => got.push(new Uint8Array(m)));
  await new Promise<void>((r) => sock.bind(0, "127.0.0.1", () => r()));
  sock.setRecvBufferSize(4 << 20);
  const port = sock.address().port;
  const ff = spawn(
    "ffmpeg",
    ["-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=2",
     "-c:v", "libx264", "-tune", "zerolatency", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30",
     "-pix_fmt", "yuv420p", "-bsf:v", "dump_extra=freq=keyframe", "-an", "-f", "rtp", "-payload_type", "96",
     `rtp://127.0.0.1:${port}?pkt_size=1200`],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let err = "";
  ff.stderr.on("data", (b) => (err += b));
  const code = await new Promise<number | null>((r) => ff.on("exit", r));
  // Loopback delivery is immediate; a short settle covers the last datagrams.
  await new Promise((r) => setTimeout(r, 200));
  sock.close();
  if (code !== 0) throw new Error(`ffmpeg failed: ${err}`);
  // RTCP reports go to port + 1; anything else here is RTP.
  return got;
}

type Run = { units: DecodableUnit[]; requests: number[]; restarts: number; rx: H264Receiver; clock: { t: number } };

function receiver(clock = { t: 0 }): Run {
  const run: Run = { units: [], requests: [], restarts: 0, rx: null as unknown as H264Receiver, clock };
  run.rx = new H264Receiver({
    now: () => clock.t,
    requestKey: () => run.requests.push(clock.t),
    unit: (u) => run.units.push(u),
    restart: () => run.restarts++,
  });
  return run;
}

// Feeds datagrams with the fake clock moving 33 ms per new RTP timestamp.
function feed(run: Run, ds: readonly Uint8Array[]): Run {
  let last: number | null = null;
  for (const d of ds) {
    const p = parseRtp(d);
    if (p && last !== null && p.ts !== last) run.clock.t += 33;
    if (p) last = p.ts;
    run.rx.push(d);
  }
  return run;
}

const frameOf = (ds: readonly Uint8Array[]) => {
  // The index of each datagram's frame (by timestamp changes).
  const out: number[] = [];
  let f = -1;
  let last: number | null = null;
  for (const d of ds) {
    const ts = parseRtp(d)!.ts;
    if (ts !== last) f++;
    last = ts;
    out.push(f);
  }
  return out;
};

function withHeader(d: Uint8Array, f: (b: Uint8Array) => void): Uint8Array {
  const c = Uint8Array.from(d);
  f(c);
  return c;
}

function ffprobeFrames(units: DecodableUnit[]): { frames: number; decodeErr: string } {
  const file = join(dir, `u${Math.random().toString(36).slice(2)}.h264`);
  const all = new Uint8Array(units.reduce((n, u) => n + u.data.length, 0));
  let off = 0;
  for (const u of units) {
    all.set(u.data, off);
    off += u.data.length;
  }
  writeFileSync(file, all);
  const probe = spawnSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file], { encoding: "utf8" });
  const dec = spawnSync("ffmpeg", ["-v", "error", "-xerror", "-i", file, "-f", "null", "-"], { encoding: "utf8" });
  return { frames: Number(probe.stdout.trim()), decodeErr: dec.status === 0 ? dec.stderr.trim() : `exit ${dec.status}: ${dec.stderr}` };
}

describe.skipIf(!haveFfmpeg)("a real capture (skipped without ffmpeg and ffprobe)", () => {
  beforeAll(async () => {
    capture = await makeCapture();
  }, 30_000);

  test("every frame comes out whole and ffmpeg decodes it", () => {
    const run = feed(receiver(), capture);
    expect(run.units.length).toBe(60);
    expect(run.units[0].key).toBe(true);
    expect(run.units[0].codec).toMatch(/^avc1\.[0-9a-f]{6}$/);
    expect(run.units.filter((u) => u.codec).length).toBe(1);
    expect(run.units.filter((u) => u.key).length).toBe(2);
    expect(run.requests).toEqual([]);
    expect(run.units[1].timestampUs).toBe(33333);
    expect(ffprobeFrames(run.units)).toEqual({ frames: 60, decodeErr: "" });
  });

  const frames = () => frameOf(capture);
  const cases: { name: string; make: () => Uint8Array[]; units: number; requests: number; firstKeyAt?: number }[] = [
    {
      name: "reordered within 8",
      make: () => {
        const out = [...capture];
        // The first datagram sets the numbering, so the shuffle starts after it.
        for (let i = 1; i + 8 <= out.length; i += 8) out.splice(i, 8, ...out.slice(i, i + 8).reverse());
        return out;
      },
      units: 60,
      requests: 0,
    },
    { name: "every datagram twice", make: () => capture.flatMap((d, i) => (i % 3 ? [d] : [d, d])), units: 60, requests: 0 },
    {
      // Frame 35 and the rest of its group are lost up to the key frame at 60… which is
      // past the end: with a key frame every 30 frames, 35..59 never decode.
      name: "one datagram lost",
      make: () => capture.filter((_, i) => i !== frames().indexOf(35)),
      units: 35,
      requests: 1,
    },
    {
      name: "first datagrams not a key frame",
      make: () => capture.slice(frames().indexOf(10)),
      units: 30,
      requests: 1,
      firstKeyAt: 0,
    },
  ];
  test.each(cases)("$name", ({ make, units, requests }) => {
    const run = feed(receiver(), make());
    expect(run.units.length).toBe(units);
    expect(run.units[0].key).toBe(true);
    expect(run.requests.length).toBe(requests);
    expect(ffprobeFrames(run.units)).toEqual({ frames: units, decodeErr: "" });
  });

  test("waiting for a key frame asks at most once a second", () => {
    // Without any key frame for 20 frames at 100 ms each: one request a second.
    const run = receiver();
    const noKey = capture.slice(frames().indexOf(1), frames().indexOf(21));
    let last: number | null = null;
    for (const d of noKey) {
      const ts = parseRtp(d)!.ts;
      if (last !== null && ts !== last) run.clock.t += 100;
      last = ts;
      run.rx.push(d);
    }
    expect(run.units).toEqual([]);
    expect(run.requests).toEqual([0, 1000]);
  });

  test("a new SSRC starts afresh and decodes from its key frame", () => {
    const other = capture.map((d) => withHeader(d, (b) => (b[11] ^= 0x5a)));
    const run = feed(receiver(), [...capture.slice(0, capture.length / 2), ...other]);
    expect(run.restarts).toBe(1);
    expect(run.units[run.units.length - 60].key).toBe(true);
    expect(run.units[run.units.length - 60].codec).not.toBeNull();
    expect(run.units.length).toBeGreaterThanOrEqual(60);
  });

  test("a 32-bit timestamp wrap keeps the clock going forward", () => {
    const base = parseRtp(capture[0])!.ts;
    const shift = (0x1_0000_0000 - 15 * 3000 - base) >>> 0;
    const wrapped = capture.map((d) =>
      withHeader(d, (b) => {
        const ts = (parseRtp(d)!.ts + shift) >>> 0;
        b[4] = ts >>> 24;
        b[5] = (ts >>> 16) & 0xff;
        b[6] = (ts >>> 8) & 0xff;
        b[7] = ts & 0xff;
      }),
    );
    const run = feed(receiver(), wrapped);
    expect(run.units.length).toBe(60);
    expect(run.units.map((u) => u.timestampUs)).toEqual(run.units.map((_, i) => Math.round((i * 3000 * 1e6) / 90000)));
  });
});

// Hand-made datagrams.
function rtp(o: {
  seq: number;
  ts?: number;
  ssrc?: number;
  marker?: boolean;
  payload: number[] | Uint8Array;
  csrc?: number;
  ext?: number;
  pad?: number;
}): Uint8Array {
  const head = [0x80 | (o.csrc ?? 0) | (o.ext !== undefined ? 0x10 : 0) | (o.pad ? 0x20 : 0), (o.marker ? 0x80 : 0) | 96,
    (o.seq >> 8) & 0xff, o.seq & 0xff];
  const ts = o.ts ?? 0;
  const ssrc = o.ssrc ?? 0x11223344;
  head.push(ts >>> 24, (ts >>> 16) & 0xff, (ts >>> 8) & 0xff, ts & 0xff, ssrc >>> 24, (ssrc >>> 16) & 0xff, (ssrc >>> 8) & 0xff, ssrc & 0xff);
  for (let i = 0; i < (o.csrc ?? 0); i++) head.push(9, 9, 9, 9);
  if (o.ext !== undefined) {
    head.push(0xbe, 0xde, 0, o.ext);
    for (let i = 0; i < o.ext * 4; i++) head.push(7);
  }
  const tail = o.pad ? [...new Array(o.pad - 1).fill(0), o.pad] : [];
  return Uint8Array.from([...head, ...o.payload, ...tail]);
}

const SPS = [0x67, 0x42, 0xc0, 0x1f, 0xaa];
const PPS = [0x68, 0xce, 0x3c];
const IDR = [0x65, 0x88, 0x80];
const P = [0x41, 0x9a, 0x20];
const stap = (...nals: number[][]) => [0x18, ...nals.flatMap((n) => [n.length >> 8, n.length & 0xff, ...n])];
const key = (seq: number, ts = seq * 3000) => rtp({ seq, ts, marker: true, payload: stap(SPS, PPS, IDR) });

describe("hand-made datagrams", () => {
  test("the codec string is avc1. and SPS bytes 1 to 3 in lower-case hex", () => {
    expect(codecString(Uint8Array.from(SPS))).toBe("avc1.42c01f");
    expect(annexB([Uint8Array.of(1, 2)])).toEqual(Uint8Array.of(0, 0, 0, 1, 1, 2));
  });

  test.each([
    { name: "shorter than 12 bytes", d: Uint8Array.of(0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0), ok: false },
    { name: "version 1", d: withHeader(rtp({ seq: 1, payload: P }), (b) => (b[0] = 0x40)), ok: false },
    { name: "CSRCs past the end", d: rtp({ seq: 1, payload: [], csrc: 3 }).subarray(0, 20), ok: false },
    { name: "extension past the end", d: rtp({ seq: 1, payload: [], ext: 2 }).subarray(0, 18), ok: false },
    { name: "padding longer than the payload", d: withHeader(rtp({ seq: 1, payload: P, pad: 2 }), (b) => (b[b.length - 1] = 200)), ok: false },
  ])("a datagram $name is dropped", ({ d, ok }) => {
    expect(parseRtp(d) !== null).toBe(ok);
  });

  test("CSRCs, extension and padding are skipped to the payload", () => {
    const p = parseRtp(rtp({ seq: 7, ts: 0xfffffffe, payload: P, csrc: 2, ext: 1, pad: 3, marker: true }))!;
    expect([...p.payload]).toEqual(P);
    expect(p).toMatchObject({ seq: 7, ts: 0xfffffffe, marker: true, pt: 96 });
  });

  test("a whole stream of single, aggregated and fragmented units", () => {
    const run = receiver();
    run.rx.push(key(1));
    run.rx.push(rtp({ seq: 2, ts: 6000, payload: [0x7c, 0x80 | 1, 0x9a, 1] }));
    run.rx.push(rtp({ seq: 3, ts: 6000, payload: [0x7c, 0x00 | 1, 2] }));
    run.rx.push(rtp({ seq: 4, ts: 6000, marker: true, payload: [0x7c, 0x40 | 1, 3] }));
    expect(run.units.map((u) => [...u.data])).toEqual([
      [0, 0, 0, 1, ...SPS, 0, 0, 0, 1, ...PPS, 0, 0, 0, 1, ...IDR],
      [0, 0, 0, 1, 0x61, 0x9a, 1, 2, 3],
    ]);
    expect(run.units[1].timestampUs).toBe(33333);
  });

  test.each([
    // An aggregation whose size runs past the end is dropped whole, IDR included.
    { name: "an aggregation size past the end", second: [0x18, 0, 3, ...P, 0, 9, 1], units: 1 },
    { name: "a fragment without its start", second: [0x7c, 0x40 | 1, 3], units: 1 },
    { name: "an unknown unit type", second: [0x1e, 1, 2], units: 1 },
  ])("$name yields nothing", ({ second, units }) => {
    const run = receiver();
    run.rx.push(key(1));
    run.rx.push(rtp({ seq: 2, ts: 6000, marker: true, payload: second }));
    expect(run.units.length).toBe(units);
    run.rx.push(rtp({ seq: 3, ts: 9000, marker: true, payload: P }));
    expect(run.units.length).toBe(units + 1);
  });

  test("a unit over 8 MiB is discarded while it arrives, and the next key frame decodes", () => {
    const run = receiver();
    run.rx.push(key(1));
    const chunk = new Uint8Array(60_000).fill(0x33);
    const n = Math.ceil(MAX_UNIT_BYTES / chunk.length) + 5;
    let seq = 2;
    run.rx.push(rtp({ seq: seq++, ts: 6000, payload: [0x7c, 0x80 | 1, ...chunk.subarray(0, 10)] }));
    for (let i = 0; i < n; i++) run.rx.push(rtp({ seq: seq++, ts: 6000, payload: Uint8Array.from([0x7c, 1, ...chunk]) }));
    run.rx.push(rtp({ seq: seq++, ts: 6000, marker: true, payload: [0x7c, 0x40 | 1, 1] }));
    expect(run.units.length).toBe(1);
    expect(run.requests.length).toBe(1);
    run.rx.push(rtp({ seq: seq++, ts: 9000, marker: true, payload: P }));
    expect(run.units.length).toBe(1);
    run.rx.push(key(seq++, 12000));
    expect(run.units.length).toBe(2);
    expect(run.units[1].key).toBe(true);
  });

  test("a timestamp change inside a frame discards it and waits for a key frame", () => {
    const run = receiver();
    run.rx.push(key(1));
    run.rx.push(rtp({ seq: 2, ts: 6000, payload: P }));
    run.rx.push(rtp({ seq: 3, ts: 9000, marker: true, payload: P }));
    expect(run.units.length).toBe(1);
    expect(run.requests.length).toBe(1);
  });
});

describe("the reorder queue", () => {
  const queue = () => {
    const clock = { t: 0 };
    const out: number[] = [];
    let resets = 0;
    const q = new RtpReorder((p: RtpPacket) => out.push(p.seq), () => resets++, () => clock.t);
    return { q, out, clock, resets: () => resets };
  };
  const d = (seq: number, ssrc?: number) => rtp({ seq, ssrc, payload: P });

  test("numbers leave in order across the 16-bit wrap, duplicates once", () => {
    const { q, out } = queue();
    for (const s of [65534, 0, 65535, 65535, 1, 0, 2]) q.push(d(s));
    expect(out).toEqual([65534, 65535, 0, 1, 2]);
  });

  test("old datagrams are ignored until the 64th in a row restarts numbering", () => {
    const { q, out } = queue();
    q.push(d(40000));
    for (let i = 0; i < 63; i++) q.push(d(10000 + i));
    expect(out).toEqual([40000]);
    q.push(d(10500));
    q.push(d(10501));
    expect(out).toEqual([40000, 10500, 10501]);
  });

  test("an old datagram between good ones starts the count again", () => {
    const { q, out } = queue();
    q.push(d(40000));
    for (let i = 0; i < 63; i++) q.push(d(10000 + i));
    q.push(d(40001));
    q.push(d(10200));
    expect(out).toEqual([40000, 40001]);
  });

  test("a missing number is skipped once more than 1,024 wait", () => {
    const { q, out } = queue();
    q.push(d(0));
    for (let s = 2; s <= 1025; s++) q.push(d(s));
    expect(out).toEqual([0]);
    q.push(d(1026));
    expect(out.length).toBe(1026);
    expect(out.at(-1)).toBe(1026);
  });

  test("a missing number is skipped after 150 ms, by the timer too", () => {
    const { q, out, clock } = queue();
    q.push(d(0));
    q.push(d(2));
    clock.t = 149;
    q.push(d(3));
    expect(out).toEqual([0]);
    expect(q.waiting).toBe(true);
    clock.t = 150;
    q.service();
    expect(out).toEqual([0, 2, 3]);
    expect(q.waiting).toBe(false);
  });

  test("a new SSRC clears the queue and numbering", () => {
    const { q, out, resets } = queue();
    q.push(d(10));
    q.push(d(12));
    q.push(d(900, 5));
    q.push(d(901, 5));
    expect(out).toEqual([10, 900, 901]);
    expect(resets()).toBe(1);
  });
});
