// The stream settings of one outgoing session. A change shows at once and
// goes to the host in the background; a refusal puts the last value the host
// accepted back, unless the user has chosen again since.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../../native/commands";
import { messageOf } from "../../root/observable";
import { uiSettings, type Quality } from "../../stores/settings";

export const RESTART_WINDOW_MS = 4000;
export const RATE_WINDOW_MS = 2800;
export const ENCODER_WINDOW_MS = 1600;

export type StreamMode = "remote" | "game";

export type StreamValues = {
  streamRes: string;
  streamFps: string;
  streamBitrate: number;
  streamQuality: string;
  streamCodec: string;
  streamEncoder: string;
  streamDisplay: number;
  streamAdapt: boolean;
  framePacing: boolean;
  transmitAudio: boolean;
  muteHost: boolean;
};
export type StreamField = keyof StreamValues;
export type StreamState = StreamValues & { switching: boolean; pending: number; error: string };

const SNAPSHOT_FIELDS: readonly StreamField[] = [
  "streamRes",
  "streamFps",
  "streamBitrate",
  "streamQuality",
  "streamCodec",
  "streamEncoder",
  "streamDisplay",
  "streamAdapt",
  "framePacing",
  "transmitAudio",
  "muteHost",
];

const NAMED: Record<string, [number, number]> = {
  "4K": [3840, 2160],
  "1440p": [2560, 1440],
  "1080p": [1920, 1080],
};

// "auto" and anything unreadable ask the host for its own size (0 × 0).
export function namedResolution(value: string): { width: number; height: number } {
  const named = NAMED[value];
  if (named) return { width: named[0], height: named[1] };
  const m = /^(\d+)x(\d+)$/.exec(value);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : { width: 0, height: 0 };
}

export function startQuality(setting: Quality | string, mode: StreamMode): "quality" | "latency" {
  if (setting === "hq") return "quality";
  if (setting === "fast") return "latency";
  return mode === "game" ? "latency" : "quality";
}

export type StreamContext = {
  playId: () => number;
  mode: () => StreamMode;
  displayIdx: () => number;
  native: () => boolean;
};

type Command = (id: number) => Promise<unknown>;

export class StreamControls {
  private readonly ctx: StreamContext;
  private readonly store: ReturnType<typeof writable<StreamState>>;
  readonly state: Readable<StreamState>;
  private alive = true;
  private readonly confirmed = new Map<StreamField, unknown>();
  private readonly counters = new Map<StreamField, number>();
  private readonly queues = new Map<string, Promise<void>>();
  private switchTimer: ReturnType<typeof setTimeout> | null = null;
  private pacingSent = false;

  constructor(ctx: StreamContext) {
    this.ctx = ctx;
    const settings = uiSettings.current();
    const mode = ctx.mode();
    this.store = writable<StreamState>({
      streamQuality: startQuality(settings.quality, mode),
      streamRes: "auto",
      streamFps: "auto",
      streamBitrate: 0,
      streamCodec: "auto",
      streamEncoder: "auto",
      streamDisplay: ctx.displayIdx() ?? 0,
      streamAdapt: false,
      framePacing: settings.framePacing,
      transmitAudio: true,
      muteHost: mode === "game",
      switching: false,
      pending: 0,
      error: "",
    });
    this.state = { subscribe: this.store.subscribe };
  }

  get current(): StreamState {
    return get(this.store);
  }

  private set(patch: Partial<StreamState>): void {
    this.store.update((s) => ({ ...s, ...patch }));
  }

  private confirmedOf<K extends StreamField>(field: K): StreamValues[K] {
    return (this.confirmed.has(field) ? this.confirmed.get(field) : this.current[field]) as StreamValues[K];
  }

  private clearSwitching(): void {
    if (this.switchTimer) clearTimeout(this.switchTimer);
    this.switchTimer = null;
    if (this.current.switching) this.set({ switching: false });
  }

  // Returns once the host answered (or at once before the play id is known).
  private change<K extends StreamField>(field: K, value: StreamValues[K], command: Command, windowMs = 0): Promise<void> {
    if (!this.alive) return Promise.resolve();
    if (!this.confirmed.has(field)) this.confirmed.set(field, this.current[field]);
    this.set({ [field]: value } as Partial<StreamState>);
    const id = this.ctx.playId();
    if (id < 0) return Promise.resolve();
    const mine = (this.counters.get(field) ?? 0) + 1;
    this.counters.set(field, mine);
    this.set({ pending: this.current.pending + 1, error: "" });
    if (windowMs > 0) {
      if (this.switchTimer) clearTimeout(this.switchTimer);
      this.set({ switching: true });
      this.switchTimer = setTimeout(() => {
        this.switchTimer = null;
        if (this.alive) this.set({ switching: false });
      }, windowMs);
    }
    const queue = field === "transmitAudio" || field === "muteHost" ? "audio" : field;
    const run = async () => {
      try {
        await command(id);
        if (!this.alive) return;
        this.confirmed.set(field, value);
      } catch (e) {
        if (!this.alive) return;
        if (this.counters.get(field) === mine) {
          this.set({ [field]: this.confirmedOf(field), error: messageOf(e) } as Partial<StreamState>);
          this.clearSwitching();
        }
      } finally {
        if (this.alive) this.set({ pending: Math.max(0, this.current.pending - 1) });
      }
    };
    const next = (this.queues.get(queue) ?? Promise.resolve()).then(run);
    this.queues.set(queue, next);
    return next;
  }

  setRes(value: string): Promise<void> {
    const { width, height } = namedResolution(value);
    return this.change("streamRes", value, (id) => nativeApi.setPlayResolution(id, width, height), RESTART_WINDOW_MS);
  }

  setAdapt(on: boolean, w: number, h: number): Promise<void> {
    return this.change("streamAdapt", on, (id) => nativeApi.setPlayAdapt(id, w, h, on), RESTART_WINDOW_MS);
  }

  setFps(value: string): Promise<void> {
    const fps = value === "auto" ? 0 : Number(value) || 0;
    return this.change("streamFps", value, (id) => nativeApi.setPlayFps(id, fps), RATE_WINDOW_MS);
  }

  setBitrate(mbps: number): Promise<void> {
    const kbps = Math.round(mbps * 1000);
    return this.change("streamBitrate", mbps, (id) => nativeApi.setPlayBitrate(id, kbps));
  }

  setQuality(value: string): Promise<void> {
    return this.change("streamQuality", value, (id) => nativeApi.setPlayQuality(id, value), RATE_WINDOW_MS);
  }

  setMonitor(index: number): Promise<void> {
    return this.change("streamDisplay", index, (id) => nativeApi.setPlayMonitor(id, index), RESTART_WINDOW_MS);
  }

  setFramePacing(on: boolean): Promise<void> {
    return this.change("framePacing", on, async (id) => {
      await nativeApi.setFramePacing(id, on);
      uiSettings.set("framePacing", on);
    });
  }

  toggleFramePacing(): Promise<void> {
    return this.setFramePacing(!this.current.framePacing);
  }

  // The other half of the audio pair is read when the call runs: the one
  // before it may just have changed what the host has.
  toggleTransmit(): Promise<void> {
    const transmit = !this.current.transmitAudio;
    return this.change("transmitAudio", transmit, (id) =>
      nativeApi.setPlayAudio(id, transmit, this.confirmedOf("muteHost")),
    );
  }

  toggleMute(): Promise<void> {
    const mute = !this.current.muteHost;
    return this.change("muteHost", mute, (id) => nativeApi.setPlayAudio(id, this.confirmedOf("transmitAudio"), mute));
  }

  setEncoder(value: string): Promise<void> {
    return this.change("streamEncoder", value, (id) => nativeApi.setPlayEncoder(id, value), ENCODER_WINDOW_MS);
  }

  setCodec(value: string): Promise<void> {
    return this.change("streamCodec", value, (id) => nativeApi.setPlayCodec(id, value), RATE_WINDOW_MS);
  }

  // Each frame: a restarted stream is back once nothing waits for the host.
  frameReceived(): void {
    if (!this.alive || this.current.pending > 0 || !this.current.switching) return;
    this.clearSwitching();
  }

  // Call whenever the play id may have changed: native video gets the
  // pacing setting once.
  playIdChanged(): void {
    if (!this.alive || this.pacingSent || !this.ctx.native()) return;
    const id = this.ctx.playId();
    if (id < 0) return;
    this.pacingSent = true;
    nativeApi.setFramePacing(id, uiSettings.current().framePacing).catch(() => {});
  }

  snapshot(): StreamValues {
    const s = this.current;
    return Object.fromEntries(SNAPSHOT_FIELDS.map((f) => [f, s[f]])) as StreamValues;
  }

  restore(snap: Partial<StreamValues> | null | undefined): void {
    if (!this.alive || !snap) return;
    const patch: Partial<StreamState> = {};
    for (const f of SNAPSHOT_FIELDS) {
      if (f in snap && typeof snap[f] === typeof this.current[f]) (patch as Record<string, unknown>)[f] = snap[f];
    }
    this.confirmed.clear();
    this.set(patch);
  }

  dispose(): void {
    this.alive = false;
    if (this.switchTimer) clearTimeout(this.switchTimer);
    this.switchTimer = null;
  }
}
