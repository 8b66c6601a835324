// The page's one store of incoming sessions, in the service slot the root
// starts and the views read.

import { services } from "../root/services";
import { IncomingConnections } from "./incoming";

export const incoming = new IncomingConnections();

services.incomingConnections = incoming;
