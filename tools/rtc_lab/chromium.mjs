// Drives Chromium's RTCPeerConnection against kestrune-rtc-lab: the page's
// offer goes to the lab's standard input, the lab's answer back into the page.
// Each check prints "rtc lab: <check> ok" with its figure, or fails.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const { chromium } = await import(new URL("../browser_tests/node_modules/playwright-core/index.mjs", import.meta.url));
const [lab, ...checks] = process.argv.slice(2);
const STEP_MS = 20000;

function startLab(args = []) {
  const child = spawn(lab, args, { stdio: ["pipe", "pipe", "inherit"] });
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

async function makeOffer(page, channels = []) {
  return page.evaluate(async (channels) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    // Channels made before the offer, as a viewer makes its input channel;
    // each keeps what arrives on it, in order.
    window.channels = {};
    for (const [label, options] of channels) {
      const dc = pc.createDataChannel(label, options);
      dc.binaryType = "arraybuffer";
      const entry = { dc, received: [], openedAt: 0 };
      dc.onopen = () => (entry.openedAt = Date.now());
      dc.onmessage = (e) => entry.received.push(e.data);
      window.channels[label] = entry;
    }
    // What arrives plays in a video and an audio element of the page.
    pc.ontrack = (e) => {
      const el = document.createElement(e.track.kind);
      el.autoplay = true;
      el.muted = e.track.kind === "video";
      el.playsInline = true;
      el.srcObject = new MediaStream([e.track]);
      document.body.appendChild(el);
      el.play().catch(() => {});
      window[e.track.kind] = el;
    };
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "recvonly" });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return offer.sdp;
  }, channels);
}

// Sends `messages` on the page's channel `label` and waits until as many came back; returns what came back.
async function channelRoundTrip(page, label, messages, what, ms = 5000) {
  return page.evaluate(
    async ({ label, messages, what, ms }) => {
      const entry = window.channels[label];
      entry.received = [];
      const toWire = (m) => (m.binary ? new Uint8Array(m.binary).buffer : m.text);
      for (const m of messages) entry.dc.send(toWire(m));
      const deadline = Date.now() + ms;
      while (entry.received.length < messages.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      if (entry.received.length < messages.length)
        throw new Error(`${what}: ${entry.received.length} of ${messages.length} messages came back in ${ms} ms`);
      return entry.received.map((d) => (typeof d === "string" ? { text: d } : { binary: Array.from(new Uint8Array(d)) }));
    },
    { label, messages, what, ms },
  );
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
    args: [
      ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
      "--allow-loopback-in-peer-connection",
      "--autoplay-policy=no-user-gesture-required",
    ],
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

// The page's inbound-rtp figures for one kind.
async function inbound(page, kind) {
  return page.evaluate(async (kind) => {
    const stats = await window.pc.getStats();
    let out = null;
    stats.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === kind)
        out = {
          framesDecoded: s.framesDecoded ?? 0,
          keyFramesDecoded: s.keyFramesDecoded ?? 0,
          pliCount: s.pliCount ?? 0,
          firCount: s.firCount ?? 0,
          nackCount: s.nackCount ?? 0,
          packetsLost: s.packetsLost ?? 0,
          packetsReceived: s.packetsReceived ?? 0,
          totalAudioEnergy: s.totalAudioEnergy ?? 0,
        };
    });
    return out ?? { framesDecoded: 0, pliCount: 0, nackCount: 0, packetsLost: 0, packetsReceived: 0, totalAudioEnergy: 0 };
  }, kind);
}

// Polls the page's figures until `ok` holds, or fails after `ms` with the last ones.
async function waitStats(page, kind, ok, what, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const st = await inbound(page, kind);
    if (ok(st)) return st;
    if (Date.now() > deadline) throw new Error(`the page never reached ${what} in ${ms} ms: ${JSON.stringify(st)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One picture of the page's video: the middle of the first colour bar and a
// coarse sample of the moving part below the bars.
async function snapshot(page) {
  return page.evaluate(() => {
    const v = window.video;
    const c = document.createElement("canvas");
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext("2d");
    g.drawImage(v, 0, 0);
    const bar = Array.from(g.getImageData(Math.floor(c.width / 8), Math.floor(c.height / 8), 1, 1).data.slice(0, 3));
    const below = g.getImageData(0, Math.floor(c.height / 2), c.width, Math.floor(c.height / 2)).data;
    const sample = [];
    for (let i = 0; i < below.length; i += 4 * 97) sample.push(below[i], below[i + 1], below[i + 2]);
    return { width: c.width, height: c.height, bar, sample };
  });
}

// The lab's newest stats line.
function labStats(labio) {
  return [...labio.lines].reverse().find((m) => m.event === "stats") ?? {};
}

// A connected page with the lab's media sources as `args` choose.
async function withMedia(args, body) {
  await withBrowser(async (page) => {
    const labio = startLab(args);
    try {
      const offer = await makeOffer(page);
      await connect(page, labio, offer);
      const ev = await labio.next((m) => m.event === "connected" || m.event === "error", "Connected event");
      if (ev.event !== "connected") throw new Error(`the lab failed: ${ev.text}`);
      await body(page, labio, ev);
      const failed = labio.lines.find((m) => m.event === "error");
      if (failed) throw new Error(`the lab failed: ${failed.text}`);
    } finally {
      labio.child.kill();
    }
  });
}

const kBar = [220, 40, 40];

const run = {
  async video() {
    await withMedia(["--video"], async (page) => {
      const st = await waitStats(page, "video", (s) => s.framesDecoded >= 120, "120 decoded frames", 10000);
      const a = await snapshot(page);
      await new Promise((r) => setTimeout(r, 1000));
      const b = await snapshot(page);
      if (a.width !== 640 || a.height !== 360) throw new Error(`the video is ${a.width}x${a.height}`);
      if (a.sample.every((v, i) => v === b.sample[i])) throw new Error("two snapshots 1 s apart are the same");
      if (a.bar.some((v, i) => Math.abs(v - kBar[i]) > 24)) throw new Error(`the first colour bar reads ${a.bar}, not ${kBar}`);
      console.log(`rtc lab: video ok (frames decoded ${st.framesDecoded})`);
    });
  },

  async "key-frame-on-request"() {
    await withMedia(["--video", "--join-late"], async (page, labio) => {
      const st = await waitStats(page, "video", (s) => s.framesDecoded >= 30 && s.pliCount + s.firCount >= 1, "30 decoded frames after a key-frame request", 10000);
      await labio.next((m) => m.event === "stats" && m.forced >= 1, "a forced key picture", 3000);
      if (st.pliCount < 1) throw new Error(`the page asked with FIR only: ${JSON.stringify(st)}`);
      console.log(`rtc lab: key-frame-on-request ok (pliCount ${st.pliCount}, forced ${labStats(labio).forced}, frames decoded ${st.framesDecoded})`);
    });
  },

  async "encoder-restart"() {
    await withMedia(["--video", "--restart-encoder-every", "3"], async (page, labio) => {
      let last = await waitStats(page, "video", (s) => s.framesDecoded > 0, "a decoded frame", 10000);
      const windows = [];
      for (let i = 0; i < 10; ++i) {
        await new Promise((r) => setTimeout(r, 1000));
        const now = await inbound(page, "video");
        windows.push(now.framesDecoded - last.framesDecoded);
        last = now;
      }
      const lab = labStats(labio);
      if (windows.some((d) => d <= 0))
        throw new Error(`a 1 s window decoded nothing: ${windows}; the page ${JSON.stringify(last)}; the lab ${JSON.stringify(lab)}`);
      const restarts = lab.restarts ?? 0;
      if (restarts < 3) throw new Error(`the encoder restarted ${restarts} times in 10 s`);
      // Each fresh encoder's numbers began a run of the engine's own.
      if (lab.runs !== restarts + 1) throw new Error(`${restarts} restarts but ${lab.runs} numbering runs`);
      const lost = last.packetsLost / Math.max(1, last.packetsLost + last.packetsReceived);
      if (lost >= 0.01) throw new Error(`packetsLost is ${(lost * 100).toFixed(2)} % (${JSON.stringify(last)})`);
      console.log(`rtc lab: encoder-restart ok (${restarts} restarts, frames per second ${windows.join(" ")}, lost ${last.packetsLost})`);
    });
  },

  async "loss-nack"() {
    await withMedia(["--video", "--drop-permille", "20"], async (page, labio) => {
      let last = await waitStats(page, "video", (s) => s.framesDecoded > 0, "a decoded frame", 10000);
      let lastGrowth = Date.now();
      let longest = 0;
      const end = Date.now() + 10000;
      while (Date.now() < end) {
        await new Promise((r) => setTimeout(r, 100));
        const now = await inbound(page, "video");
        if (now.framesDecoded > last.framesDecoded) lastGrowth = Date.now();
        longest = Math.max(longest, Date.now() - lastGrowth);
        last = now;
      }
      if (last.nackCount <= 0) throw new Error(`the page sent no NACK: ${JSON.stringify(last)}`);
      await labio.next((m) => m.event === "stats" && m.video && m.video.resent > 0, "a resent packet", 2000);
      if (longest > 1000) throw new Error(`the picture froze for ${longest} ms`);
      const lab = labStats(labio);
      console.log(`rtc lab: loss-nack ok (resent ${lab.video.resent}, asked for ${lab.video.nacked}, dropped ${lab.dropped}, nackCount ${last.nackCount}, longest stall ${longest} ms)`);
    });
  },

  async audio() {
    await withMedia(["--audio"], async (page) => {
      // The 5 s count from the first packet: ffmpeg starts at Connected.
      await waitStats(page, "audio", (s) => s.packetsReceived > 0, "a first audio packet", 5000);
      const st = await waitStats(page, "audio", (s) => s.packetsReceived >= 400 && s.totalAudioEnergy > 0, "400 audio packets with energy", 5000);
      console.log(`rtc lab: audio ok (packets ${st.packetsReceived}, energy ${st.totalAudioEnergy.toFixed(3)})`);
    });
  },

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

  // One page with its channels: echo, a session-shaped JSON text, an
  // unordered channel without retransmissions, a large message, then close.
  async channels() {
    await withBrowser(async (page) => {
      const labio = startLab();
      try {
        const offer = await makeOffer(page, [
          ["input", {}],
          ["unordered", { ordered: false, maxRetransmits: 0 }],
          ["large", {}],
        ]);
        if (!/m=application \d+ UDP\/DTLS\/SCTP webrtc-datachannel/.test(offer)) throw new Error("the offer has no data channel section");
        await connect(page, labio, offer);
        const ev = await labio.next((m) => m.event === "connected" || m.event === "error", "Connected event");
        if (ev.event !== "connected") throw new Error(`the lab failed: ${ev.text}`);
        const connectedAt = ev.at;
        await waitPage(page, () => Object.values(window.channels).every((c) => c.dc.readyState === "open"), "every channel open");
        const opened = await page.evaluate(() => window.channels.input.openedAt);
        if (opened - connectedAt > 2000) throw new Error(`the input channel opened ${opened - connectedAt} ms after Connected`);
        const labOpen = await labio.next((m) => m.event === "channel open" && m.label === "input", "the input channel's open");
        if (labOpen.id % 2 !== 0) throw new Error(`the browser's channel has the odd id ${labOpen.id}`);

        const hundred = Array.from({ length: 100 }, (_, i) => (i % 3 === 2 ? { binary: [i, 255 - i, 0] } : { text: `message ${i} ${"x".repeat(i)}` }));
        const back = await channelRoundTrip(page, "input", hundred, "the echo");
        for (let i = 0; i < hundred.length; ++i)
          if (JSON.stringify(back[i]) !== JSON.stringify(hundred[i])) throw new Error(`echo ${i} is ${JSON.stringify(back[i]).slice(0, 80)}`);
        console.log(`rtc lab: channel-echo ok (100 messages back in order, open ${opened - connectedAt} ms after Connected)`);

        const input = JSON.stringify({ type: "Input", event: { kind: "key", code: "KeyA", down: true, modifiers: ["Shift"], text: "Ä" } });
        const seen = labio.lines.length;
        const [jsonBack] = await channelRoundTrip(page, "input", [{ text: input }], "the JSON input");
        const labSaw = await labio.next((m, i) => m.event === "channel data" && labio.lines.indexOf(m) >= seen, "the JSON input at the lab");
        if (labSaw.binary || labSaw.size !== new TextEncoder().encode(input).length || jsonBack.text !== input)
          throw new Error(`the JSON input arrived as ${JSON.stringify(labSaw)} and came back as ${JSON.stringify(jsonBack)}`);
        console.log(`rtc lab: channel-input-json ok (${labSaw.size} bytes as a string)`);

        const few = Array.from({ length: 20 }, (_, i) => ({ text: `u${i}` }));
        const ubacks = await channelRoundTrip(page, "unordered", few, "the unordered channel");
        const ud = await page.evaluate(() => [window.channels.unordered.dc.ordered, window.channels.unordered.dc.maxRetransmits]);
        if (ud[0] !== false || ud[1] !== 0) throw new Error(`the unordered channel is ordered ${ud[0]}, maxRetransmits ${ud[1]}`);
        if (new Set(ubacks.map((m) => m.text)).size !== few.length) throw new Error("the unordered channel repeated a message");
        console.log(`rtc lab: channel-unordered ok (${ubacks.length} of ${few.length} back)`);

        const big = await page.evaluate(async () => {
          const entry = window.channels.large;
          entry.received = [];
          const bytes = new Uint8Array(256 * 1024);
          for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7 + (i >> 11)) & 255;
          entry.dc.send(bytes.buffer);
          const deadline = Date.now() + 10000;
          while (entry.received.length < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
          if (entry.received.length < 1) return "nothing came back";
          const got = new Uint8Array(entry.received[0]);
          if (got.length !== bytes.length) return `${got.length} bytes came back`;
          for (let i = 0; i < got.length; ++i) if (got[i] !== bytes[i]) return `byte ${i} differs`;
          return "";
        });
        if (big) throw new Error(`the 256 KiB message: ${big}`);
        const bigAtLab = labio.lines.find((m) => m.event === "channel data" && m.size === 256 * 1024);
        if (!bigAtLab) throw new Error("the lab never had the 256 KiB message whole");
        console.log("rtc lab: channel-large ok (262144 bytes whole both ways)");

        const closedAt = Date.now();
        await page.evaluate(() => window.pc.close());
        const end = await labio.next((m) => m.event === "error", "an engine error after pc.close()", 2000);
        console.log(`rtc lab: page-close ok ("${end.text}" ${end.at - closedAt} ms after close)`);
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
