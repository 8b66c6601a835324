// Playout timing for in-page audio: the delay follows the network's jitter
// (up at once, down slowly) and blocks that run too far ahead are dropped,
// silent ones first, so sound neither stutters nor drifts behind.

export const TARGET_START = 0.05;
export const TARGET_MIN = 0.05;
export const TARGET_MAX = 0.3;
export const JITTER_MARGIN = 0.03;
export const TRANSIT_WINDOW = 3;
export const TRANSIT_JUMP = 1;
export const DESCENT = 0.001;
export const AHEAD_SLACK = 0.04;
export const AUDIBLE_EXTRA = 0.1;
export const SILENCE = 0.003;
export const AUDIO_RATE = 48_000;

// Samples are float32: the limit is compared in that precision.
const SILENCE_F32 = Math.fround(SILENCE);

export function isSilent(channels: readonly Float32Array[]): boolean {
  for (const ch of channels) for (let i = 0; i < ch.length; i++) if (ch[i] > SILENCE_F32 || ch[i] < -SILENCE_F32) return false;
  return true;
}

export class AudioJitterBuffer {
  target = TARGET_START;
  underruns = 0;
  drops = 0;
  private transits: { at: number; v: number }[] = [];
  private media = 0;
  private lastTs: number | null = null;
  private head: number | null = null;

  // now in seconds; ts the packet's 48 kHz RTP timestamp.
  arrival(now: number, ts: number): void {
    if (this.lastTs !== null) this.media += ((ts - this.lastTs) | 0) / AUDIO_RATE;
    this.lastTs = ts >>> 0;
    const transit = now - this.media;
    const last = this.transits.at(-1);
    if (last && Math.abs(transit - last.v) > TRANSIT_JUMP) this.transits = [];
    this.transits.push({ at: now, v: transit });
    while (this.transits.length && now - this.transits[0].at > TRANSIT_WINDOW) this.transits.shift();
    let lo = Infinity;
    let hi = -Infinity;
    for (const t of this.transits) {
      lo = Math.min(lo, t.v);
      hi = Math.max(hi, t.v);
    }
    const want = Math.min(TARGET_MAX, Math.max(TARGET_MIN, hi - lo + JITTER_MARGIN));
    if (want > this.target) this.target = want;
    else this.target += (want - this.target) * DESCENT;
  }

  // The start time for a block, or null when it is dropped.
  place(now: number, duration: number, silent: boolean): number | null {
    if (this.head === null || this.head < now) {
      if (this.head !== null) this.underruns += 1;
      this.head = now + this.target;
    }
    const ahead = this.head - now;
    const limit = 2 * this.target + AHEAD_SLACK;
    if (ahead > limit && (silent || ahead > limit + AUDIBLE_EXTRA)) {
      this.drops += 1;
      return null;
    }
    const at = this.head;
    this.head += duration;
    return at;
  }
}
