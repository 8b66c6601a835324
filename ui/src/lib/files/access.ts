// Whether the host lets this session at its files: its policy event wins
// over the answer to the question asked at start (false when that fails).

import { nativeApi } from "../native/commands";
import { events, subscriptionBag } from "../native/events";

export const LOADING_ACCESS = "Loading session access…";
export const VIEW_ONLY_FILES = "The host allows viewing only. File access is unavailable.";

export function followViewOnly(playId: number, apply: (viewOnly: boolean) => void): () => void {
  const bag = subscriptionBag();
  let heard = false;
  let stopped = false;
  bag.add(
    events.playPolicy((p: { id?: unknown; viewOnly?: unknown } | null) => {
      if (stopped || !p || Number(p.id) !== playId) return;
      heard = true;
      apply(p.viewOnly === true);
    }),
  );
  Promise.resolve(nativeApi.playViewOnly(playId)).then(
    (on: unknown) => {
      if (!stopped && !heard) apply(on === true);
    },
    () => {
      if (!stopped && !heard) apply(false);
    },
  );
  return () => {
    stopped = true;
    bag.dispose();
  };
}
