// The file browser's rules: relative folder paths, the local name a fetched
// file gets, its size wording, and the tracker that keeps transfers few and
// gives up on the ones that never start or never end.

export const MAX_RUNNING = 6;
export const START_TIMEOUT_MS = 30_000;
export const FINISH_TIMEOUT_MS = 120_000;

// The empty path is the root; the separator is a slash.
export const childPath = (parent: string, name: string): string => (parent === "" ? name : `${parent}/${name}`);
export const parentPath = (path: string): string => path.split("/").slice(0, -1).join("/");

// One crumb per folder, each with the path it opens.
export function crumbs(path: string): { name: string; path: string }[] {
  if (path === "") return [];
  const parts = path.split("/");
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join("/") }));
}

// What a name becomes when nothing is left of it.
export const EMPTY_NAME = "dosya";
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/g;
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;

// The name a file is saved under on this machine.
export function safeFileName(name: string, windows: boolean): string {
  const parts = String(name ?? "").split(/[\\/]/);
  let out = parts[parts.length - 1].trim().replace(CONTROL, "");
  if (windows) out = out.replace(/:/g, "");
  if (out === "" || out === "." || out === "..") return EMPTY_NAME;
  if (!windows) return out;
  const cut = out.replace(/[. ]+$/, "");
  if (cut === "") return EMPTY_NAME;
  const first = cut.split(".")[0].toUpperCase();
  return RESERVED.test(first) || cut !== out ? `_${cut}` : cut;
}

const BROWSER_UNITS = ["KB", "MB", "GB"];

// 1,024-byte units up to GB, one decimal from KB up.
export function browserSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < BROWSER_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${BROWSER_UNITS[u]}`;
}

type Expectation = {
  name: string;
  transferId: string | null;
  timer: ReturnType<typeof setTimeout> | null;
  onTimeout: () => void;
  settle: (ok: boolean) => void;
};

export type Expected = { done: Promise<boolean>; cancel: () => void };

// At most `limit` tasks run at once; the rest wait in arrival order.
export class TransferTracker {
  private running = 0;
  private readonly queue: (() => void)[] = [];
  private readonly expected = new Set<Expectation>();
  private disposed = false;

  constructor(
    private readonly limit = MAX_RUNNING,
    private readonly startMs = START_TIMEOUT_MS,
    private readonly finishMs = FINISH_TIMEOUT_MS,
  ) {}

  get active(): number {
    return this.running;
  }

  get waiting(): number {
    return this.queue.length;
  }

  enqueue(task: () => Promise<unknown>): Promise<void> {
    return new Promise<void>((resolve) => {
      const run = () => {
        if (this.disposed) return resolve();
        this.running++;
        Promise.resolve()
          .then(task)
          .catch(() => {})
          .finally(() => {
            this.running--;
            resolve();
            this.next();
          });
      };
      if (this.running < this.limit) run();
      else this.queue.push(run);
    });
  }

  private next(): void {
    while (!this.disposed && this.running < this.limit && this.queue.length > 0) this.queue.shift()!();
  }

  private arm(e: Expectation, ms: number): void {
    if (e.timer !== null) clearTimeout(e.timer);
    e.timer = setTimeout(() => {
      e.timer = null;
      if (!this.expected.has(e)) return;
      this.expected.delete(e);
      e.onTimeout();
      e.settle(false);
    }, ms);
  }

  private drop(e: Expectation, ok: boolean): void {
    if (!this.expected.has(e)) return;
    this.expected.delete(e);
    if (e.timer !== null) clearTimeout(e.timer);
    e.timer = null;
    e.settle(ok);
  }

  // A file asked for by its local name: it must start, then end, in time.
  expect(name: string, onTimeout: () => void): Expected {
    let settle!: (ok: boolean) => void;
    const done = new Promise<boolean>((r) => (settle = r));
    const e: Expectation = { name, transferId: null, timer: null, onTimeout, settle };
    if (this.disposed) {
      settle(false);
      return { done, cancel: () => {} };
    }
    this.expected.add(e);
    this.arm(e, this.startMs);
    return { done, cancel: () => this.drop(e, false) };
  }

  // Answers whether the transfer was one this tracker waited for.
  begin(name: string, transferId: unknown): boolean {
    const id = String(transferId);
    for (const e of this.expected) {
      if (e.transferId === null && e.name === name) {
        e.transferId = id;
        this.arm(e, this.finishMs);
        return true;
      }
    }
    return false;
  }

  complete(transferId: unknown, ok = true): boolean {
    const id = String(transferId);
    for (const e of this.expected) {
      if (e.transferId === id) {
        this.drop(e, ok);
        return true;
      }
    }
    return false;
  }

  dispose(): void {
    this.disposed = true;
    // waiting tasks never run; their callers hear the end
    for (const run of this.queue.splice(0)) run();
    for (const e of [...this.expected]) this.drop(e, false);
  }
}
