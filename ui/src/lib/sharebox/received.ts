// The files that arrived in this run (newest first) and the opener of the
// files page, bound by the page root.

import { events, subscriptionBag } from "../native/events";
import { boxKey } from "./store";

export const RECEIVED_KEEP = 20;

export type Received = { name: string; bytes: number; ok: boolean; peer: string; time: number };
export type ReceivedState = { files: Received[]; selected: string | null };

export class ReceivedFiles {
  private state: ReceivedState = { files: [], selected: null };
  private readonly watchers = new Set<(s: ReceivedState) => void>();
  private readonly bag = subscriptionBag();
  private opener: (() => void) | null = null;
  private ensured = false;

  get current(): ReceivedState {
    return this.state;
  }

  subscribe(run: (s: ReceivedState) => void): () => void {
    this.watchers.add(run);
    run(this.state);
    return () => this.watchers.delete(run);
  }

  private set(next: ReceivedState): void {
    this.state = next;
    for (const run of [...this.watchers]) run(next);
  }

  ensure(): void {
    if (this.ensured) return;
    this.ensured = true;
    this.bag.add(
      events.fileRecv((p: Record<string, unknown> | null | undefined) => {
        if (!p) return;
        const file: Received = {
          name: String(p.name ?? ""),
          bytes: Number(p.bytes) || 0,
          ok: p.ok === true,
          peer: String(p.peer ?? ""),
          time: Date.now(),
        };
        this.set({ ...this.state, files: [file, ...this.state.files].slice(0, RECEIVED_KEEP) });
      }),
    );
  }

  start(): void {
    this.ensure();
  }

  onOpen(open: () => void): void {
    this.opener = open;
  }

  select(key: string): void {
    this.set({ ...this.state, selected: key });
  }

  // Shows the files page, on the given box when there is one.
  open(key?: string): void {
    if (key) this.select(key);
    this.opener?.();
  }

  openBox(host: boolean, id: number): void {
    this.open(boxKey(host, id));
  }
}
