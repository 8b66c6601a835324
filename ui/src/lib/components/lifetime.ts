// Asynchronous answers apply only while their view lives and only when they
// are still the latest of their kind.

export interface LifetimeGuard {
  readonly alive: boolean;
  latest(key: string): () => boolean;
  cancel(key: string): void;
  after(key: string, ms: number, action: () => void): void;
  clear(key: string): void;
  dispose(): void;
}

export function lifetimeGuard(): LifetimeGuard {
  let alive = true;
  let issued = 0;
  const tokens = new Map<string, number>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();

  const clear = (key: string) => {
    const t = timers.get(key);
    if (t !== undefined) clearTimeout(t);
    timers.delete(key);
  };

  return {
    get alive() {
      return alive;
    },
    latest(key) {
      const mine = ++issued;
      tokens.set(key, mine);
      return () => alive && tokens.get(key) === mine;
    },
    cancel(key) {
      tokens.delete(key);
      clear(key);
    },
    after(key, ms, action) {
      clear(key);
      if (!alive) return;
      timers.set(
        key,
        setTimeout(() => {
          timers.delete(key);
          if (alive) action();
        }, ms),
      );
    },
    clear,
    dispose() {
      alive = false;
      for (const key of [...timers.keys()]) clear(key);
      tokens.clear();
    },
  };
}
