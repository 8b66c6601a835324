// The application in one of the LAN lab's namespaces: `kestrune --serve-ui`
// named NAME, signed in and online against its own stand-ins on this
// namespace's loopback. Prints "app online PORT ID" once online and then,
// once a second, "app lan " and what its `lan_devices` answers, until
// STOP-FILE appears (at most 60 s); then it stops.
//
//   node app_step.mjs STOP-FILE NAME
//
// Environment: the programs of tools/browser_tests/lib/online_app.mjs.

import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { mustCall, startOnlineApp } = await import(join(here, "..", "browser_tests", "lib", "online_app.mjs"));

const [stopFile, name] = process.argv.slice(2);
if (!stopFile || !name) {
  console.error("usage: app_step.mjs STOP-FILE NAME");
  process.exit(2);
}

let lab;
let failed = null;
try {
  lab = await startOnlineApp({ name: "lan-lab", config: { port_mapping: false, device_name: name } });
  console.log(`app online ${lab.port} ${lab.id}`);
  const end = Date.now() + 60_000;
  while (!existsSync(stopFile)) {
    if (Date.now() > end) throw new Error("the lab did not finish with the application within 60 s");
    console.log(`app lan ${JSON.stringify(await mustCall(lab.page, "lan_devices", {}))}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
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
