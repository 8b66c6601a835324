// The time a connect attempt may take. While the host waits for a password
// the user is typing, the deadline does not fail the attempt: it only marks
// itself expired, and the submit gives it a fresh, shorter time.

export const CONNECT_TIMED_OUT = "connect-timed-out";

export class ConnectDeadline {
  expired = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #settled = false;
  #cancelled = false;
  #reject: ((e: Error) => void) | null = null;

  constructor(
    private readonly paused: () => boolean,
    private readonly ms: number,
    private readonly message = CONNECT_TIMED_OUT,
  ) {}

  get cancelled(): boolean {
    return this.#cancelled;
  }

  // Races the attempt against the deadline. A success that comes after the
  // deadline cancelled the attempt goes to `late`, so that its stream can be
  // stopped.
  wait<T>(attempt: Promise<T>, late: (value: T) => void): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.#reject = reject;
      this.#arm(this.ms);
      attempt.then(
        (value) => {
          if (this.#cancelled) {
            late(value);
            return;
          }
          this.#settle();
          resolve(value);
        },
        (e) => {
          if (this.#cancelled) return;
          this.#settle();
          reject(e);
        },
      );
    });
  }

  // Restarts an expired deadline with a new time.
  resume(ms: number): void {
    if (!this.expired || this.#settled || this.#cancelled) return;
    this.expired = false;
    this.#arm(ms);
  }

  cancel(): void {
    if (this.#settled || this.#cancelled) return;
    this.#cancelled = true;
    this.#clear();
    this.#reject?.(new Error(this.message));
  }

  #arm(ms: number): void {
    this.#clear();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      if (this.paused()) this.expired = true;
      else this.cancel();
    }, ms);
  }

  #settle(): void {
    this.#settled = true;
    this.#clear();
  }

  #clear(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
