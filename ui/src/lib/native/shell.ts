// Whether this document runs inside the shell. Fixed once, when the module
// first loads: the served attach finishes in the client's `init`, before any
// module of the page's views is loaded.

import { insideShell } from "../shell/ipc";

export const isShell: boolean = insideShell();
