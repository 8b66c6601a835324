// The terminal-only start the home view and the devices page call, put in
// its service slot; native code opens the terminal window itself.

import { services } from "../root/services";
import { terminalSession } from "./api";

services.terminalOnly = {
  start: (target) => terminalSession.start(target.id, target.name, null),
};
