// The stores of other parts of the page that the root calls. Each is null
// until the code that builds it sets it here; every use checks.

export type DeviceCategory = "pc" | "console";
export type ConnectMode = "remote" | "game";

export type DeviceBookService = {
  recordConnection(id: string, name?: string, cat?: DeviceCategory, mode?: ConnectMode): void;
  noteSeen(id: string, seen: { name?: string; avatar?: string }): void;
};

export type StreamPrefsService = {
  subscribe(run: (prefs: { resolution: string; fps: number; bitrate: number }) => void): () => void;
};

export type Startable = { start(): void | (() => void) };

// What a session window is handed: the tab's record, the view's state and this device's id.
export type DetachPayload = { session: Record<string, unknown>; view: unknown; selfId: string };

export type DetachService = {
  detach(payload: DetachPayload): Promise<unknown>;
  focus(playId: number): void;
};

export type Services = {
  deviceBook: DeviceBookService | null;
  streamPrefs: StreamPrefsService | null;
  accountSync: Startable | null;
  incomingConnections: Startable | null;
  receivedFiles: (Startable & { onOpen?: (open: () => void) => void }) | null;
  restartWaiter: unknown;
  detach: DetachService | null;
  terminalOnly: unknown;
  shareBoxes: unknown;
};

export const services: Services = {
  deviceBook: null,
  streamPrefs: null,
  accountSync: null,
  incomingConnections: null,
  receivedFiles: null,
  restartWaiter: null,
  detach: null,
  terminalOnly: null,
  shareBoxes: null,
};
