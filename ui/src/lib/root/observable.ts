// A controller whose fields views watch: it keeps the store contract, so a
// component reads it as `$controller` and is told after every change.

export type Watcher<T> = (value: T) => void;

export class Observable {
  #watchers = new Set<Watcher<this>>();

  subscribe(run: Watcher<this>): () => void {
    this.#watchers.add(run);
    run(this);
    return () => {
      this.#watchers.delete(run);
    };
  }

  protected changed(): void {
    for (const run of [...this.#watchers]) run(this);
  }
}

// The words of a rejection: a text as it came, an error or an object by its
// message, anything else as text.
export function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}
