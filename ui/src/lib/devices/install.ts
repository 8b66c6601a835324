// The page's one device book, stream preferences and account sync, put in
// the service slots the root and the views read. The main window's start
// starts the sync; other windows only read and write the book.

import { services } from "../root/services";
import { forgetUnsaved, storageKey } from "../stores/storage";
import { AccountSync, nativeSyncDeps } from "./accountSync";
import { DeviceBook, PEERS_STORAGE_NAME } from "./book";
import { StreamPrefs } from "./streamPrefs";

export const deviceBook = new DeviceBook();
export const streamPrefs = new StreamPrefs();
export const accountSync = new AccountSync(nativeSyncDeps(deviceBook));

services.deviceBook = deviceBook;
services.streamPrefs = streamPrefs;
services.accountSync = accountSync;

if (typeof window !== "undefined") {
  // Another window of this page changed the book: read its text.
  window.addEventListener("storage", (e) => {
    if (e.key !== storageKey(PEERS_STORAGE_NAME)) return;
    forgetUnsaved(PEERS_STORAGE_NAME);
    deviceBook.reload();
  });
}
