// The audio jitter buffer's delay and placement rules on a driven clock.

import { describe, expect, test } from "vitest";
import { AudioJitterBuffer, isSilent } from "./jitter";

const PKT = 960; // 20 ms at 48 kHz

// Arrivals every 20 ms; late[i] delays packet i by that many seconds.
function arrive(b: AudioJitterBuffer, n: number, start = 0, late: (i: number) => number = () => 0, ts0 = 0): number {
  for (let i = 0; i < n; i++) b.arrival(start + i * 0.02 + late(i), (ts0 + i * PKT) >>> 0);
  return start + n * 0.02;
}

describe("the target delay", () => {
  test("steady 20 ms arrivals keep 0.05 s, across a timestamp wrap too", () => {
    const b = new AudioJitterBuffer();
    arrive(b, 500, 0, () => 0, 0xffffffff - 100 * PKT);
    expect(b.target).toBeCloseTo(0.05, 9);
  });

  test("80 ms of jitter raises it at once, a calm period lowers it slowly", () => {
    const b = new AudioJitterBuffer();
    const t = arrive(b, 50);
    b.arrival(t + 0.08, 50 * PKT);
    expect(b.target).toBeCloseTo(0.11, 9);
    // Calm: still high while the late packet is inside the 3 s window...
    for (let i = 51; i < 51 + 100; i++) b.arrival(i * 0.02, i * PKT);
    expect(b.target).toBeCloseTo(0.11, 9);
    // ...then falls by 0.1 % of the gap per packet.
    for (let i = 151; i < 151 + 100; i++) b.arrival(i * 0.02, i * PKT);
    const later = b.target;
    expect(later).toBeLessThan(0.11);
    expect(later).toBeGreaterThan(0.105);
    for (let i = 251; i < 251 + 5000; i++) b.arrival(i * 0.02, i * PKT);
    expect(b.target).toBeLessThan(0.051);
  });

  test("a jump of 2 s clears the transits instead of maxing the delay", () => {
    const b = new AudioJitterBuffer();
    arrive(b, 50);
    // The sender paused 2 s without advancing its clock.
    for (let i = 50; i < 60; i++) b.arrival(2 + i * 0.02, i * PKT);
    expect(b.target).toBeCloseTo(0.05, 9);
    const c = new AudioJitterBuffer();
    arrive(c, 50);
    for (let i = 50; i < 60; i++) c.arrival(0.9 + i * 0.02, i * PKT);
    expect(c.target).toBe(0.3);
  });
});

describe("placing blocks", () => {
  test("blocks follow each other from now + target", () => {
    const b = new AudioJitterBuffer();
    expect(b.place(10, 0.02, false)).toBeCloseTo(10.05, 9);
    expect(b.place(10.02, 0.02, false)).toBeCloseTo(10.07, 9);
    expect(b.underruns).toBe(0);
  });

  test("underruns count only after the start", () => {
    const b = new AudioJitterBuffer();
    b.place(10, 0.02, false);
    expect(b.underruns).toBe(0);
    expect(b.place(11, 0.02, false)).toBeCloseTo(11.05, 9);
    expect(b.underruns).toBe(1);
  });

  test.each([
    { silent: true, kept: 5 }, // the head starts 0.05 s ahead; at most 2 × 0.05 + 0.04 = 0.14 s
    { silent: false, kept: 10 }, // a further 0.1 s for sound that is heard
  ])("a block running ahead is dropped (silent $silent)", ({ silent, kept }) => {
    const b = new AudioJitterBuffer();
    let placed = 0;
    // A burst all at the same moment runs the play head ahead.
    for (let i = 0; i < 20; i++) if (b.place(0, 0.02, silent) !== null) placed++;
    expect(placed).toBe(kept);
    expect(b.drops).toBe(20 - kept);
  });

  test.each([
    { samples: [0, 0.003, -0.003], silent: true },
    { samples: [0, 0.0031], silent: false },
    { samples: [-0.5], silent: false },
  ])("silence test $samples", ({ samples, silent }) => {
    expect(isSilent([new Float32Array(4), Float32Array.from(samples)])).toBe(silent);
  });
});
