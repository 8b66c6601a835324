// The stores of other parts of the page that the root calls. Each is null
// until the code that builds it sets it here; every use checks.

export type DeviceCategory = "pc" | "console";
export type ConnectMode = "remote" | "game";

// A device as the book keeps it (the fields the views read).
export type BookDevice = {
  id: string;
  name: string;
  cat?: DeviceCategory;
  saved?: boolean;
  lastConnected?: number | null;
  image?: string;
  avatar?: string;
};

// The list views read the book through the optional members; a view checks
// each before use.
export type DeviceBookService = {
  recordConnection(id: string, name?: string, cat?: DeviceCategory, mode?: ConnectMode): void;
  noteSeen(id: string, seen: { name?: string; avatar?: string }): void;
  find?(id: string): BookDevice | null | undefined;
  recent?(n?: number): BookDevice[];
  isSaved?(id: string): boolean;
  avatarOf?(id: string): string | null | undefined;
  save?(name: string, id: string, cat?: DeviceCategory, image?: string): void;
  clearRecent?(id: string): void;
  // Calls back on every change; answers the way to stop.
  subscribe?(run: () => void): () => void;
};

// The terminal-only start of a session: resolves once the terminal opened.
export type TerminalOnlyService = {
  start(target: { id: string; name: string }): Promise<unknown>;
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
  // A session coming back into the main window; a session window gone.
  listen?(onReattached: (payload: DetachPayload) => void, onClosed: (playId: number) => void): () => void;
};

export type RestartPhase = "leaving" | "offline" | "connecting" | "done" | "failed" | "canceled";
export type RestartWait = {
  target: { id: string; name: string };
  mode: ConnectMode;
  phase: RestartPhase;
  reason: "none" | "host" | "timeout" | "noRestart";
  error: string;
};

// What the restart waiter is given by the page: the session tabs' side of a wait.
export type RestartBinding = {
  isLive(id: string, mode: ConnectMode): boolean;
  endSessions(id: string, mode: ConnectMode): void;
  connect(target: { id: string; name: string }, mode: ConnectMode): Promise<boolean>;
};

export type RestartWaiterService = {
  waits: { subscribe(run: (waits: RestartWait[]) => void): () => void };
  bind(binding: RestartBinding | null): void;
  cancel(id: string): void;
  dismiss(id: string): void;
  // Asks the host of an outgoing session to restart and starts its wait.
  request?(playId: number, target: { id: string; name: string }, mode: ConnectMode): Promise<void>;
};

// The share boxes: `waiting` counts the peer's items not yet downloaded, of
// this host's box of an incoming session (host, sid) or of an outgoing
// session's box (not host, play id).
export type ShareBoxService = {
  subscribe(run: (store: unknown) => void): () => void;
  waiting(host: boolean, id: number): number;
  // follows the boxes' events from then on
  ensure?(): void;
};

export type IncomingRow = { sid: number; viewOnly: boolean };

// The incoming sessions as their store knows them, once it exists.
export type IncomingConnectionsService = Startable & {
  subscribe?(run: (store: { rows: IncomingRow[]; unreadTotal: number }) => void): () => void;
};

// The files received in this run and the files view's remembered peer key.
export type ReceivedFilesService = Startable & {
  onOpen?: (open: () => void) => void;
  subscribe?(run: (store: { files: { name: string; bytes: number; ok: boolean; peer: string; time: number }[]; selected: string | null }) => void): () => void;
  select?(key: string): void;
};

export type Services = {
  deviceBook: DeviceBookService | null;
  streamPrefs: StreamPrefsService | null;
  accountSync: Startable | null;
  incomingConnections: IncomingConnectionsService | null;
  receivedFiles: ReceivedFilesService | null;
  restartWaiter: RestartWaiterService | null;
  detach: DetachService | null;
  terminalOnly: TerminalOnlyService | null;
  shareBoxes: ShareBoxService | null;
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
