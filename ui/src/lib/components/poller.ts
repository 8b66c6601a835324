// Calls fetch now, every interval and when the page becomes visible again;
// never while hidden, never two calls at once.

export function poller<T>(fetch: () => Promise<T>, apply: (value: T) => void, intervalMs: number): () => void {
  let running = true;
  let busy = false;

  const tick = async () => {
    if (!running || busy || document.visibilityState === "hidden") return;
    busy = true;
    try {
      const value = await fetch();
      if (running) apply(value);
    } catch {
      // the next tick asks again
    } finally {
      busy = false;
    }
  };

  const onVisibility = () => {
    if (document.visibilityState !== "hidden") void tick();
  };

  void tick();
  const timer = setInterval(() => void tick(), intervalMs);
  document.addEventListener("visibilitychange", onVisibility);

  return () => {
    running = false;
    clearInterval(timer);
    document.removeEventListener("visibilitychange", onVisibility);
  };
}
