// Links opened from outside wait here for the main window: taken from the
// native side once at start and again on every `deep-link` event.

import { writable, type Readable, type Writable } from "svelte/store";
import { nativeApi } from "../native/commands";
import { checkDeepLink, type DeepLink } from "../native/deeplink";
import { events } from "../native/events";

export type DeepLinkInbox = {
  pending: Readable<DeepLink | null>;
  prefill: Writable<string>;
  take(): Promise<DeepLink | null>;
  clear(): void;
  start(): () => void;
};

export function createDeepLinkInbox(): DeepLinkInbox {
  const pending = writable<DeepLink | null>(null);
  const prefill = writable("");
  let stop: Promise<() => void> | null = null;

  // A link that fails the checks leaves what is pending alone.
  async function take(): Promise<DeepLink | null> {
    let link: DeepLink | null = null;
    try {
      link = checkDeepLink(await nativeApi.deepLinkTake());
    } catch {
      return null;
    }
    if (link) pending.set(link);
    return link;
  }

  return {
    pending: { subscribe: pending.subscribe },
    prefill,
    take,
    clear: () => pending.set(null),
    start() {
      if (!stop) {
        stop = events.deepLink(() => void take());
        void take();
      }
      const mine = stop;
      return () => {
        if (stop === mine) stop = null;
        void mine.then((f) => f(), () => {});
      };
    },
  };
}

// The main window's one inbox.
export const deepLinkInbox = createDeepLinkInbox();
