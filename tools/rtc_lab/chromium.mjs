// Drives Chromium's RTCPeerConnection against kestrune-rtc-lab: the page's
// offer goes to the lab's standard input, the lab's answer back into the page.
// Each check prints "rtc lab: <check> ok" with its figure, or fails.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const { chromium } = await import(new URL("../browser_tests/node_modules/playwright-core/index.mjs", import.meta.url));
const [lab, ...checks] = process.argv.slice(2);
const STEP_MS = 20000;

function startLab() {
  const child = spawn(lab, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const msg = JSON.parse(line);
    msg.at = Date.now();
    lines.push(msg);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  // Waits for the first line that `match` accepts, seen or to come.
  async function next(match, what, ms = STEP_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = lines.find(match);
      if (found) return found;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`the lab gave no ${what} in ${ms} ms; it said: ${JSON.stringify(lines)}`);
      await Promise.race([new Promise((r) => waiters.push(r)), new Promise((r) => setTimeout(r, left)), exited]);
    }
  }
  return { child, lines, next, send: (obj) => child.stdin.write(JSON.stringify(obj) + "\n"), exited };
}

async function makeOffer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "recvonly" });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return offer.sdp;
  });
}

// The page's side, for a failure's message.
async function pageState(page) {
  return page
    .evaluate(async () => {
      const stats = await window.pc.getStats();
      const cands = [];
      stats.forEach((s) => {
        if (s.type === "local-candidate" || s.type === "candidate-pair") cands.push(`${s.type} ${s.address ?? ""} ${s.state ?? ""}`);
      });
      return `ice ${window.pc.iceConnectionState}, connection ${window.pc.connectionState}, gathering ${window.pc.iceGatheringState}, ${cands.join("; ")}`;
    })
    .catch((e) => `unreadable (${e.message})`);
}

async function waitPage(page, fn, what) {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const v = await page.evaluate(fn);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`the page never reached ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function withBrowser(body) {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // The sandbox cannot start as root; loopback candidates are off by default.
    args: [...(process.getuid() === 0 ? ["--no-sandbox"] : []), "--allow-loopback-in-peer-connection"],
    timeout: STEP_MS,
  });
  try {
    const page = await browser.newPage();
    await page.goto("about:blank");
    return await body(page, browser);
  } finally {
    await browser.close().catch(() => {});
  }
}

async function connect(page, labio, offerSdp) {
  const t0 = Date.now();
  labio.send({ offer: offerSdp });
  const answer = await labio.next((m) => m.answer || m.event === "error", "answer");
  if (!answer.answer) throw new Error(`the lab refused the offer: ${answer.text}`);
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: "answer", sdp }), answer.answer);
  return t0;
}

const run = {
  async connect() {
    await withBrowser(async (page) => {
      const labio = startLab();
      try {
        const offer = await makeOffer(page);
        const t0 = await connect(page, labio, offer);
        const ev = await labio
          .next((m) => m.event === "connected" || m.event === "error", "Connected event")
          .catch(async (e) => {
            throw new Error(`${e.message}; the page: ${await pageState(page)}`);
          });
        if (ev.event !== "connected") throw new Error(`the lab failed: ${ev.text}`);
        await waitPage(page, () => window.pc.connectionState === "connected", 'connectionState "connected"');
        const dtls = await page.evaluate(() => window.pc.getReceivers()[0].transport.state);
        if (dtls !== "connected") throw new Error(`the page's DTLS transport is ${dtls}`);
        const pair = await waitPage(
          page,
          async () => {
            const stats = await window.pc.getStats();
            let out = null;
            stats.forEach((s) => {
              if (s.type === "transport" && s.selectedCandidatePairId) {
                const p = stats.get(s.selectedCandidatePairId);
                out = { local: stats.get(p.localCandidateId).address, remote: stats.get(p.remoteCandidateId).address };
              }
            });
            return out;
          },
          "a selected candidate pair",
        );
        // The page hides its own host address; the lab saw where the checks came from.
        if (pair.remote !== "127.0.0.1" || !ev.peer.startsWith("127.0.0.1:"))
          throw new Error(`the selected pair is ${JSON.stringify(pair)}, the checks came from ${ev.peer}`);
        console.log(`rtc lab: connect ok (${ev.at - t0} ms from offer)`);
      } finally {
        labio.child.kill();
      }
    });
  },

  async "fingerprint-refused"() {
    await withBrowser(async (page) => {
      const labio = startLab();
      try {
        const offer = await makeOffer(page);
        // One hex digit of each fingerprint changed on its way to the lab.
        const altered = offer.replace(/(a=fingerprint:sha-256 )([0-9A-F])/g, (_, p, d) => p + (d === "0" ? "1" : "0"));
        if (altered === offer) throw new Error("the offer has no sha-256 fingerprint to alter");
        await connect(page, labio, altered);
        const ev = await labio.next((m) => m.event === "connected" || m.event === "error", "end of the handshake");
        if (ev.event === "connected") throw new Error("the lab connected with a wrong fingerprint");
        if (ev.text !== "the browser's certificate does not match its fingerprint")
          throw new Error(`the lab failed otherwise: ${ev.text}`);
        console.log(`rtc lab: fingerprint-refused ok ("${ev.text}" after ${ev.ms} ms)`);
      } finally {
        labio.child.kill();
      }
    });
  },

  async consent() {
    await withBrowser(async (page) => {
      const labio = startLab();
      try {
        const offer = await makeOffer(page);
        await connect(page, labio, offer);
        const ev = await labio.next((m) => m.event === "connected" || m.event === "error", "Connected event");
        if (ev.event !== "connected") throw new Error(`the lab failed: ${ev.text}`);
        // The page's process dies without a goodbye.
        const killedAt = Date.now();
        await page.goto("chrome://crash").catch(() => {});
        const gone = await labio.next((m) => m.event === "ice" && m.state === "disconnected", "Disconnected", 45000);
        const quiet = gone.since_last_check_ms;
        if (quiet < 29000 || quiet > 31000) throw new Error(`Disconnected came ${quiet} ms after the last check`);
        const fromKill = gone.at - killedAt;
        if (fromKill > 31000) throw new Error(`Disconnected came ${fromKill} ms after the page died`);
        console.log(`rtc lab: consent ok (Disconnected ${quiet} ms after the last check, ${fromKill} ms after the page died)`);
      } finally {
        labio.child.kill();
      }
    });
  },
};

let failed = false;
for (const check of checks.flatMap((c) => c.split(" ")).filter(Boolean)) {
  try {
    await run[check]();
  } catch (e) {
    failed = true;
    console.log(`rtc lab: ${check} FAILED: ${e.message}`);
  }
}
process.exit(failed ? 1 : 0);
