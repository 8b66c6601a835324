// Going online by itself: while this host is neither online nor on its way,
// the account allows it and no version block stands, a new attempt is made
// after a back-off that doubles on every attempt that fired.

import type { HostPresence } from "./hostPresence";

export const RETRY_FIRST_MS = 3000;
export const RETRY_MAX_MS = 12000;

export class AutoOnline {
  #next = RETRY_FIRST_MS;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #allowed: boolean;
  #stop: () => void;
  #disposed = false;

  constructor(
    private readonly presence: HostPresence,
    allowed: boolean,
  ) {
    this.#allowed = allowed;
    this.#stop = presence.subscribe(() => this.#check());
  }

  // The delay the next scheduled attempt waits.
  get nextDelay(): number {
    return this.#next;
  }

  get scheduled(): boolean {
    return this.#timer !== null;
  }

  allowedChanged(allowed: boolean): void {
    if (this.#disposed || allowed === this.#allowed) return;
    this.#allowed = allowed;
    if (allowed) void this.presence.goOnline();
    else this.presence.offline();
    this.#check();
  }

  #clear(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #check(): void {
    if (this.#disposed) return;
    const p = this.presence;
    if (p.online) {
      this.#next = RETRY_FIRST_MS;
      this.#clear();
      return;
    }
    if (p.connecting || !p.active || !this.#allowed || p.versionBlocked) {
      this.#clear();
      return;
    }
    if (this.#timer !== null) return;
    const delay = this.#next;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#next = Math.min(delay * 2, RETRY_MAX_MS);
      void p.goOnline();
    }, delay);
  }

  dispose(): void {
    this.#disposed = true;
    this.#clear();
    this.#stop();
  }
}
