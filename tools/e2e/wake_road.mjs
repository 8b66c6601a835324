// Waking a sleeping device of the account, with two served instances and the
// account stand-in inside the network namespace that run_wake_road.sh made.
// Each step prints "wake-road: ok <step>" once it holds:
//
//   wake      A's `account_wake_device` for the sleeping device answers
//             {"helpers": 1, "sent": n}; B, told by the stand-in's wake frame,
//             logs "wake: sent the magic packet for the server" with its own
//             count m; exactly n + m magic packets reach the far end of the veth
//   no-macs   for a device that reported no network card the answer is
//             {"helpers": 1, "sent": 0} and nothing reaches the veth
//
// The sleeping devices are registered through the stand-in's own interface
// with wake records of the test's choosing (a served instance would register
// this machine's real network cards). A and B are the caller and the helper.
//
//   bash run_wake_road.sh      (CTest e2e_wake; never run this file directly)
//
// Exit status: 0 done, 1 failed, 77 skipped.

import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { request } from "node:https";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

if (process.env.KESTRUNE_WAKE_NAMESPACE !== "inside") {
  // Outside its namespace the road's broadcasts would reach the machine's network.
  console.log("wake-road: failed: run through run_wake_road.sh, which makes the namespace");
  process.exit(1);
}

const { builtPrograms, needRoadTools, pageCalls, runRoad } = await import(join(here, "common.mjs"));
needRoadTools({ ffmpeg: false });
const programs = builtPrograms();

const { launchBrowser, openPage } = await import(join(here, "..", "browser_tests", "lib", "harness.mjs"));
const { createRun } = await import(join(here, "..", "browser_tests", "lib", "pair.mjs"));

const run = createRun({ name: "wake-road", programs, logLevel: "info" });
const { until, homeFor, startKestrune } = run;
const EMAIL = "wake-road@kestrune.test";
const ACCOUNT_PASSWORD = randomBytes(12).toString("hex");
const SLEEPER_MAC = "02:00:00:77:00:01";

function expect(ok, what, detail = "") {
  if (!ok) throw new Error(`wake-road: failed: ${what}${detail ? `\n${detail}` : ""}`);
}
const { call, mustCall } = pageCalls("wake-road");
const ok = (step) => console.log(`wake-road: ok ${step}`);

// One JSON request to the stand-in, trusting only its own CA.
function standin(account, method, path, body, token) {
  const url = new URL(path, account.base);
  const data = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = request(url, {
      method,
      ca: readFileSync(account.ca),
      headers: {
        ...(data ? { "content-type": "application/json", "content-length": Buffer.byteLength(data) } : {}),
        ...(token ? { authorization: `Bearer ${token}` } : {}),
      },
      timeout: 20_000,
    }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on("timeout", () => req.destroy(new Error(`the stand-in did not answer ${method} ${path}`)));
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// A device that signs in, registers with `wake` and never opens a link: it sleeps.
async function registerSleeper(account, name, wake) {
  const login = await standin(account, "POST", "/v1/auth/login", { email: EMAIL, password: ACCOUNT_PASSWORD });
  expect(login.status === 200 && login.body?.token, "the sleeper's sign-in", JSON.stringify(login));
  const put = await standin(account, "PUT", "/v1/devices/current", {
    name, platform: "linux", public_key: randomBytes(32).toString("hex"), wake,
  }, login.body.token);
  expect(put.status === 200 && put.body?.device?.id, `the registration of ${name}`, JSON.stringify(put));
  return put.body.device.id;
}

// The magic packets seen on wk1, each as "destination:port mac".
async function watchVeth() {
  const proc = run.start("capture", "python3", [join(here, "wake_capture.py"), "wk1"]);
  await proc.waitLine(/^ready$/, 20_000, "the packet watch on wk1");
  return { seen: () => proc.lines.filter((l) => l.startsWith("magic ")).map((l) => l.slice("magic ".length)) };
}

async function instance(account, relayText, context, homeName) {
  const accountEnv = { KESTRUNE_ACCOUNT_SERVER: account.base, KESTRUNE_ACCOUNT_CA_FILE: account.ca };
  const home = homeFor(homeName, { relay: relayText, port_mapping: false });
  const proc = await startKestrune(homeName, { home, env: accountEnv });
  const page = await openPage(context, proc.app, "main", "session=0");
  await mustCall(page, "account_login", { server: "", email: EMAIL, password: ACCOUNT_PASSWORD }, `${homeName}'s sign-in`);
  await mustCall(page, "go_online", {}, `${homeName} going online`);
  return { proc, page };
}

async function wakeRoad() {
  const relay = await run.startRelay();
  const account = await run.startAccount(relay.port, EMAIL, ACCOUNT_PASSWORD);
  const relayText = `127.0.0.1:${relay.port}`;
  const veth = await watchVeth();
  const browser = await launchBrowser();
  const context = await browser.newContext();
  try {
    const sleeper = await registerSleeper(account, "wake-road sleeper",
      { macs: [SLEEPER_MAC], broadcasts: ["192.168.77.255"] });
    const cardless = await registerSleeper(account, "wake-road cardless", { macs: [], broadcasts: [] });
    const a = await instance(account, relayText, context, "host");
    const b = await instance(account, relayText, context, "viewer");
    // Both links are up once the account lists both devices online.
    await until(async () => {
      const r = await call(a.page, "account_devices", {}, "the account's devices");
      const online = (r.ok && Array.isArray(r.value) ? r.value : []).filter((d) => d.online);
      return online.length === 2;
    }, 30_000, "both instances online in the account's device list");

    // wake
    const answer = await mustCall(a.page, "account_wake_device", { id: sleeper }, "the wake");
    expect(answer?.helpers === 1 && Number.isInteger(answer?.sent) && answer.sent > 0,
      "the wake answers one helper and the packets this machine sent", JSON.stringify(answer));
    const told = await b.proc.waitLine(/wake: sent the magic packet for the server/, 20_000, "the helper's wake record");
    const helperSent = Number(told.match(/datagrams\W+(\d+)/)?.[1]);
    expect(helperSent > 0, "the helper's record counts its datagrams", told);
    expect(!a.proc.lines.some((l) => l.includes("wake: sent the magic packet for the server")),
      "the caller is not told to send again", a.proc.lines.filter((l) => l.includes("wake")).join("\n"));
    const expected = answer.sent + helperSent;
    await until(() => veth.seen().length >= expected, 10_000, `${expected} magic packets on wk1`);
    await new Promise((r) => setTimeout(r, 500));
    const seen = veth.seen();
    expect(seen.length === expected, `exactly ${expected} magic packets reach wk1`, seen.join("\n"));
    expect(seen.every((s) => s.endsWith(` ${SLEEPER_MAC}`)), "every packet wakes the sleeper's card", seen.join("\n"));
    for (const port of [9, 7]) {
      for (const to of ["255.255.255.255", "192.168.77.255"]) {
        expect(seen.some((s) => s.startsWith(`${to}:${port} `)), `a packet to ${to}:${port}`, seen.join("\n"));
      }
    }
    ok(`wake (the caller sent ${answer.sent}, the helper ${helperSent}, ${seen.length} seen on the veth)`);

    // no-macs
    const none = await mustCall(a.page, "account_wake_device", { id: cardless }, "the wake of a device without a card");
    expect(none?.helpers === 1 && none?.sent === 0, "a device without a card: one helper, nothing sent", JSON.stringify(none));
    await new Promise((r) => setTimeout(r, 1_500));
    expect(veth.seen().length === expected, "nothing more reaches wk1", veth.seen().join("\n"));
    ok("no-macs (sent 0, nothing on the veth)");
  } finally {
    await context.close().catch(() => {});
    await browser.close().catch(() => {});
  }
}

await runRoad(run, "wake-road", wakeRoad);
