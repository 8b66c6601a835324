// The page's own H.264 player: datagrams from the local video socket become
// frames drawn on the session's canvas through the engine's WebCodecs
// decoder. Loss never shows a broken picture: the receive path waits for the
// next key frame and asks the host for one.

import { H264Receiver, type DecodableUnit } from "./h264";
import { REORDER_WAIT_MS } from "./rtp";

export const NO_DECODER = "This macOS version does not support the in-app video decoder.";
export const NO_CANVAS = "The video canvas could not be opened.";
export const DISPLAY_FAILED = "Video display failed: ";
export const DECODE_FAILED = "Video decoding failed: ";
export const MAX_DECODE_QUEUE = 4;

export type VideoHooks = {
  requestKey: () => void;
  onFrame: (w: number, h: number) => void;
  onError: (text: string) => void;
  now?: () => number;
};

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class InPageVideoDecoder {
  private readonly hooks: VideoHooks;
  private readonly canvas: HTMLCanvasElement;
  private readonly g: CanvasRenderingContext2D | null = null;
  private decoder: VideoDecoder | null = null;
  private readonly rx: H264Receiver | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Units that arrive while a configuration is being checked.
  private held: DecodableUnit[] | null = null;
  private frames = 0;
  private bytes = 0;
  private ratesAt: number;
  private closed = false;

  constructor(canvas: HTMLCanvasElement, hooks: VideoHooks) {
    this.canvas = canvas;
    this.hooks = hooks;
    this.ratesAt = this.now();
    if (typeof VideoDecoder === "undefined" || typeof EncodedVideoChunk === "undefined") {
      hooks.onError(NO_DECODER);
      return;
    }
    this.g = canvas.getContext("2d");
    if (!this.g) {
      hooks.onError(NO_CANVAS);
      return;
    }
    this.rx = new H264Receiver({
      now: () => this.now(),
      requestKey: () => hooks.requestKey(),
      unit: (u) => this.decode(u),
      restart: () => this.dropDecoder(),
    });
  }

  get usable(): boolean {
    return this.rx !== null && !this.closed;
  }

  private now(): number {
    return this.hooks.now ? this.hooks.now() : performance.now();
  }

  push(d: Uint8Array): void {
    if (!this.rx || this.closed) return;
    this.bytes += d.length;
    this.rx.push(d);
    // A gap is given up on by time as well, when no datagram comes to check it.
    if (this.rx.reorder.waiting && this.timer === null) {
      this.timer = setTimeout(() => {
        this.timer = null;
        if (!this.closed) this.rx?.reorder.service();
      }, REORDER_WAIT_MS);
    }
  }

  // Frames and megabits per second since the last call.
  rates(): { fps: number; mbps: number } {
    const t = this.now();
    const secs = Math.max(1e-3, (t - this.ratesAt) / 1000);
    const out = { fps: Math.round(this.frames / secs), mbps: Math.round(((this.bytes * 8) / 1e6 / secs) * 10) / 10 };
    this.frames = 0;
    this.bytes = 0;
    this.ratesAt = t;
    return out;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.dropDecoder();
  }

  private dropDecoder(): void {
    this.held = null;
    const d = this.decoder;
    this.decoder = null;
    if (d && d.state !== "closed") {
      try {
        d.close();
      } catch {
        // already closed by an error
      }
    }
  }

  private newDecoder(): VideoDecoder {
    const dec: VideoDecoder = new VideoDecoder({
      output: (f) => this.show(f, dec),
      error: (e) => {
        if (this.decoder !== dec) return;
        this.decoder = null;
        this.hooks.onError(DECODE_FAILED + errText(e));
        // A closed decoder is rebuilt by the next key frame.
        this.rx?.gate.unconfigure();
        this.rx?.gate.waitForKey();
      },
    });
    return dec;
  }

  private decode(u: DecodableUnit): void {
    if (this.closed) return;
    if (this.held) {
      if (u.codec) this.held = [];
      if (this.held.length >= MAX_DECODE_QUEUE) {
        this.held = [];
        this.rx?.gate.waitForKey();
        return;
      }
      this.held.push(u);
      return;
    }
    if (u.codec) return void this.configure(u);
    this.send(u);
  }

  private async configure(u: DecodableUnit): Promise<void> {
    this.held = [];
    const base: VideoDecoderConfig = { codec: u.codec!, optimizeForLatency: true };
    let hw: HardwareAcceleration = "no-preference";
    try {
      const r = await VideoDecoder.isConfigSupported({ ...base, hardwareAcceleration: "prefer-hardware" });
      if (r.supported) hw = "prefer-hardware";
    } catch {
      // an engine that cannot answer decodes without a preference
    }
    if (this.closed || this.held === null) return;
    const later = this.held;
    this.held = null;
    try {
      if (!this.decoder || this.decoder.state === "closed") this.decoder = this.newDecoder();
      this.decoder.configure({ ...base, hardwareAcceleration: hw });
    } catch (e) {
      this.dropDecoder();
      this.hooks.onError(DECODE_FAILED + errText(e));
      this.rx?.gate.unconfigure();
      this.rx?.gate.waitForKey();
      return;
    }
    this.send(u);
    for (const next of later) this.decode(next);
  }

  private send(u: DecodableUnit): void {
    const dec = this.decoder;
    if (!dec || dec.state !== "configured") {
      this.rx?.gate.unconfigure();
      this.rx?.gate.waitForKey();
      return;
    }
    if (dec.decodeQueueSize > MAX_DECODE_QUEUE) {
      // The decoder is behind: skip to the next key frame rather than lag.
      if (!u.key) return void this.rx?.gate.waitForKey();
    }
    try {
      dec.decode(new EncodedVideoChunk({ type: u.key ? "key" : "delta", timestamp: u.timestampUs, data: u.data }));
    } catch (e) {
      this.hooks.onError(DECODE_FAILED + errText(e));
      this.rx?.gate.waitForKey();
    }
  }

  private show(f: VideoFrame, dec: VideoDecoder): void {
    try {
      if (this.closed || this.decoder !== dec || !this.g) return;
      const w = f.displayWidth;
      const h = f.displayHeight;
      if (this.canvas.width !== w) this.canvas.width = w;
      if (this.canvas.height !== h) this.canvas.height = h;
      this.g.drawImage(f, 0, 0, w, h);
      this.frames += 1;
      this.hooks.onFrame(w, h);
    } catch (e) {
      this.hooks.onError(DISPLAY_FAILED + errText(e));
    } finally {
      f.close();
    }
  }
}
