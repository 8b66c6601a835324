// The main window's detach operation: a session tab moves into a window of
// its own (a pop-up in the browser preview) and comes back.
import { services } from "../root/services";
import { detachOps } from "./detach";

services.detach = {
  detach: (payload) => detachOps().detach(payload),
  focus: (playId) => detachOps().focus(playId),
  listen: (onReattached, onClosed) => detachOps().listen(onReattached, onClosed),
};
