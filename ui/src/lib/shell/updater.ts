// The one wrapper of the shell's updater plug-in and the process restart.
// Every other module reaches the updater through this file.

import { invoke, listen, restartApp } from "./ipc";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

export interface UpdateHandle {
  readonly version: string;
  readonly currentVersion: string;
  readonly notes: string;
  download(onEvent: (e: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  release(): void;
}

// The plug-in reports a download's progress as this page event, one per step.
export const DOWNLOAD_PROGRESS_EVENT = "updater-download-progress";

export function timedOut(ms: number): Error {
  return new Error("updater timed out after " + ms + "ms");
}

// Rejects with the time-out error when `p` takes longer than `ms`.
export function withTimeout<T>(p: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(timedOut(ms)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function handle(info: UpdateInfo): UpdateHandle {
  let released = false;
  const gone = () => Promise.reject(new Error("the update was released"));
  return {
    version: info.version,
    currentVersion: info.currentVersion,
    notes: info.body ?? "",
    async download(onEvent) {
      if (released) return gone();
      const stop = await listen(DOWNLOAD_PROGRESS_EVENT, (payload) => {
        const p = payload as { rid?: number } & DownloadEvent;
        if (p && p.rid === info.rid) onEvent(p);
      });
      try {
        await invoke("plugin:updater|download", { rid: info.rid });
      } finally {
        stop();
      }
    },
    async install() {
      if (released) return gone();
      await invoke("plugin:updater|install", { rid: info.rid });
    },
    release() {
      released = true;
    },
  };
}

// null when no newer version is offered.
export async function checkForUpdate(timeoutMs: number): Promise<UpdateHandle | null> {
  const info = await withTimeout(invoke<UpdateInfo | null>("plugin:updater|check", { timeout: timeoutMs }), timeoutMs);
  return info ? handle(info) : null;
}

export function restartProcess(): Promise<void> {
  return restartApp().then(() => undefined);
}
