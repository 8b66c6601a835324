// H.264 from RTP: access units rebuilt from single, aggregated and fragmented
// NAL units, and the gate that lets only decodable units reach the decoder.

import { RtpReorder, type RtpPacket } from "./rtp";

export const MAX_UNIT_BYTES = 8_388_608;
export const KEYFRAME_REQUEST_MS = 1000;
const START_CODE = [0, 0, 0, 1];

export type AccessUnit = { ts: number; nals: Uint8Array[] };

export const nalType = (n: Uint8Array) => n[0] & 0x1f;

// Rebuilds access units in arrival order. Any loss inside or between frames
// marks `broken`, which the gate turns into a wait for the next key frame.
export class H264Depacketizer {
  private nals: Uint8Array[] = [];
  private bytes = 0;
  private frameTs: number | null = null;
  private fu: Uint8Array[] | null = null;
  private overflow = false;
  private lastSeq: number | null = null;
  broken = false;

  reset(): void {
    this.dropPartial();
    this.lastSeq = null;
    this.broken = false;
  }

  private dropPartial(): void {
    this.nals = [];
    this.bytes = 0;
    this.frameTs = null;
    this.fu = null;
    this.overflow = false;
  }

  private add(n: Uint8Array): void {
    if (this.overflow || n.length === 0) return;
    this.bytes += n.length;
    if (this.bytes > MAX_UNIT_BYTES) return this.overflowed();
    this.nals.push(n);
  }

  private overflowed(): void {
    // The rest of this unit is thrown away as it arrives.
    this.nals = [];
    this.fu = null;
    this.overflow = true;
    this.broken = true;
  }

  push(p: RtpPacket): AccessUnit | null {
    if (this.lastSeq !== null && p.seq !== ((this.lastSeq + 1) & 0xffff)) {
      this.dropPartial();
      this.broken = true;
    }
    this.lastSeq = p.seq;
    if (this.frameTs !== null && this.frameTs !== p.ts) {
      // The previous frame's last datagram never came.
      this.dropPartial();
      this.broken = true;
    }
    this.frameTs = p.ts;
    this.payload(p.payload);
    if (!p.marker) return null;
    const unit = this.overflow || this.nals.length === 0 ? null : { ts: p.ts, nals: this.nals };
    this.dropPartial();
    return unit;
  }

  private payload(b: Uint8Array): void {
    if (b.length === 0) return;
    const type = b[0] & 0x1f;
    if (type >= 1 && type <= 23) return this.add(b);
    if (type === 24) {
      // Check every size first: a bad one drops the whole datagram.
      const parts: Uint8Array[] = [];
      let off = 1;
      while (off < b.length) {
        if (off + 2 > b.length) return;
        const size = (b[off] << 8) | b[off + 1];
        off += 2;
        if (size === 0 || off + size > b.length) return;
        parts.push(b.subarray(off, off + size));
        off += size;
      }
      for (const n of parts) this.add(n);
      return;
    }
    if (type === 28) {
      if (b.length < 2) return;
      const head = b[1];
      if (head & 0x80) {
        this.fu = [Uint8Array.of((b[0] & 0xe0) | (head & 0x1f))];
      } else if (!this.fu) {
        return;
      }
      if (this.overflow) return;
      this.fu.push(b.subarray(2));
      this.bytes += b.length - 2;
      if (this.bytes > MAX_UNIT_BYTES) return this.overflowed();
      if (head & 0x40) {
        const whole = concat(this.fu);
        this.fu = null;
        this.bytes -= whole.length - 1;
        this.add(whole);
      }
    }
  }
}

export function concat(parts: readonly Uint8Array[]): Uint8Array {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let off = 0;
  for (const p of parts) {
    out.set(p, off);
    off += p.length;
  }
  return out;
}

export function annexB(nals: readonly Uint8Array[]): Uint8Array {
  const parts: Uint8Array[] = [];
  for (const n of nals) parts.push(Uint8Array.from(START_CODE), n);
  return concat(parts);
}

export function codecString(sps: Uint8Array): string {
  const hex = (v: number) => v.toString(16).padStart(2, "0");
  return `avc1.${hex(sps[1] ?? 0)}${hex(sps[2] ?? 0)}${hex(sps[3] ?? 0)}`;
}

const sameBytes = (a: Uint8Array | null, b: Uint8Array | null) =>
  !!a && !!b && a.length === b.length && a.every((v, i) => v === b[i]);

export type DecodableUnit = {
  key: boolean;
  data: Uint8Array;
  timestampUs: number;
  // Set when the decoder must be configured before this unit.
  codec: string | null;
};

// Decides which access units the decoder may see, keeps SPS and PPS, asks for
// key frames (at most once a second) while it waits for one, and turns RTP
// time into microseconds.
export class H264Gate {
  private sps: Uint8Array | null = null;
  private pps: Uint8Array | null = null;
  private configured: Uint8Array | null = null;
  private waitingKey = true;
  private lastRequest = -Infinity;
  private lastTs: number | null = null;
  private ticks = 0;
  private readonly now: () => number;
  private readonly requestKey: () => void;

  constructor(now: () => number, requestKey: () => void) {
    this.now = now;
    this.requestKey = requestKey;
  }

  get waiting(): boolean {
    return this.waitingKey;
  }

  reset(): void {
    this.sps = this.pps = this.configured = null;
    this.waitingKey = true;
    this.lastTs = null;
    this.ticks = 0;
  }

  // A forgotten configuration makes the next key frame configure again.
  unconfigure(): void {
    this.configured = null;
  }

  waitForKey(): void {
    this.waitingKey = true;
    this.askKey();
  }

  private askKey(): void {
    const t = this.now();
    if (t - this.lastRequest < KEYFRAME_REQUEST_MS) return;
    this.lastRequest = t;
    this.requestKey();
  }

  take(u: AccessUnit): DecodableUnit | null {
    let slice = false;
    let idr = false;
    const rest: Uint8Array[] = [];
    for (const n of u.nals) {
      const t = nalType(n);
      if (t === 7) this.sps = n;
      else if (t === 8) this.pps = n;
      else {
        if (t === 1 || t === 5) slice = true;
        if (t === 5) idr = true;
        rest.push(n);
      }
    }
    if (!slice || !this.sps || !this.pps || (this.waitingKey && !idr)) {
      if (this.waitingKey) this.askKey();
      return null;
    }
    let codec: string | null = null;
    if (idr && !sameBytes(this.sps, this.configured)) {
      codec = codecString(this.sps);
      this.configured = this.sps;
    }
    if (!this.configured) {
      this.waitingKey = true;
      this.askKey();
      return null;
    }
    this.waitingKey = false;
    if (this.lastTs !== null) this.ticks += (u.ts - this.lastTs) | 0;
    this.lastTs = u.ts;
    const data = idr ? annexB([this.sps, this.pps, ...rest]) : annexB(rest);
    return { key: idr, data, timestampUs: Math.round((this.ticks * 1_000_000) / 90_000), codec };
  }
}

// The whole receive path of one video socket: datagrams in, decodable units
// out. A new SSRC starts everything afresh, the decoder included.
export class H264Receiver {
  readonly reorder: RtpReorder;
  readonly depack = new H264Depacketizer();
  readonly gate: H264Gate;

  constructor(opts: {
    now: () => number;
    requestKey: () => void;
    unit: (u: DecodableUnit) => void;
    restart: () => void;
  }) {
    this.gate = new H264Gate(opts.now, opts.requestKey);
    this.reorder = new RtpReorder(
      (p) => {
        const au = this.depack.push(p);
        if (this.depack.broken) {
          this.depack.broken = false;
          this.gate.waitForKey();
        }
        if (!au) return;
        const u = this.gate.take(au);
        if (u) opts.unit(u);
      },
      () => {
        this.depack.reset();
        this.gate.reset();
        opts.restart();
      },
      opts.now,
    );
  }

  push(d: Uint8Array): void {
    this.reorder.push(d);
  }
}
