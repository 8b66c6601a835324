import type { ClientInit } from "@sveltejs/kit";
import { attachServed } from "$lib/shell/served";

// Before the first component: in served mode the shell's internals and the
// window's role global.
export const init: ClientInit = async () => {
  await attachServed();
};
