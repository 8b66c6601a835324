// Reads a process's writable memory (heap, stacks, anonymous maps) from
// /proc, to find the copies of a secret it still holds. Same user and no
// ptrace restriction needed; null when the memory cannot be read.

import { closeSync, openSync, readFileSync, readSync } from "node:fs";

const CHUNK = 1 << 20;

// A writable map this large is a sanitizer's shadow or allocator space, not
// memory a scan can read through: why the scan cannot run, or null.
const SCANNABLE_MAP = 64n << 30n;

export function unscannableMemory(pid) {
  let maps;
  try {
    maps = readFileSync(`/proc/${pid}/maps`, "utf8");
  } catch {
    return "the program's memory cannot be read here (/proc/PID/mem)";
  }
  for (const line of maps.split("\n")) {
    const m = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+)/);
    if (m && m[3].startsWith("rw") && BigInt(`0x${m[2]}`) - BigInt(`0x${m[1]}`) > SCANNABLE_MAP)
      return "the program runs under a sanitizer, whose shadow memory is too large to scan";
  }
  return null;
}

// How many times `needle` (a Buffer) occurs in the writable private memory of `pid`.
export function countInMemory(pid, needle) {
  let maps;
  let fd;
  try {
    maps = readFileSync(`/proc/${pid}/maps`, "utf8");
    fd = openSync(`/proc/${pid}/mem`, "r");
  } catch {
    return null;
  }
  let count = 0;
  const buf = Buffer.alloc(CHUNK + needle.length);
  try {
    for (const line of maps.split("\n")) {
      const m = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+)/);
      if (!m || !m[3].startsWith("rw")) continue;
      const end = BigInt(`0x${m[2]}`);
      let at = BigInt(`0x${m[1]}`);
      let carry = 0;
      while (at < end) {
        const want = Number(end - at < BigInt(CHUNK) ? end - at : BigInt(CHUNK));
        let got;
        try {
          got = readSync(fd, buf, carry, want, at);
        } catch {
          break;  // a guard page or a map that went away
        }
        if (got <= 0) break;
        const filled = carry + got;
        for (let i = buf.indexOf(needle, 0); i >= 0 && i + needle.length <= filled; i = buf.indexOf(needle, i + 1)) ++count;
        // The last bytes go round again, so a copy across two chunks is found once.
        carry = Math.min(needle.length - 1, filled);
        buf.copy(buf, 0, filled - carry, filled);
        at += BigInt(got);
      }
    }
  } finally {
    closeSync(fd);
  }
  return count;
}
