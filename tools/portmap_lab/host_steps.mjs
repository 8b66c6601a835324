// One run of the application in the port mapping lab's host namespace: the
// relay and account stand-ins on this namespace's loopback, `kestrune
// --serve-ui` signed in and online, port mapping as the lab's router allows.
//
//   node host_steps.mjs pcp|upnp|off
//
// pcp, upnp: port_mapping_status names the method and the router's address
// within 5 s, the log says the router maps the node port, the lease file maps
// that port to this host; going offline (a sign-out) empties the lease file
// within 3 s and logs the deletion. off: KESTRUNE_PORTMAP=0, no mapping
// after 3 s online (run checks the router's log). Prints "host ... ok" lines;
// exit 1 with the reason otherwise.
//
// Environment: the programs of lib/online_app.mjs, PORTMAP_LAB_LEASES,
// PORTMAP_LAB_ROUTER_WAN, PORTMAP_LAB_HOST_ADDR.

import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { mustCall, startOnlineApp } = await import(join(here, "..", "browser_tests", "lib", "online_app.mjs"));

const mode = process.argv[2];
if (!["pcp", "upnp", "off"].includes(mode)) {
  console.error("usage: host_steps.mjs pcp|upnp|off");
  process.exit(2);
}
const need = (name) => {
  const v = process.env[name];
  if (!v) {
    console.error(`host steps: ${name} is not set`);
    process.exit(2);
  }
  return v;
};
const leases = need("PORTMAP_LAB_LEASES");
const routerWan = need("PORTMAP_LAB_ROUTER_WAN");
const hostAddr = need("PORTMAP_LAB_HOST_ADDR");
const say = (line) => console.log(`portmap lab: ${line}`);
const leaseLines = () => (existsSync(leases) ? readFileSync(leases, "utf8").split("\n").filter(Boolean) : []);

let lab;
let failed = null;
try {
  // Unset unless off: the page harness turns mapping off for every other test
  // (spawn leaves out a variable whose value is undefined).
  lab = await startOnlineApp({
    name: `portmap-${mode}`,
    config: { port_mapping: true },
    env: { KESTRUNE_PORTMAP: mode === "off" ? "0" : undefined },
  });
  const { page, host, run, port } = lab;

  if (mode === "off") {
    await new Promise((r) => setTimeout(r, 3000));
    const status = await mustCall(page, "port_mapping_status", {});
    if (status !== null) throw new Error(`port mapping is off, yet port_mapping_status answered ${JSON.stringify(status)}`);
    if (leaseLines().length) throw new Error(`port mapping is off, yet the lease file holds ${leaseLines().join(" | ")}`);
    say("host off quiet (no mapping after 3 s online)");
  } else {
    let status = null;
    await run.until(async () => {
      status = await mustCall(page, "port_mapping_status", {});
      return status !== null;
    }, 5000, "port_mapping_status to name a mapping");
    if (status.method !== mode) throw new Error(`the mapping's method is ${status.method}, not ${mode}`);
    if (!String(status.external).startsWith(`${routerWan}:`)) {
      throw new Error(`the mapping's external address ${status.external} is not on ${routerWan}`);
    }
    await host.waitLine(/port mapping: the router maps the node port/, 5000, "the log line of the mapping");
    const mine = (l) => l.includes(`:${hostAddr}:${port}:`);
    await run.until(() => leaseLines().some(mine), 3000, `the lease file to map ${hostAddr}:${port}`);
    say(`host ${mode} ok (${status.external})`);

    // Going offline (signing out takes the host offline): the mapping is deleted.
    const asked = Date.now();
    await mustCall(page, "account_logout", {});
    await run.until(() => !leaseLines().some(mine), 3000, "the lease file to lose the mapping");
    await host.waitLine(/port mapping: deleted/, 3000, "the log line of the deletion");
    say(`host offline delete ok (${Date.now() - asked} ms)`);
  }
} catch (e) {
  failed = e;
}
const host = lab?.host;
if (lab) failed = await lab.finish(failed);
if (failed) {
  console.error(`portmap lab FAILED: host ${mode}: ${failed.message}`);
  if (host) console.error(host.lines.slice(-40).join("\n"));
  process.exit(1);
}
