// How many page dialogs are open; native video hides while any is.

import { writable, type Readable } from "svelte/store";

const count = writable(0);

export const openOverlays: Readable<number> & { open(): () => void } = {
  subscribe: count.subscribe,
  open() {
    count.update((n) => n + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      count.update((n) => Math.max(0, n - 1));
    };
  },
};
