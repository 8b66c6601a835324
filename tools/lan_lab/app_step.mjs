// The application in the LAN lab's namespace A: `kestrune --serve-ui`
// signed in and online against its own stand-ins on this namespace's
// loopback. Prints "app online PORT ID" once online, then stays online until
// the file given as its argument appears (at most 60 s), and stops.
//
//   node app_step.mjs STOP-FILE
//
// Environment: the programs of tools/browser_tests/lib/online_app.mjs.

import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { startOnlineApp } = await import(join(here, "..", "browser_tests", "lib", "online_app.mjs"));

const stopFile = process.argv[2];
if (!stopFile) {
  console.error("usage: app_step.mjs STOP-FILE");
  process.exit(2);
}

let lab;
let failed = null;
try {
  lab = await startOnlineApp({ name: "lan-lab", config: { port_mapping: false, device_name: "Lab App" } });
  console.log(`app online ${lab.port} ${lab.id}`);
  await lab.run.until(() => existsSync(stopFile), 60_000, "the lab to finish with the application");
} catch (e) {
  failed = e;
}
const host = lab?.host;
if (lab) failed = await lab.finish(failed);
if (failed) {
  console.error(`lan lab FAILED: the application: ${failed.message}`);
  if (host) console.error(host.lines.slice(-40).join("\n"));
  process.exit(1);
}
