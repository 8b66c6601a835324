// A tap on a page's bridge to a real `kestrune --serve-ui` instance: every
// call and every event on /__shell/ipc passes through unchanged and is
// recorded, calls as {label, cmd, args, at_ms, answer} like the scripted
// harness's records, so `calls` and `waitCall` read either. A command may be
// answered here only when the real answer was "not available in this build";
// a real answer of any other kind always reaches the page. Every
// substitution prints one line "scripted: <command or event>".

export const UNBUILT = "not available in this build";

const isUnbuilt = (m) => m.ok === false && typeof m.value === "string" && m.value.includes(UNBUILT);

export async function tapPage(page, { label = "page", started = Date.now(), log = console.log } = {}) {
  const records = [];
  const events = [];
  const sockets = new Set();
  // cmd → (args, record) => value, or throws the error value
  const answers = new Map();
  const substituted = [];

  await page.routeWebSocket(/\/__shell\/ipc/, (ws) => {
    const server = ws.connectToServer();
    const open = new Map();
    sockets.add(ws);
    ws.onClose(() => sockets.delete(ws));
    ws.onMessage((text) => {
      try {
        const m = JSON.parse(String(text));
        if (m && m.kind === "invoke") {
          const rec = { label, cmd: m.cmd, args: m.args ?? {}, at_ms: Date.now() - started };
          records.push(rec);
          open.set(m.id, rec);
        }
      } catch {
        // not ours to read: forwarded as it is
      }
      server.send(text);
    });
    server.onMessage((text) => {
      let m;
      try {
        m = JSON.parse(String(text));
      } catch {
        ws.send(text);
        return;
      }
      if (m && m.kind === "event") events.push({ label, event: m.event, payload: m.payload, at_ms: Date.now() - started });
      if (!m || m.kind !== "answer" || !open.has(m.id)) {
        ws.send(text);
        return;
      }
      const rec = open.get(m.id);
      open.delete(m.id);
      const answer = answers.get(rec.cmd);
      if (!answer || !isUnbuilt(m)) {
        rec.answer = { ok: m.ok, value: m.value };
        ws.send(text);
        return;
      }
      log(`scripted: ${rec.cmd}`);
      substituted.push(rec.cmd);
      Promise.resolve()
        .then(() => answer(rec.args, rec))
        .then(
          (value) => ({ ok: true, value: value === undefined ? null : value }),
          (value) => ({ ok: false, value }),
        )
        .then((r) => {
          rec.answer = { ...r, scripted: true };
          ws.send(JSON.stringify({ kind: "answer", id: m.id, ok: r.ok, value: r.value }));
        });
    });
  });

  return {
    label,
    records,
    events,
    substituted,
    // The calls of this page, oldest first; only those of `cmd` when given.
    calls: (cmd) => records.filter((r) => cmd === undefined || r.cmd === cmd),
    // Answers `cmd` here whenever its real answer is "not available in this build".
    answerUnbuilt(cmd, fn) {
      answers.set(cmd, fn);
    },
    // An event whose emitter is not built: delivered to the page as the bridge would.
    inject(event, payload = null) {
      log(`scripted: ${event}`);
      substituted.push(event);
      for (const ws of sockets) ws.send(JSON.stringify({ kind: "event", event, payload }));
    },
  };
}

// The account's versioned data store as the page's preview keeps it, shared by
// several taps: a numeric base version other than the stored one (0 when
// none) loses with 409 and the stored entry as the conflict.
export function versionedStore() {
  const entries = new Map();
  return {
    entries,
    get(key) {
      const e = entries.get(key);
      return e ? { value: structuredClone(e.value), version: e.version } : null;
    },
    put(key, value, baseVersion) {
      const had = entries.get(key);
      const current = had?.version ?? 0;
      if (typeof baseVersion === "number" && baseVersion !== current) {
        throw { status: 409, detail: "The value changed on another device.", conflict: had ? { value: had.value, version: had.version } : null };
      }
      const version = current + 1;
      entries.set(key, { value: structuredClone(value), version });
      return { version };
    },
  };
}
