// The page's wrapper of the recording commands and events.

import { invokeCommand } from "../../native/commands";
import { listenEvent, type Unlisten } from "../../native/events";

export type RecordingState = {
  id: number;
  on: boolean;
  since_ms?: number | null;
  file?: string | null;
  files?: string[] | null;
  duration_ms?: number | null;
  error?: string | null;
};

export const recordingApi = {
  start: (id: number, peerName: string, peerId: string) =>
    invokeCommand<RecordingState | null>("record_start", { id, peerName, peerId }),
  stop: (id: number) => invokeCommand<RecordingState | null>("record_stop", { id }),
  status: (id: number) => invokeCommand<RecordingState | null>("record_status_cmd", { id }),
  hostRecordings: () => invokeCommand<unknown[]>("host_recordings"),
  reveal: (path: string) => invokeCommand("recording_reveal", { path }),
  onState: (handler: (s: RecordingState) => void): Promise<Unlisten> => listenEvent("rec-state", handler),
  // the payload is the array [id, on]
  onHostRecords: (handler: (p: { id: unknown; on: unknown }) => void): Promise<Unlisten> =>
    listenEvent("play-recording", (p: unknown) =>
      handler(Array.isArray(p) ? { id: p[0], on: p[1] } : ((p ?? {}) as { id: unknown; on: unknown })),
    ),
  onHostState: (handler: (p: unknown) => void): Promise<Unlisten> => listenEvent("host-recording", handler),
  onPeerRecording: (handler: (p: unknown) => void): Promise<Unlisten> => listenEvent("peer-recording", handler),
};
