// Everything an outgoing session carries besides picture and input. So far:
// the host's view-only policy, taken from `play-policy` for this session or
// else from the answer of `play_view_only`.

import { get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../../native/commands";
import { events, subscriptionBag } from "../../native/events";

export type ChannelsState = {
  hostViewOnly: boolean;
  // filled by the microphone, camera and chat channels
  micWanted?: boolean;
  cameraWanted?: boolean;
  unread?: number;
};

// The hidden bar's show button is lit while the host waits for the user.
export function wantsAttention(s: ChannelsState): boolean {
  return s.micWanted === true || s.cameraWanted === true || (s.unread ?? 0) > 0;
}

export type ChannelsContext = {
  playId: () => number;
};

export class SessionChannels {
  private readonly ctx: ChannelsContext;
  private readonly store = writable<ChannelsState>({ hostViewOnly: false });
  readonly state: Readable<ChannelsState> = { subscribe: this.store.subscribe };
  private readonly bag = subscriptionBag();
  private disposed = false;
  // Set once the host's own word arrived: an older answer never overrides it.
  private policyHeard = false;
  private asked = -1;

  constructor(ctx: ChannelsContext) {
    this.ctx = ctx;
  }

  get current(): ChannelsState {
    return get(this.store);
  }

  start(): void {
    if (this.disposed) return;
    this.bag.add(events.playPolicy((p) => this.onPolicy(p)));
    this.askViewOnly();
  }

  // Asks once per play id; call again when the id becomes known.
  askViewOnly(): void {
    const id = this.ctx.playId();
    if (this.disposed || id < 0 || id === this.asked) return;
    this.asked = id;
    this.policyHeard = false;
    nativeApi.playViewOnly(id).then(
      (on: unknown) => {
        if (this.disposed || this.policyHeard || this.ctx.playId() !== id) return;
        if (typeof on === "boolean") this.store.update((s) => ({ ...s, hostViewOnly: on }));
      },
      () => {},
    );
  }

  onPolicy(p: { id?: unknown; viewOnly?: unknown } | null | undefined): void {
    const id = this.ctx.playId();
    if (this.disposed || !p || id < 0 || Number(p.id) !== id) return;
    this.policyHeard = true;
    this.store.update((s) => ({ ...s, hostViewOnly: p.viewOnly === true }));
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.bag.dispose();
  }
}
