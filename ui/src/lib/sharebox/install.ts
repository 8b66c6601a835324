// The page's one share box store and received-files list, in the service
// slots the root and the views read.

import { services } from "../root/services";
import { ReceivedFiles } from "./received";
import { ShareBoxStore } from "./store";

export const shareBoxes = new ShareBoxStore();
export const receivedFiles = new ReceivedFiles();

services.shareBoxes = shareBoxes;
services.receivedFiles = receivedFiles;
