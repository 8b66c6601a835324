// Handing a session view's state to another window, so that the session goes
// on there as it was: no reconnect, the same stream settings, the microphone
// and camera still running, the chat still there. A change still under way
// would be lost on the way, so the hand-over waits for the user instead.

import { translate } from "../texts";
import type { ChannelsSnapshot } from "./channels/channels";

// The stream settings part, once the view has one.
export type HandOverControls = {
  readonly pending: number;
  snapshot(): unknown;
  restore(snapshot: unknown): void;
};

export type ViewState = {
  controls: unknown;
  sidechannels: ChannelsSnapshot;
  fit: string;
  hostAudioSilent: boolean;
};

export type HandOverParts = {
  controls: () => HandOverControls | null;
  channels: {
    readonly current: { cameraStarting: boolean; privacyPending: boolean; chatSending: boolean };
    settleMedia(): Promise<void>;
    snapshot(): ChannelsSnapshot;
  };
  stopControl: () => Promise<void>;
  stopCapture: () => void;
  setPreserve: () => void;
  fit: () => string;
  hostAudioSilent: () => boolean;
};

function busy(parts: HandOverParts): boolean {
  const c = parts.channels.current;
  return (parts.controls()?.pending ?? 0) > 0 || c.cameraStarting || c.privacyPending || c.chatSending;
}

// Fails with the worded wait while a change is under way; nothing is stopped then.
export async function transferViewState(parts: HandOverParts): Promise<ViewState> {
  if (busy(parts)) throw new Error(translate("tab.waitChanges"));
  await parts.channels.settleMedia();
  await parts.stopControl();
  parts.stopCapture();
  if (busy(parts)) throw new Error(translate("tab.waitChanges"));
  parts.setPreserve();
  return {
    controls: parts.controls()?.snapshot() ?? null,
    sidechannels: parts.channels.snapshot(),
    fit: parts.fit(),
    hostAudioSilent: parts.hostAudioSilent(),
  };
}
