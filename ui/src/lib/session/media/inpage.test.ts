// The monitor's in-page branch: the video socket, the decoder's frames and
// errors, key frame requests and teardown, over fakes of the engine's
// WebSocket and WebCodecs (the real ones are exercised in Chromium).

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";
import type { MediaMonitor as Monitor } from "./monitor";

const PLAY = 9;
const shell = fakeShell(() => null);
const { MediaMonitor, VIDEO_CLOSED, VIDEO_FAILED } = await import("./monitor");
const { NO_DECODER, NO_CANVAS, DECODE_FAILED, DISPLAY_FAILED } = await import("./decoder");

class FakeSocket {
  static all: FakeSocket[] = [];
  binaryType = "blob";
  closed = false;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onopen: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    this.closed = true;
  }
  send(d: Uint8Array) {
    this.onmessage?.({ data: d.slice().buffer });
  }
}

type Chunk = { type: string; timestamp: number; data: Uint8Array };
class FakeFrame {
  closed = false;
  constructor(readonly displayWidth: number, readonly displayHeight: number) {
    frames.push(this);
  }
  close() {
    this.closed = true;
  }
}
let frames: FakeFrame[] = [];
let decoders: FakeDecoder[] = [];
let supportHw = false;
class FakeDecoder {
  state = "unconfigured";
  decodeQueueSize = 0;
  configs: Record<string, unknown>[] = [];
  chunks: Chunk[] = [];
  constructor(readonly init: { output: (f: FakeFrame) => void; error: (e: Error) => void }) {
    decoders.push(this);
  }
  static isConfigSupported(c: Record<string, unknown>) {
    return Promise.resolve({ supported: c.hardwareAcceleration !== "prefer-hardware" || supportHw, config: c });
  }
  configure(c: Record<string, unknown>) {
    this.configs.push(c);
    this.state = "configured";
  }
  decode(c: Chunk) {
    this.chunks.push(c);
    this.init.output(new FakeFrame(640, 360));
  }
  close() {
    this.state = "closed";
  }
}

let drawn = 0;
let drawFails = false;
function canvas(withContext = true): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.getContext = (() =>
    withContext
      ? {
          drawImage: () => {
            if (drawFails) throw new Error("lost");
            drawn++;
          },
        }
      : null) as unknown as HTMLCanvasElement["getContext"];
  return c;
}

function rtp(seq: number, ts: number, payload: number[], marker = true): Uint8Array {
  return Uint8Array.from([0x80, (marker ? 0x80 : 0) | 96, seq >> 8, seq & 0xff, ts >>> 24, (ts >> 16) & 0xff, (ts >> 8) & 0xff, ts & 0xff, 1, 2, 3, 4, ...payload]);
}
const stap = (...nals: number[][]) => [0x18, ...nals.flatMap((n) => [0, n.length, ...n])];
const KEY = (seq: number, ts: number) => rtp(seq, ts, stap([0x67, 0x64, 0x00, 0x1f, 1], [0x68, 2], [0x65, 3]));
const DELTA = (seq: number, ts: number) => rtp(seq, ts, [0x41, 4]);

let m: Monitor;
let port = 5000;
let el: HTMLCanvasElement;
let frameCalls = 0;
let clock = 0;

function make(over: { native?: boolean } = {}): Monitor {
  const mon = new MediaMonitor({
    playId: () => PLAY,
    native: () => over.native ?? false,
    embedded: () => false,
    macLayer: () => false,
    switching: () => false,
    onFrame: () => frameCalls++,
    now: () => clock,
    wsPort: () => port,
    audioWsPort: () => 0,
    canvas: () => el,
  });
  mon.start();
  mon.syncInPage();
  return mon;
}

const keyRequests = () => shell.calls.filter((c) => c.cmd === "request_play_keyframe");

beforeEach(() => {
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal("VideoDecoder", FakeDecoder);
  vi.stubGlobal("EncodedVideoChunk", class { constructor(o: Chunk) { Object.assign(this, o); } });
  FakeSocket.all = [];
  frames = [];
  decoders = [];
  supportHw = false;
  drawn = 0;
  drawFails = false;
  frameCalls = 0;
  clock = 0;
  port = 5000;
  el = canvas();
  shell.calls.length = 0;
  shell.emitted.length = 0;
});
afterEach(() => {
  m?.dispose();
  vi.unstubAllGlobals();
});

describe("the video socket", () => {
  test("opens on the relay's port with binary frames, restarts on a new port, closes on teardown", () => {
    m = make();
    expect(FakeSocket.all.map((s) => [s.url, s.binaryType])).toEqual([["ws://127.0.0.1:5000", "arraybuffer"]]);
    m.syncInPage();
    expect(FakeSocket.all.length).toBe(1);
    port = 5001;
    m.syncInPage();
    expect(FakeSocket.all.map((s) => s.closed)).toEqual([true, false]);
    expect(FakeSocket.all[1].url).toBe("ws://127.0.0.1:5001");
    m.dispose();
    expect(FakeSocket.all[1].closed).toBe(true);
  });

  test("native video and a zero port open nothing", () => {
    m = make({ native: true });
    expect(FakeSocket.all).toEqual([]);
    m.dispose();
    port = 0;
    m = make();
    expect(FakeSocket.all).toEqual([]);
  });

  test.each([
    { name: "failure", fire: (s: FakeSocket) => (s.onerror?.(), s.onclose?.()), text: VIDEO_FAILED, stalled: false },
    { name: "close", fire: (s: FakeSocket) => s.onclose?.(), text: VIDEO_CLOSED, stalled: true },
  ])("a socket $name is worded", async ({ fire, text, stalled }) => {
    m = make();
    FakeSocket.all[0].send(KEY(1, 0));
    await settle();
    expect(m.current.hasVideo).toBe(true);
    fire(FakeSocket.all[0]);
    expect(m.current.videoErr).toBe(text);
    expect(m.current.stalled).toBe(stalled);
  });
});

describe("decoding", () => {
  test("a key frame configures, draws and reports the first frame once", async () => {
    m = make();
    const s = FakeSocket.all[0];
    s.send(KEY(1, 0));
    await settle();
    s.send(DELTA(2, 3000));
    expect(decoders[0].configs).toEqual([{ codec: "avc1.64001f", optimizeForLatency: true, hardwareAcceleration: "no-preference" }]);
    expect(decoders[0].chunks.map((c) => [c.type, c.timestamp])).toEqual([["key", 0], ["delta", 33333]]);
    expect([...decoders[0].chunks[0].data.subarray(0, 5)]).toEqual([0, 0, 0, 1, 0x67]);
    expect(m.current).toMatchObject({ hasVideo: true, width: 640, height: 360, videoErr: "" });
    expect([el.width, el.height, drawn, frameCalls]).toEqual([640, 360, 2, 2]);
    expect(frames.every((f) => f.closed)).toBe(true);
    expect(shell.emitted.filter((e) => e.event === "play-ready")).toEqual([{ event: "play-ready", payload: PLAY }]);
    clock = 1000;
    m.tick();
    expect(m.current.fps).toBe(2);
  });

  test("hardware is preferred where the engine accepts it", async () => {
    supportHw = true;
    m = make();
    FakeSocket.all[0].send(KEY(1, 0));
    await settle();
    expect(decoders[0].configs[0].hardwareAcceleration).toBe("prefer-hardware");
  });

  test("a stream without a key frame asks for one and decodes nothing", async () => {
    m = make();
    FakeSocket.all[0].send(DELTA(1, 0));
    FakeSocket.all[0].send(DELTA(2, 3000));
    await settle();
    expect(decoders).toEqual([]);
    expect(keyRequests().map((c) => c.args)).toEqual([{ id: PLAY }]);
  });

  test("a decoder error is worded, asks for a key frame and waits for the next IDR", async () => {
    m = make();
    const s = FakeSocket.all[0];
    s.send(KEY(1, 0));
    await settle();
    decoders[0].init.error(new Error("bad slice"));
    expect(m.current.videoErr).toBe(DECODE_FAILED + "bad slice");
    expect(keyRequests().length).toBe(1);
    s.send(DELTA(2, 3000));
    expect(decoders[0].chunks.length).toBe(1);
    clock = 2000;
    s.send(KEY(3, 6000));
    await settle();
    expect(decoders.length).toBe(2);
    expect(decoders[1].chunks.map((c) => c.type)).toEqual(["key"]);
    expect(m.current.videoErr).toBe("");
  });

  test("more than 4 queued chunks skip to the next key frame", async () => {
    m = make();
    const s = FakeSocket.all[0];
    s.send(KEY(1, 0));
    await settle();
    decoders[0].decodeQueueSize = 5;
    s.send(DELTA(2, 3000));
    s.send(DELTA(3, 6000));
    expect(decoders[0].chunks.length).toBe(1);
    expect(keyRequests().length).toBe(1);
  });

  test("a failed draw is worded and the frame still closed", async () => {
    drawFails = true;
    m = make();
    FakeSocket.all[0].send(KEY(1, 0));
    await settle();
    expect(m.current.videoErr).toBe(DISPLAY_FAILED + "lost");
    expect(frames.length).toBe(1);
    expect(frames[0].closed).toBe(true);
  });

  test.each([
    { name: "without the engine's decoder", setup: () => vi.stubGlobal("VideoDecoder", undefined), text: NO_DECODER },
    { name: "without a 2D canvas", setup: () => (el = canvas(false)), text: NO_CANVAS },
  ])("$name the view says so", ({ setup, text }) => {
    setup();
    m = make();
    expect(m.current.videoErr).toBe(text);
    expect(FakeSocket.all).toEqual([]);
  });
});
