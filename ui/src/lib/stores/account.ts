// The page's account status: read once with `account_status`, then kept up
// to date by the "account" event. Every account view reads this store; there
// is one follower per page.

import { derived, get, writable, type Readable } from "svelte/store";
import { nativeApi } from "../native/commands";
import { events, type Unlisten } from "../native/events";

export type AccountUser = { id: string; email: string; name: string | null; password?: boolean };
export type AccountStatus = {
  signed_in: boolean;
  guest: boolean;
  server?: string;
  user?: AccountUser | null;
  [key: string]: unknown;
};

export type AccountView = "loading" | "account" | "guest" | "gate";

export const accountStatus = writable<AccountStatus | null>(null);

export function accountViewOf(status: AccountStatus | null): AccountView {
  if (status === null || status === undefined) return "loading";
  if (status.signed_in) return "account";
  if (status.guest) return "guest";
  return "gate";
}

export const accountView: Readable<AccountView> = derived(accountStatus, accountViewOf);

// Whether this device may be online as a host: while the status is not known
// yet, and when it says signed in or guest.
export function accountAllows(status: AccountStatus | null): boolean {
  const view = accountViewOf(status);
  return view !== "gate";
}

export function setAccountStatus(status: unknown): void {
  if (status !== null && typeof status === "object") accountStatus.set(status as AccountStatus);
}

// "account" events seen so far. A command's answer is the status when the
// command ended, but it can reach the page after an event sent later (a
// registration that finished meanwhile): once an event came after the
// command was sent, the events are newer and the answer is left out.
let eventsSeen = 0;

export function accountReplyMark(): number {
  return eventsSeen;
}

export function setAccountStatusReply(status: unknown, mark: number): void {
  if (eventsSeen === mark) setAccountStatus(status);
}

let reading: Promise<AccountStatus | null> | null = null;
let stopEvents: Promise<Unlisten> | null = null;

// The cached status, or the one `account_status` answers; a refusal leaves
// the status unknown. Starts following the "account" event on first use.
export function followAccount(): Promise<AccountStatus | null> {
  if (!stopEvents)
    stopEvents = events.account((s: unknown) => {
      eventsSeen += 1;
      setAccountStatus(s);
    });
  const cached = get(accountStatus);
  if (cached !== null) return Promise.resolve(cached);
  if (!reading) {
    reading = Promise.resolve()
      .then(() => nativeApi.accountStatus())
      .then(
        (s: unknown) => {
          if (get(accountStatus) === null) setAccountStatus(s);
          return get(accountStatus);
        },
        () => get(accountStatus),
      )
      .finally(() => {
        reading = null;
      });
  }
  return reading;
}

// For the page's unmount and for tests.
export function stopFollowingAccount(): void {
  const stop = stopEvents;
  stopEvents = null;
  void stop?.then((f) => f());
}
