// The shell internals of the page. Inside the application's web view they
// exist before any script runs. In served mode, where the document's address
// carries the run's token, this module defines the same internals over the
// bridge's WebSocket, after the window's role global, so that both exist
// before the page's start runs. Every page module reaches the shell through
// this module.

const TOKEN = /^[0-9a-f]{32}$/;

function internals(post) {
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      if (!post({ kind: "invoke", id, cmd, args: args === undefined ? {} : args })) {
        pending.delete(id);
        reject("the shell is gone");
      }
    });
  }
  function unlisten(event, id) {
    const m = handlers.get(event);
    if (!m || !m.delete(id)) return;
    if (m.size === 0) {
      handlers.delete(event);
      invoke("plugin:event|unlisten", { event }).catch(() => {});
    }
  }
  async function listen(event, handler) {
    let m = handlers.get(event);
    const first = !m;
    if (!m) handlers.set(event, (m = new Map()));
    const id = nextHandler++;
    m.set(id, handler);
    if (first) {
      try {
        await invoke("plugin:event|listen", { event });
      } catch (e) {
        unlisten(event, id);
        throw e;
      }
    }
    return () => unlisten(event, id);
  }
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", { target, event, payload: payload === undefined ? null : payload });
  function answer(m) {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value);
    else p.reject(m.value);
  }
  function deliver(m) {
    const m2 = handlers.get(m.event);
    if (!m2) return;
    for (const h of [...m2.values()]) {
      try {
        h(m.payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  function gone() {
    for (const p of pending.values()) p.reject("the shell is gone");
    pending.clear();
  }
  return { invoke, listen, emit, emitTo, answer, deliver, gone };
}

async function attach(token, label) {
  // The role global first: the page reads it once when it starts.
  await import(`/__shell/role?label=${encodeURIComponent(label)}`);
  const socket = new WebSocket(
    `ws://${location.host}/__shell/ipc?token=${token}&label=${encodeURIComponent(label)}`,
  );
  await new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve, { once: true });
    socket.addEventListener("error", () => reject(new Error("the shell's socket did not open")), { once: true });
  });
  const post = (m) => {
    if (socket.readyState !== WebSocket.OPEN) return false;
    socket.send(JSON.stringify(m));
    return true;
  };
  const ipc = internals(post);
  socket.addEventListener("message", (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    if (m && m.kind === "answer") ipc.answer(m);
    else if (m && m.kind === "event") ipc.deliver(m);
  });
  socket.addEventListener("close", () => ipc.gone());
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze({
      invoke: ipc.invoke,
      listen: ipc.listen,
      emit: ipc.emit,
      emitTo: ipc.emitTo,
      label,
      __answer: ipc.answer,
      __event: ipc.deliver,
    }),
    writable: false,
    configurable: false,
  });
}

if (!window.__KESTRUNE_IPC__) {
  const query = new URLSearchParams(location.search);
  const token = query.get("token");
  if (token && TOKEN.test(token)) {
    try {
      await attach(token, query.get("label") || "main");
    } catch (e) {
      console.error("served shell:", e);
    }
  }
}

export const shell = window.__KESTRUNE_IPC__;
