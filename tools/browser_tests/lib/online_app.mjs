// One served kestrune of a lab, signed in and online: the relay and account
// stand-ins on this network namespace's loopback, the program in served mode
// with a home of its own, and its main page in Chromium to drive it.
//
//   const lab = await startOnlineApp({ name: "portmap-pcp", config: { port_mapping: true }, env: {} });
//   ... lab.page, lab.host (its lines), lab.port, lab.id ...
//   const failed = await lab.finish(error);   // stops everything; the error, or one for processes left
//
// Environment: KESTRUNE_PROGRAM, KESTRUNE_RENDER, KESTRUNE_RELAY_STANDIN,
// KESTRUNE_ACCOUNT_STANDIN.

import { invoke, launchBrowser, openPage } from "./harness.mjs";
import { createRun } from "./pair.mjs";

const EMAIL = "lab@example.test";
const PASSWORD = "lab-password-1";

export function labPrograms() {
  const names = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN"];
  const missing = names.filter((n) => !process.env[n]);
  if (missing.length) throw new Error(`${missing.join(", ")} not set`);
  return Object.fromEntries(names.map((n) => [n, process.env[n]]));
}

export async function mustCall(page, cmd, args) {
  const r = await invoke(page, cmd, args);
  if (!r.ok) throw new Error(`${cmd} failed: ${JSON.stringify(r.value)}`);
  return r.value;
}

export async function startOnlineApp({ name, config = {}, env = {} }) {
  const run = createRun({ name, programs: labPrograms(), gaveUp: name });
  let browser;
  const finish = async (failed = null) => {
    await browser?.close().catch(() => {});
    const left = await run.finish();
    if (!failed && left.length) return new Error(`processes left behind: ${left.join("; ")}`);
    return failed;
  };
  try {
    const relay = await run.startRelay();
    const account = await run.startAccount(relay.port, EMAIL, PASSWORD);
    const home = run.homeFor("host", { relay: `127.0.0.1:${relay.port}`, ...config });
    const host = await run.startKestrune("host", {
      home,
      env: { KESTRUNE_ACCOUNT_SERVER: account.base, KESTRUNE_ACCOUNT_CA_FILE: account.ca, ...env },
    });
    browser = await launchBrowser();
    const page = await openPage(await browser.newContext(), host.app, "main", "session=0");
    await mustCall(page, "account_login", { server: "", email: EMAIL, password: PASSWORD });
    const id = String(await mustCall(page, "go_online", {})).replace(/\s+/g, "");
    const port = Number(await mustCall(page, "node_port", {}));
    if (!(port > 0)) throw new Error(`node_port answered ${port}`);
    return { run, host, page, id, port, finish };
  } catch (e) {
    throw await finish(e);
  }
}
