// Views for the layout tests: each records the inputs it was last given.

import Stub from "./Stub.svelte";

export type Seen = Record<string, Record<string, any>>;

export function stubView(name: string, seen: Seen, state?: () => unknown) {
  return (anchor: unknown, props: Record<string, unknown>) =>
    (Stub as any)(anchor, new Proxy(props, {
      get: (t, k) => (k === "stubName" ? name : k === "stubSeen" ? seen : k === "stubState" ? state : Reflect.get(t, k)),
      has: (t, k) => k === "stubName" || k === "stubSeen" || k === "stubState" || Reflect.has(t, k),
    }));
}
