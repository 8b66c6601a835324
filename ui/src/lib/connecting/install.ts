// The page's one restart waiter, on the real clock and commands, put in the
// service slot the chrome and the session menu read.

import { nativeApi } from "../native/commands";
import { events } from "../native/events";
import { services } from "../root/services";
import { RestartWaiter } from "./restart";

export const restartWaiter = new RestartWaiter({
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  hostRestart: (id) => nativeApi.hostRestart(id),
  accountPresence: (ids) => nativeApi.accountPresence(ids),
  follow: (onAnswer) => events.playRestart(onAnswer),
});

services.restartWaiter = restartWaiter;
