// Served mode: a page opened from `kestrune --serve-ui` with the run's token
// in its address gets the same shell internals over the bridge's WebSocket.
// The window's role global comes first (the page reads it once at start),
// then the socket, then the internals; the client's `init` awaits all of it,
// so they exist before the first component is created.

import { defineShellIpc, insideShell, type EventHandler, type ShellIpc } from "./ipc";

const TOKEN = /^[0-9a-f]{32}$/;
const GONE = "the shell is gone";

type Message = { kind?: unknown; id?: unknown; ok?: unknown; value?: unknown; event?: unknown; payload?: unknown };

function internals(post: (m: object) => boolean, label: string) {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Map<number, EventHandler>>();
  let nextCall = 1;
  let nextHandler = 1;

  function invoke(cmd: string, args?: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      if (!post({ kind: "invoke", id, cmd, args: args === undefined ? {} : args })) {
        pending.delete(id);
        reject(GONE);
      }
    });
  }
  function unlisten(event: string, id: number) {
    const m = handlers.get(event);
    if (!m || !m.delete(id)) return;
    if (m.size === 0) {
      handlers.delete(event);
      invoke("plugin:event|unlisten", { event }).catch(() => {});
    }
  }
  async function listen(event: string, handler: EventHandler): Promise<() => void> {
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
  const emit = (event: string, payload?: unknown) =>
    invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  const emitTo = (target: string, event: string, payload?: unknown) =>
    invoke("plugin:event|emit_to", { target, event, payload: payload === undefined ? null : payload });

  function answer(m: Message) {
    const p = pending.get(m.id as number);
    if (!p) return;
    pending.delete(m.id as number);
    if (m.ok) p.resolve(m.value);
    else p.reject(m.value);
  }
  function deliver(m: Message) {
    const set = handlers.get(m.event as string);
    if (!set) return;
    for (const h of [...set.values()]) {
      try {
        h(m.payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  function gone() {
    for (const p of pending.values()) p.reject(GONE);
    pending.clear();
  }
  const ipc: ShellIpc & { __answer: typeof answer; __event: typeof deliver } = {
    invoke,
    listen,
    emit,
    emitTo,
    label,
    __answer: answer,
    __event: deliver,
  };
  return { ipc, answer, deliver, gone };
}

async function attach(token: string, label: string): Promise<void> {
  await import(/* @vite-ignore */ `/__shell/role?label=${encodeURIComponent(label)}`);
  const socket = new WebSocket(
    `ws://${location.host}/__shell/ipc?token=${token}&label=${encodeURIComponent(label)}`,
  );
  await new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve, { once: true });
    socket.addEventListener("error", () => reject(new Error("the shell's socket did not open")), { once: true });
  });
  const post = (m: object) => {
    if (socket.readyState !== WebSocket.OPEN) return false;
    socket.send(JSON.stringify(m));
    return true;
  };
  const shell = internals(post, label);
  socket.addEventListener("message", (e) => {
    let m: Message;
    try {
      m = JSON.parse(String(e.data));
    } catch {
      return;
    }
    if (m && m.kind === "answer") shell.answer(m);
    else if (m && m.kind === "event") shell.deliver(m);
  });
  socket.addEventListener("close", () => shell.gone());
  defineShellIpc(shell.ipc);
}

// Attaches when the address carries a token and the shell's own internals
// are not there; a failed attach leaves the page outside the shell.
export async function attachServed(search: string = location.search): Promise<void> {
  if (insideShell()) return;
  const query = new URLSearchParams(search);
  const token = query.get("token");
  if (!token || !TOKEN.test(token)) return;
  try {
    await attach(token, query.get("label") || "main");
  } catch (e) {
    console.error("served shell:", e);
  }
}
