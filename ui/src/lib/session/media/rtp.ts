// RTP datagrams from the local stream relay: header parsing and the reorder
// queue. Pure over bytes with the clock passed in, so that the video and
// audio paths and their tests share one set of rules.

export const RTP_MIN = 12;
export const REORDER_MAX = 1024;
export const REORDER_WAIT_MS = 150;
export const OLD_RESTART = 64;

export type RtpPacket = {
  seq: number;
  ts: number;
  ssrc: number;
  marker: boolean;
  pt: number;
  payload: Uint8Array;
};

// The payload with CSRCs, extension and padding removed; null when the
// datagram is not RTP version 2 or a length points past its end.
export function parseRtp(d: Uint8Array): RtpPacket | null {
  if (d.length < RTP_MIN || d[0] >> 6 !== 2) return null;
  const csrc = d[0] & 0x0f;
  let off = RTP_MIN + csrc * 4;
  if (off > d.length) return null;
  if (d[0] & 0x10) {
    if (off + 4 > d.length) return null;
    const words = (d[off + 2] << 8) | d[off + 3];
    off += 4 + words * 4;
    if (off > d.length) return null;
  }
  let end = d.length;
  if (d[0] & 0x20) {
    const pad = d[d.length - 1];
    if (pad === 0 || end - pad < off) return null;
    end -= pad;
  }
  return {
    seq: (d[2] << 8) | d[3],
    ts: ((d[4] << 24) | (d[5] << 16) | (d[6] << 8) | d[7]) >>> 0,
    ssrc: ((d[8] << 24) | (d[9] << 16) | (d[10] << 8) | d[11]) >>> 0,
    marker: (d[1] & 0x80) !== 0,
    pt: d[1] & 0x7f,
    payload: d.subarray(off, end),
  };
}

const fwd = (a: number, b: number) => (b - a) & 0xffff;

// Datagrams leave in sequence order. A missing number is given up on once the
// queue grows past its limit or its oldest entry has waited too long; the
// owner calls `service` again from a timer while `waiting` holds.
export class RtpReorder {
  private readonly out: (p: RtpPacket) => void;
  private readonly onReset: () => void;
  private readonly now: () => number;
  private queue = new Map<number, { p: RtpPacket; at: number }>();
  private expected: number | null = null;
  private ssrc: number | null = null;
  private oldRun = 0;

  constructor(out: (p: RtpPacket) => void, onReset: () => void, now: () => number) {
    this.out = out;
    this.onReset = onReset;
    this.now = now;
  }

  get size(): number {
    return this.queue.size;
  }

  get waiting(): boolean {
    return this.queue.size > 0;
  }

  reset(): void {
    this.queue.clear();
    this.expected = null;
    this.oldRun = 0;
  }

  push(d: Uint8Array): void {
    const p = parseRtp(d);
    if (!p) return;
    if (this.ssrc !== p.ssrc) {
      // A new sender: nothing of the old stream applies.
      if (this.ssrc !== null) this.onReset();
      this.ssrc = p.ssrc;
      this.reset();
    }
    if (this.expected === null) this.expected = p.seq;
    if (fwd(this.expected, p.seq) >= 0x8000) {
      this.oldRun += 1;
      if (this.oldRun < OLD_RESTART) return;
      // The sender restarted its numbering far behind us.
      this.queue.clear();
      this.expected = p.seq;
    }
    this.oldRun = 0;
    if (!this.queue.has(p.seq)) this.queue.set(p.seq, { p, at: this.now() });
    this.service();
  }

  service(): void {
    for (;;) {
      this.drain();
      if (this.queue.size === 0 || this.expected === null) return;
      let oldest = Infinity;
      for (const e of this.queue.values()) oldest = Math.min(oldest, e.at);
      if (this.queue.size <= REORDER_MAX && this.now() - oldest < REORDER_WAIT_MS) return;
      let best = -1;
      let bestDist = Infinity;
      for (const seq of this.queue.keys()) {
        const dist = fwd(this.expected, seq);
        if (dist < bestDist) {
          bestDist = dist;
          best = seq;
        }
      }
      this.expected = best;
    }
  }

  private drain(): void {
    while (this.expected !== null) {
      const e = this.queue.get(this.expected);
      if (!e) return;
      this.queue.delete(this.expected);
      this.expected = (this.expected + 1) & 0xffff;
      this.out(e.p);
    }
  }
}
