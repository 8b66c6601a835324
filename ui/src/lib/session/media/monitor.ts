// What the page knows about one session's stream: whether video shows, its
// size and rates, errors, stalls and the host's statistics. For native video
// the figures come from the viewer program's reports; the per-second rules
// turn them into the stall and no-video states the overlay and banner show.
// Without a native viewer the monitor plays the stream in the page itself.

import { get, writable, type Readable } from "svelte/store";
import { invokeCommand, nativeApi } from "../../native/commands";
import { events, subscriptionBag } from "../../native/events";
import { isShell } from "../../native/shell";
import { emit } from "../../shell/ipc";
import { translate } from "../../texts";
import { InPageAudio } from "./audio";
import { InPageVideoDecoder } from "./decoder";

export const HISTORY_LEN = 48;
export const NO_VIDEO_SECS = 12;
export const STALL_SECS = 3;
export const STALE_FRAME_MS = 3000;
export const SPARK_W = 120;
export const SPARK_H = 32;
export const VIDEO_FAILED = "The video connection failed.";
export const VIDEO_CLOSED = "The video connection closed.";

export type MonitorState = {
  hasVideo: boolean;
  width: number;
  height: number;
  videoErr: string;
  fps: number;
  stalled: boolean;
  fpsHistory: number[];
  rttMs: number;
  decodeMs: number;
  mbps: number;
  decoderCodec: string;
  hostStats: string;
  audioErr: string;
  hostAudioSilent: boolean;
};

export type MonitorContext = {
  playId: () => number;
  native: () => boolean;
  embedded: () => boolean;
  macLayer: () => boolean;
  switching: () => boolean;
  onFrame: () => void;
  now?: () => number;
  wsPort?: () => number;
  audioWsPort?: () => number;
  canvas?: () => HTMLCanvasElement | undefined;
};

type Socketed<T> = { key: string; ws: WebSocket; player: T };

function openSocket(port: number, onData: (d: Uint8Array) => void): WebSocket {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  ws.binaryType = "arraybuffer";
  ws.onmessage = (e) => {
    if (e.data instanceof ArrayBuffer) onData(new Uint8Array(e.data));
  };
  return ws;
}

function closeSocket(ws: WebSocket): void {
  ws.onmessage = ws.onerror = ws.onclose = ws.onopen = null;
  try {
    ws.close();
  } catch {
    // never opened
  }
}

export function initialMonitorState(): MonitorState {
  return {
    hasVideo: false,
    width: 0,
    height: 0,
    videoErr: "",
    fps: 0,
    stalled: false,
    fpsHistory: [],
    rttMs: 0,
    decodeMs: 0,
    mbps: 0,
    decoderCodec: "",
    hostStats: "",
    audioErr: "",
    hostAudioSilent: false,
  };
}

const oneDecimal = (v: number) => Math.round(v * 10) / 10;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);

// The host's label is "codec · encoder · resolution · fps".
export function hostParts(hostStats: string): { hostCodec: string; hostEncoder: string; hostRes: string; hostFps: string } {
  const p = hostStats ? hostStats.split(" · ") : [];
  return { hostCodec: p[0] ?? "", hostEncoder: p[1] ?? "", hostRes: p[2] ?? "", hostFps: p[3] ?? "" };
}

export function latencyMs(s: Pick<MonitorState, "rttMs">): number {
  return s.rttMs > 0 ? Math.round(s.rttMs / 2) : 0;
}

export function netClass(s: Pick<MonitorState, "hasVideo" | "stalled" | "fps">): "ok" | "mid" | "bad" {
  if (!s.hasVideo || s.stalled) return "bad";
  if (s.fps >= 24) return "ok";
  if (s.fps >= 12) return "mid";
  return "bad";
}

// Polyline points of the frame-rate history over a 120 × 32 box.
export function spark(history: readonly number[]): string {
  const n = history.length;
  if (n < 2) return "";
  const top = Math.max(60, ...history);
  return history
    .map((fps, i) => {
      const x = oneDecimal((i / (n - 1)) * SPARK_W);
      const y = oneDecimal(SPARK_H - (fps / top) * SPARK_H);
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
}

type Rect4 = [number, number, number, number];
const ZERO4: Rect4 = [0, 0, 0, 0];

export class MediaMonitor {
  private readonly ctx: MonitorContext;
  private readonly store = writable<MonitorState>(initialMonitorState());
  readonly state: Readable<MonitorState> = { subscribe: this.store.subscribe };
  private readonly bag = subscriptionBag();
  private timer: ReturnType<typeof setInterval> | null = null;
  private lastFrameAt = -Infinity;
  private stallCount = 0;
  private noVideoSecs = 0;
  private disposed = false;
  private video: Socketed<InPageVideoDecoder> | null = null;
  private audio: Socketed<InPageAudio> | null = null;
  private readySent = false;

  constructor(ctx: MonitorContext) {
    this.ctx = ctx;
  }

  private now(): number {
    return this.ctx.now ? this.ctx.now() : Date.now();
  }

  get current(): MonitorState {
    return get(this.store);
  }

  private patch(p: Partial<MonitorState>): void {
    this.store.update((s) => ({ ...s, ...p }));
  }

  private mine(id: unknown): boolean {
    const playId = this.ctx.playId();
    return playId >= 0 && Number(id) === playId;
  }

  private nativeReports(): boolean {
    return this.ctx.native() || this.ctx.embedded();
  }

  // Listens to the reports and starts the per-second rules.
  start(): void {
    if (this.disposed || this.timer !== null) return;
    if (this.ctx.macLayer()) this.patch({ decoderCodec: "VideoToolbox (HW)" });
    this.bag.add(
      events.playDecoder((p) => this.onDecoder(p)),
      events.playVstats((p: any) => this.onVstats(p)),
      events.playRtt((p: any) => this.onRtt(p)),
      events.hostStats((p: any) => this.onHostStats(p)),
      events.macVideo((p: any) => this.onMacVideo(p)),
    );
    this.timer = setInterval(() => this.tick(), 1000);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.bag.dispose();
    this.stopVideo();
    this.stopAudio();
    if (this.ctx.macLayer()) this.reportMacRect(null, null);
  }

  setHostAudioSilent(on: boolean): void {
    this.patch({ hostAudioSilent: on });
    this.audio?.player.setMuted(on);
  }

  private inPage(): boolean {
    return !this.ctx.native() && !this.ctx.embedded() && !this.ctx.macLayer();
  }

  // Starts, restarts or stops in-page playback to match the view: called
  // whenever the play id, a port or the canvas may have changed.
  syncInPage(): void {
    if (this.disposed) return;
    const id = this.ctx.playId();
    const port = this.ctx.wsPort?.() ?? 0;
    const canvas = this.ctx.canvas?.();
    const vkey = this.inPage() && port > 0 && canvas ? `${id}:${port}` : "";
    if ((this.video?.key ?? "") !== vkey) {
      this.stopVideo();
      if (vkey && canvas) this.startVideo(vkey, port, canvas);
    }
    const aport = this.ctx.audioWsPort?.() ?? 0;
    const akey = this.inPage() && aport > 0 ? `${id}:${aport}` : "";
    if ((this.audio?.key ?? "") !== akey) {
      this.stopAudio();
      if (akey) this.startAudio(akey, aport);
    }
  }

  private startVideo(key: string, port: number, canvas: HTMLCanvasElement): void {
    this.patch({ hasVideo: false, videoErr: "" });
    this.readySent = false;
    const player = new InPageVideoDecoder(canvas, {
      requestKey: () => {
        const id = this.ctx.playId();
        if (id >= 0) nativeApi.requestPlayKeyframe(id).catch(() => {});
      },
      onFrame: (w, h) => this.inPageFrame(w, h),
      onError: (text) => this.patch({ videoErr: text }),
      now: () => this.now(),
    });
    if (!player.usable) return;
    let failed = false;
    const ws = openSocket(port, (d) => player.push(d));
    ws.onerror = () => {
      failed = true;
      this.patch({ videoErr: VIDEO_FAILED });
    };
    ws.onclose = () => {
      // A failed connection also closes; its failure is the clearer text.
      if (!failed) this.patch({ videoErr: VIDEO_CLOSED, stalled: this.current.hasVideo });
    };
    this.video = { key, ws, player };
  }

  private inPageFrame(w: number, h: number): void {
    this.lastFrameAt = this.now();
    const s = this.current;
    if (!s.hasVideo || s.width !== w || s.height !== h || s.videoErr !== "") {
      this.patch({ width: w, height: h, hasVideo: true, videoErr: "" });
    }
    this.ctx.onFrame();
    if (!this.readySent && isShell) {
      // The same report a native viewer makes on its first frame.
      this.readySent = true;
      emit("play-ready", this.ctx.playId()).catch(() => {});
    }
  }

  private stopVideo(): void {
    const v = this.video;
    this.video = null;
    if (!v) return;
    closeSocket(v.ws);
    v.player.close();
  }

  private startAudio(key: string, port: number): void {
    this.patch({ audioErr: "" });
    const player = new InPageAudio((text) => this.patch({ audioErr: text }));
    player.setMuted(this.current.hostAudioSilent);
    const ws = openSocket(port, (d) => player.push(d));
    this.audio = { key, ws, player };
  }

  private stopAudio(): void {
    const a = this.audio;
    this.audio = null;
    if (!a) return;
    closeSocket(a.ws);
    a.player.close();
  }

  onDecoder(p: { id?: unknown; name?: unknown; hw?: unknown } | null | undefined): void {
    if (!p || !this.nativeReports() || !this.mine(p.id)) return;
    const mark = p.hw === "hw" ? " (HW)" : p.hw === "sw" ? " (SW)" : "";
    this.patch({ decoderCodec: `${String(p.name ?? "")}${mark}` });
  }

  private applyRates(fps: number, mbps: number, extra: Partial<MonitorState>): void {
    // Only a decoded frame counts as one: reports that carry data but no
    // frames are how a stream the viewer cannot decode shows up.
    if (fps > 0) {
      this.lastFrameAt = this.now();
      this.ctx.onFrame();
    }
    const s = this.current;
    const hostFps = parseInt(hostParts(s.hostStats).hostFps, 10);
    const p: Partial<MonitorState> = {
      ...extra,
      mbps: oneDecimal(mbps),
      fps: fps > 0 ? Math.round(fps) : Number.isFinite(hostFps) ? hostFps : 0,
    };
    if (fps > 0 || mbps > 0) p.hasVideo = true;
    if (fps > 0) p.videoErr = "";
    this.patch(p);
  }

  onVstats(p: { id?: unknown; fps?: unknown; mbps?: unknown; decodeMs?: unknown } | null | undefined): void {
    if (!p || !this.nativeReports() || !this.mine(p.id)) return;
    this.applyRates(num(p.fps), num(p.mbps), { decodeMs: oneDecimal(num(p.decodeMs)) });
  }

  onMacVideo(p: { id?: unknown; fps?: unknown; mbps?: unknown; w?: unknown; h?: unknown } | null | undefined): void {
    if (!p || !this.ctx.macLayer() || !this.mine(p.id)) return;
    const extra: Partial<MonitorState> = {};
    const w = num(p.w);
    const h = num(p.h);
    if (w > 0 && h > 0) {
      extra.width = w;
      extra.height = h;
    }
    this.applyRates(num(p.fps), num(p.mbps), extra);
  }

  onRtt(p: { id?: unknown; rtt?: unknown } | null | undefined): void {
    if (!p || !this.mine(p.id)) return;
    this.patch({ rttMs: Math.round(num(p.rtt)) });
  }

  onHostStats(p: { id?: unknown; label?: unknown } | null | undefined): void {
    if (!p || !this.mine(p.id)) return;
    const label = String(p.label ?? "");
    if (label.startsWith("!")) this.patch({ videoErr: label.slice(1) });
    else this.patch({ hostStats: label });
  }

  // The native layer's base colour and rectangles (macOS builds).
  reportMacBase(r: number, g: number, b: number): void {
    if (!this.ctx.macLayer()) return;
    void invokeCommand("mac_video_base", { r, g, b }).catch(() => {});
  }

  reportMacRect(screen: Rect4 | null, video: Rect4 | null): void {
    if (!this.ctx.macLayer()) return;
    const id = this.ctx.playId();
    if (id < 0) return;
    void invokeCommand("mac_video_rect", { id, screen: screen ?? ZERO4, video: video ?? ZERO4 }).catch(() => {});
  }

  // The per-second rules; public so that tests can drive the clock.
  tick(): void {
    if (this.video) {
      const r = this.video.player.rates();
      this.patch({ fps: r.fps, mbps: r.mbps });
    }
    const s = this.current;
    const history = [...s.fpsHistory, s.fps].slice(-HISTORY_LEN);
    const p: Partial<MonitorState> = { fpsHistory: history };
    if (!s.hasVideo) {
      this.noVideoSecs += 1;
      if (this.noVideoSecs >= NO_VIDEO_SECS && s.videoErr === "") p.videoErr = translate("session.noVideo");
    } else {
      this.noVideoSecs = 0;
    }
    if (this.ctx.switching()) {
      // A stream change pauses the picture on purpose.
      this.stallCount = 0;
      p.stalled = false;
    } else if (s.hasVideo) {
      const stalledSecond = s.fps <= 0 || this.now() - this.lastFrameAt > STALE_FRAME_MS;
      if (stalledSecond) {
        this.stallCount += 1;
        if (this.stallCount >= STALL_SECS) p.stalled = true;
      } else {
        this.stallCount = 0;
        p.stalled = false;
      }
    }
    this.patch(p);
  }
}
