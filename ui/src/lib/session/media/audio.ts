// In-page sound: Opus RTP from the local audio socket, decoded by the
// engine's WebCodecs decoder and scheduled by the jitter buffer on a gain
// node (muted while the host's sound plays natively).

import { translate } from "../../texts";
import { AUDIO_RATE, AudioJitterBuffer, isSilent } from "./jitter";
import { parseRtp } from "./rtp";

export const AUDIO_CHANNELS = 2;
export const PACKET_US = 20_000;

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class InPageAudio {
  readonly jitter = new AudioJitterBuffer();
  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  private decoder: AudioDecoder | null = null;
  private chunkTs = 0;
  private closed = false;
  private readonly onError: (text: string) => void;

  constructor(onError: (text: string) => void) {
    this.onError = onError;
    const Ctx: typeof AudioContext | undefined =
      typeof AudioContext !== "undefined" ? AudioContext : (globalThis as any).webkitAudioContext;
    if (!Ctx || typeof AudioDecoder === "undefined" || typeof EncodedAudioChunk === "undefined") {
      onError(translate("audio.noWebcodecs"));
      return;
    }
    try {
      this.ctx = new Ctx({ sampleRate: AUDIO_RATE });
      this.gain = this.ctx.createGain();
      this.gain.connect(this.ctx.destination);
      this.decoder = new AudioDecoder({
        output: (d) => this.play(d),
        error: (e) => {
          if (!this.closed) onError(translate("audio.decodeErr") + errText(e));
        },
      });
      this.decoder.configure({ codec: "opus", sampleRate: AUDIO_RATE, numberOfChannels: AUDIO_CHANNELS });
    } catch (e) {
      onError(translate("audio.configErr") + errText(e));
      this.close();
    }
  }

  setMuted(on: boolean): void {
    if (this.gain) this.gain.gain.value = on ? 0 : 1;
  }

  push(d: Uint8Array): void {
    if (this.closed || !this.ctx || !this.decoder || this.decoder.state !== "configured") return;
    const p = parseRtp(d);
    if (!p || p.payload.length === 0) return;
    // Autoplay rules may hold the context until the page is used.
    if (this.ctx.state === "suspended") void this.ctx.resume().catch(() => {});
    this.jitter.arrival(this.ctx.currentTime, p.ts);
    try {
      this.decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: this.chunkTs, data: p.payload }));
    } catch (e) {
      this.onError(translate("audio.decodeErr") + errText(e));
    }
    this.chunkTs += PACKET_US;
  }

  private play(d: AudioData): void {
    try {
      if (this.closed || !this.ctx || !this.gain) return;
      const n = d.numberOfFrames;
      const chans = Math.max(1, Math.min(AUDIO_CHANNELS, d.numberOfChannels));
      const buf = this.ctx.createBuffer(chans, n, d.sampleRate);
      const data: Float32Array[] = [];
      for (let c = 0; c < chans; c++) {
        const ch = new Float32Array(n);
        d.copyTo(ch, { planeIndex: c, format: "f32-planar" });
        buf.copyToChannel(ch, c);
        data.push(ch);
      }
      const at = this.jitter.place(this.ctx.currentTime, n / d.sampleRate, isSilent(data));
      if (at === null) return;
      const src = this.ctx.createBufferSource();
      src.buffer = buf;
      src.connect(this.gain);
      src.start(at);
    } catch (e) {
      this.onError(translate("audio.decodeErr") + errText(e));
    } finally {
      d.close();
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    try {
      if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    } catch {
      // closed by an error already
    }
    void this.ctx?.close().catch(() => {});
    this.decoder = null;
    this.ctx = null;
    this.gain = null;
  }
}
