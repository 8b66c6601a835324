// Native events: `listenEvent` by name, one subscribing function per event,
// and the bag a view ends its subscriptions with.

import { listen } from "../shell/ipc";
import { isShell } from "./shell";

export type Unlisten = () => void;
type Handler<T> = (payload: T) => void;

const inert: Unlisten = () => {};

// The handler gets the event's payload, never the envelope. Outside the shell
// nothing is subscribed and the ending function does nothing.
export function listenEvent<T = unknown>(name: string, handler: Handler<T>): Promise<Unlisten> {
  if (!isShell) return Promise.resolve(inert);
  return listen(name, (payload) => handler(payload as T));
}

// Payloads are as their emitters write them; views read what they need.
type Payload = any;

const plain = (name: string) => (handler: Handler<Payload>) => listenEvent(name, handler);

const signal = (name: string) => (handler: () => void) => listenEvent(name, () => handler());

// Events written as JSON arrays reach the handler as objects of named fields.
// A payload that is not an array is handed on as it came.
function fields<K extends string>(name: string, keys: readonly K[]) {
  return (handler: (payload: Record<K, Payload>) => void) =>
    listenEvent(name, (payload: unknown) => {
      if (!Array.isArray(payload)) {
        handler(payload as Record<K, Payload>);
        return;
      }
      const out = {} as Record<K, Payload>;
      keys.forEach((key, i) => {
        out[key] = payload[i];
      });
      handler(out);
    });
}

export const events = {
  localCaps: plain("local-caps"),
  nodePort: plain("node-port"),
  nodeId: plain("node-id"),
  nodeOffline: plain("node-offline"),
  sessionPassword: plain("session-password"),
  controllerConnected: plain("controller-connected"),

  session: plain("session"),
  authPrompt: plain("auth-prompt"),
  connPhase: plain("conn-phase"),
  playReady: plain("play-ready"),
  playEnded: plain("play-ended"),
  playRtt: plain("play-rtt"),
  playVstats: plain("play-vstats"),
  hostStats: plain("host-stats"),
  playCursorShape: plain("play-cursor-shape"),
  playCursorHidden: plain("play-cursor-hidden"),
  macVideo: plain("mac-video"),

  chatMsg: plain("chat-msg"),
  hostChat: plain("host-chat"),
  clipboard: plain("clipboard"),
  dataClip: plain("data-clip"),
  fileRecv: plain("file-recv"),
  fileBegin: plain("file-begin"),
  fileProgress: plain("file-progress"),
  fsEntries: plain("fs-entries"),
  fsAccess: plain("fs-access"),
  terminalAccess: plain("terminal-access"),
  peerAvatar: plain("peer-avatar"),
  reverseRequest: plain("reverse-request"),
  shareBox: plain("share-box"),

  clipOffer: plain("clip-offer"),
  clipProgress: plain("clip-progress"),
  clipDone: plain("clip-done"),
  dragOutStarted: plain("drag-out-started"),
  dragOutEnded: plain("drag-out-ended"),
  annotSessions: plain("annot-sessions"),
  annotInk: plain("annot-ink"),
  agentBadge: plain("agent-badge"),
  openScreen: plain("open-screen"),

  account: plain("account"),
  accountAlert: plain("account-alert"),
  accountDataChanged: plain("account-data-changed"),
  deviceName: plain("device-name"),
  kvmProgress: plain("kvm-progress"),

  sessionLinks: signal("session-links"),
  deepLink: signal("deep-link"),
  windowLeftFullscreen: signal("window-left-fullscreen"),
  nodeVersionError: signal("node-version-error"),
  nodeRestart: signal("node-restart"),
  kbdImmersiveToggle: signal("kbd-immersive-toggle"),
  kbdLeave: signal("kbd-leave"),
  kbdEngaged: signal("kbd-engaged"),
  kbdReleased: signal("kbd-released"),
  fullscreenToggle: signal("fullscreen-toggle"),
  showConnections: signal("show-connections"),

  peerName: fields("peer-name", ["peer", "name"]),
  peerId: fields("peer-id", ["peer", "id"]),
  playDecoder: fields("play-decoder", ["id", "name", "hw"]),
  playDims: fields("play-dims", ["id", "w", "h"]),
  playCursorPos: fields("play-cursor-pos", ["id", "x", "y"]),
  playMicWanted: fields("play-mic-wanted", ["id", "wanted"]),
  playCameraWanted: fields("play-camera-wanted", ["id", "wanted"]),
  playPrivacy: fields("play-privacy", ["id", "on"]),
  playRestart: fields("play-restart", ["id", "error", "delaySec"]),
  playPolicy: fields("play-policy", ["id", "viewOnly"]),
};

export type SubscriptionBag = {
  add(...subscriptions: Promise<Unlisten>[]): void;
  dispose(): void;
};

function end(stop: unknown): void {
  if (typeof stop !== "function") return;
  try {
    stop();
  } catch (e) {
    console.warn("[events] unsubscribe failed:", e);
  }
}

// One per view: subscriptions still being set up when the view goes away
// are ended as soon as they settle.
export function subscriptionBag(): SubscriptionBag {
  const kept: Unlisten[] = [];
  let disposed = false;
  return {
    add(...subscriptions) {
      for (const sub of subscriptions) {
        Promise.resolve(sub).then(
          (stop) => {
            if (disposed) end(stop);
            else kept.push(stop);
          },
          (e) => console.warn("[events] subscription failed:", e),
        );
      }
    },
    dispose() {
      disposed = true;
      for (const stop of kept.splice(0)) end(stop);
    },
  };
}
