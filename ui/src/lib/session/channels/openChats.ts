// The page's one chat window and the sessions it can show: each session's
// channels register while their play id is known.

import { get, writable, type Readable } from "svelte/store";

export type ChatSession = { channels: { markRead(): void }; name: string };
export type OpenChatsState = { openId: number; sessions: Map<number, ChatSession> };

const store = writable<OpenChatsState>({ openId: -1, sessions: new Map() });

export const openChats: Readable<OpenChatsState> & {
  register(id: number, session: ChatSession): void;
  remove(id: number, channels: ChatSession["channels"]): void;
  open(id: number): void;
  close(): void;
  isOpen(id: number): boolean;
} = {
  subscribe: store.subscribe,
  register(id, session) {
    store.update((s) => {
      const sessions = new Map(s.sessions);
      sessions.set(id, session);
      return { ...s, sessions };
    });
  },
  // Only the channels that registered the id take it away, and the window
  // showing that session closes with it.
  remove(id, channels) {
    store.update((s) => {
      if (s.sessions.get(id)?.channels !== channels) return s;
      const sessions = new Map(s.sessions);
      sessions.delete(id);
      return { openId: s.openId === id ? -1 : s.openId, sessions };
    });
  },
  open(id) {
    const session = get(store).sessions.get(id);
    if (!session) return;
    store.update((s) => ({ ...s, openId: id }));
    session.channels.markRead();
  },
  close() {
    store.update((s) => ({ ...s, openId: -1 }));
  },
  isOpen(id) {
    return id >= 0 && get(store).openId === id;
  },
};
