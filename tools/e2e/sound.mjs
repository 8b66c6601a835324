// Sound on a road: a tone file for paplay, a client of the viewer's audio
// relay that keeps the datagrams a page would get, their Opus RTP decoded by
// ffmpeg from an SDP file on 127.0.0.1, and the tone found in what it gave.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createSocket } from "node:dgram";
import { readFileSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";

export const RATE = 48000;

// A stereo 16-bit WAV of a sine at `hz`.
export function writeToneWav(file, hz, seconds, amplitude = 0.3) {
  const frames = Math.round(RATE * seconds);
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; ++i) {
    const v = Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * hz * i) / RATE));
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0, "latin1");
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8, "latin1");
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(RATE, 24);
  head.writeUInt32LE(RATE * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36, "latin1");
  head.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([head, data]));
}

// A WebSocket client of the relay on 127.0.0.1:`port`, as a native client (no Origin): every binary
// message is kept as { at, data } with the time it arrived. Answers { datagrams, closed, close() }.
export function relayClient(port, ms = 20_000) {
  return new Promise((resolve, reject) => {
    const key = randomBytes(16).toString("base64");
    const req = request({
      host: "127.0.0.1",
      port,
      path: "/",
      headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": key },
    });
    const timer = setTimeout(() => {
      req.destroy();
      reject(new Error(`no WebSocket answer from 127.0.0.1:${port} within ${ms} ms`));
    }, ms);
    req.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    req.on("response", (res) => {
      clearTimeout(timer);
      res.resume();
      reject(new Error(`the WebSocket on 127.0.0.1:${port} answered HTTP ${res.statusCode} instead of an upgrade`));
    });
    req.on("upgrade", (_res, socket, head) => {
      clearTimeout(timer);
      const datagrams = [];
      const client = { datagrams, closed: false, close: () => socket.destroy() };
      let buf = head;
      let parts = [];
      socket.on("data", (d) => {
        buf = buf.length ? Buffer.concat([buf, d]) : d;
        for (;;) {
          const frame = nextFrame(buf);
          if (!frame) break;
          buf = buf.subarray(frame.size);
          if (frame.opcode === 0x9) socket.write(clientFrame(0xa, frame.payload));
          else if (frame.opcode === 0x8) socket.end();
          else if (frame.opcode === 0x2 || frame.opcode === 0x0) {
            parts.push(frame.payload);
            if (frame.fin) {
              datagrams.push({ at: Date.now(), data: Buffer.concat(parts) });
              parts = [];
            }
          }
        }
      });
      socket.on("close", () => (client.closed = true));
      socket.on("error", () => {});
      resolve(client);
    });
    req.end();
  });
}

// One frame at the start of `buf`, or null while it is incomplete.
function nextFrame(buf) {
  if (buf.length < 2) return null;
  const fin = (buf[0] & 0x80) !== 0;
  const opcode = buf[0] & 0x0f;
  const masked = (buf[1] & 0x80) !== 0;
  let len = buf[1] & 0x7f;
  let at = 2;
  if (len === 126) {
    if (buf.length < 4) return null;
    len = buf.readUInt16BE(2);
    at = 4;
  } else if (len === 127) {
    if (buf.length < 10) return null;
    len = Number(buf.readBigUInt64BE(2));
    at = 10;
  }
  const maskAt = at;
  if (masked) at += 4;
  if (buf.length < at + len) return null;
  let payload = Buffer.from(buf.subarray(at, at + len));
  if (masked) for (let i = 0; i < len; ++i) payload[i] ^= buf[maskAt + (i % 4)];
  return { fin, opcode, payload, size: at + len };
}

// A client's frames are masked.
function clientFrame(opcode, payload) {
  const mask = randomBytes(4);
  const head = Buffer.from([0x80 | opcode, 0x80 | payload.length, ...mask]);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; ++i) body[i] ^= mask[i % 4];
  return Buffer.concat([head, body]);
}

// { version, payloadType, seq, timestamp } of an RTP datagram, or null.
export function rtpHeader(d) {
  if (d.length < 12) return null;
  return { version: d[0] >> 6, payloadType: d[1] & 0x7f, seq: d.readUInt16BE(2), timestamp: d.readUInt32BE(4) };
}

// Whether a UDP socket is bound to `port` on this machine.
function udpBound(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  for (const table of ["/proc/net/udp", "/proc/net/udp6"]) {
    try {
      const rows = readFileSync(table, "latin1").split("\n").slice(1);
      if (rows.some((r) => r.trim().split(/\s+/)[1]?.endsWith(hex))) return true;
    } catch {}
  }
  return false;
}

// An even port whose pair (RTP and RTCP) is free on 127.0.0.1 just now.
async function freePortPair() {
  const bind = (port) =>
    new Promise((resolve) => {
      const s = createSocket("udp4");
      s.once("error", () => {
        s.close();
        resolve(null);
      });
      s.bind(port, "127.0.0.1", () => resolve(s));
    });
  for (let tries = 0; tries < 50; ++tries) {
    const port = 20000 + 2 * Math.floor(Math.random() * 20000);
    const a = await bind(port);
    const b = a && (await bind(port + 1));
    a?.close();
    b?.close();
    if (a && b) return port;
  }
  throw new Error("no free pair of UDP ports on 127.0.0.1");
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The Opus RTP `datagrams` (payload type 97, 48 kHz stereo) decoded by ffmpeg, which reads them from an
// SDP file in `dir` on a port of 127.0.0.1: mono float samples at 48 kHz.
export async function decodeOpusRtp(datagrams, dir, ms = 30_000) {
  const port = await freePortPair();
  const sdp = join(dir, `sound-${port}.sdp`);
  writeFileSync(
    sdp,
    "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=road sound\nc=IN IP4 127.0.0.1\nt=0 0\n" +
      `m=audio ${port} RTP/AVP 97\na=rtpmap:97 opus/48000/2\n`,
  );
  const ffmpeg = spawn("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-probesize", "32", "-analyzeduration", "0", "-i", sdp,
    // The two channels' mean: a level as played (a plain downmix to mono adds 3 dB).
    "-af", "pan=mono|c0=0.5*c0+0.5*c1", "-ar", String(RATE), "-f", "f32le", "-flush_packets", "1", "-",
  ], { stdio: ["ignore", "pipe", "pipe"] });
  const out = [];
  let outBytes = 0;
  let lastOut = Date.now();
  let errText = "";
  ffmpeg.stdout.on("data", (d) => {
    out.push(d);
    outBytes += d.length;
    lastOut = Date.now();
  });
  ffmpeg.stderr.on("data", (d) => (errText += d));
  const exited = new Promise((r) => ffmpeg.once("exit", (code, signal) => r({ code, signal })));
  let ended = null;
  exited.then((e) => (ended = e));
  const deadline = Date.now() + ms;
  const sender = createSocket("udp4");
  try {
    while (!udpBound(port)) {
      if (ended) throw new Error(`ffmpeg ended before it listened (${JSON.stringify(ended)}): ${errText}`);
      if (Date.now() > deadline) throw new Error(`ffmpeg did not listen on 127.0.0.1:${port} within ${ms} ms`);
      await sleep(25);
    }
    // A few at a time, so that none is dropped by a full receive buffer.
    for (let i = 0; i < datagrams.length; ++i) {
      await new Promise((r) => sender.send(datagrams[i], port, "127.0.0.1", () => r()));
      if (i % 16 === 15) await sleep(2);
    }
    const sentAt = Date.now();
    // Done once the samples the datagrams' RTP timestamps span are out, or the output has been still for
    // a while after the last datagram (a loaded machine can hold ffmpeg back for a second mid-stream).
    const span = (d) => d.length >= 8 ? d.readUInt32BE(4) : 0;
    const expected = datagrams.length > 1 ? ((span(datagrams.at(-1)) - span(datagrams[0])) >>> 0) : 0;
    const enough = () => expected > 0 && outBytes / 4 >= expected * (RATE / 48000);
    while (!ended && Date.now() < deadline && !enough() && (outBytes === 0 || Date.now() - Math.max(lastOut, sentAt) < 4000)) {
      await sleep(50);
    }
  } finally {
    sender.close();
    // A second signal is what interrupts its wait for more input.
    for (let i = 0; i < 2 && !ended; ++i) {
      ffmpeg.kill("SIGTERM");
      await Promise.race([exited, sleep(500)]);
    }
    const stopped = await Promise.race([exited, sleep(5000).then(() => null)]);
    if (!stopped) {
      ffmpeg.kill("SIGKILL");
      await exited;
    }
  }
  const bytes = Buffer.concat(out);
  const samples = new Float32Array(Math.floor(bytes.length / 4));
  for (let i = 0; i < samples.length; ++i) samples[i] = bytes.readFloatLE(i * 4);
  // What it says as it is stopped is no error of the decoding.
  const errors = errText.split("\n").filter((l) => l.trim() && !l.includes("Immediate exit requested")).join("\n");
  return { samples, errors };
}

function rms(samples) {
  let sum = 0;
  for (const v of samples) sum += v * v;
  return Math.sqrt(sum / Math.max(samples.length, 1));
}

// The power at `hz` of Hann-windowed `samples` (Goertzel).
function powerAt(samples, hz, window) {
  const w = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < samples.length; ++i) {
    const s0 = samples[i] * window[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between 50 Hz and 4 kHz: a scan in 5 Hz steps, refined to 0.1 Hz.
function peakHz(samples) {
  const window = Float32Array.from(samples, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (samples.length - 1)));
  let best = 0;
  let bestPower = -1;
  for (let hz = 50; hz <= 4000; hz += 5) {
    const p = powerAt(samples, hz, window);
    if (p > bestPower) [best, bestPower] = [hz, p];
  }
  let fine = best;
  for (let hz = best - 5; hz <= best + 5; hz += 0.1) {
    const p = powerAt(samples, hz, window);
    if (p > bestPower) [fine, bestPower] = [hz, p];
  }
  return fine;
}

// The sounding quarter seconds of `samples` (level above -40 dBFS), each with its strongest frequency
// and level: { start (s), hz, db }.
export function soundingWindows(samples, seconds = 0.25) {
  const size = Math.round(RATE * seconds);
  const found = [];
  for (let at = 0; at + size <= samples.length; at += size / 2) {
    const part = samples.subarray(at, at + size);
    const level = rms(part);
    if (level < 0.01) continue;
    found.push({ start: at / RATE, hz: peakHz(part), db: 20 * Math.log10(level) });
  }
  return found;
}
