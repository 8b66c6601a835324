// Who reaches the served pages: the token, the exact Host and, for the
// bridge's socket, the exact Origin; only the embedded files are served.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchAgain, program, rawRequest, startServed, windows } from "../lib/harness.mjs";

let app;
before(async () => {
  app = await startServed();
});
after(async () => {
  await app?.stop();
});

const upgrade = (origin) => ({
  Connection: "Upgrade",
  Upgrade: "websocket",
  "Sec-WebSocket-Version": "13",
  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
  ...(origin ? { Origin: origin } : {}),
});

test("the token, the Host and the Origin decide every request", { timeout: 60_000 }, async () => {
  const host = `127.0.0.1:${app.port}`;
  const own = `http://${host}`;
  const wrong = "0".repeat(32);
  const cases = [
    ["the document without a token", "/", { Host: host }, 403],
    ["the document with another token", `/?token=${wrong}`, { Host: host }, 403],
    ["the document with the token", `/?token=${app.token}`, { Host: host }, 200],
    ["a foreign Host", `/?token=${app.token}`, { Host: "evil.example" }, 403],
    ["the port left out of Host", `/?token=${app.token}`, { Host: "127.0.0.1" }, 403],
    ["localhost as Host", `/?token=${app.token}`, { Host: `localhost:${app.port}` }, 403],
    ["a file without token or cookie", "/favicon.svg", { Host: host }, 403],
    ["a file with the cookie", "/favicon.svg", { Host: host, Cookie: `kestrune-ui-${app.port}=${app.token}` }, 200],
    ["a file with another instance's cookie only", "/favicon.svg", { Host: host, Cookie: `kestrune-ui-1=${app.token}` }, 403],
    ["the window list without the token", "/__shell/windows", { Host: host }, 403],
    ["a socket from another site", `/__shell/ipc?token=${app.token}`, { Host: host, ...upgrade("http://evil.example") }, 403],
    ["a socket without an Origin", `/__shell/ipc?token=${app.token}`, { Host: host, ...upgrade(null) }, 403],
    ["a socket without the token", "/__shell/ipc", { Host: host, ...upgrade(own) }, 403],
    ["a socket with the cookie but no token", "/__shell/ipc", { Host: host, Cookie: `kestrune-ui-${app.port}=${app.token}`, ...upgrade(own) }, 403],
    ["a socket under a foreign Host", `/__shell/ipc?token=${app.token}`, { Host: "evil.example", ...upgrade(own) }, 403],
    ["a socket with the token from our origin", `/__shell/ipc?token=${app.token}`, { Host: host, ...upgrade(own) }, 101],
  ];
  for (const [what, path, headers, status] of cases) {
    const r = await rawRequest(app, path, headers);
    assert.equal(r.status, status, what);
  }
});

test("the document sets the cookie and the policy; paths outside the table answer the document", { timeout: 60_000 }, async () => {
  const host = `127.0.0.1:${app.port}`;
  const doc = await rawRequest(app, `/?token=${app.token}`, { Host: host });
  assert.equal(doc.status, 200);
  const cookie = doc.headers["set-cookie"]?.[0] ?? "";
  assert.match(cookie, new RegExp(`^kestrune-ui-${app.port}=${app.token}; `));
  for (const attr of ["HttpOnly", "SameSite=Strict", "Path=/"]) assert.ok(cookie.includes(attr), `${attr} in ${cookie}`);
  assert.match(doc.headers["content-security-policy"], /script-src 'self'( 'sha256-[A-Za-z0-9+/=]{44}')+/);
  assert.match(doc.body, /^<!doctype html>/);

  const jar = { Host: host, Cookie: cookie.split(";")[0] };
  for (const path of ["/../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/no/such/file", "/CMakeLists.txt"]) {
    const r = await rawRequest(app, path, jar);
    assert.equal(r.status, 200, path);
    assert.equal(r.body, doc.body, `${path} answers the document`);
    assert.ok(!r.body.includes("root:"), path);
  }
  // The start module, as the document names it (its first module preload).
  const preload = doc.body.match(/<link\b[^>]*\brel="modulepreload"[^>]*>/)?.[0] ?? "";
  const start = preload.match(/\bhref="([^"]+)"/)?.[1];
  assert.match(start ?? "", /^\/_app\/immutable\/entry\/start\.[\w-]+\.js$/, doc.body);
  const script = await rawRequest(app, start, jar);
  assert.equal(script.status, 200);
  assert.match(script.headers["content-type"], /javascript/);
  assert.equal(script.headers["content-security-policy"], undefined);
  assert.equal(script.headers["set-cookie"], undefined);
});

test("the window list names the main window opened natively", { timeout: 60_000 }, async () => {
  const list = await windows(app);
  const main = list.find((w) => w.label === "main");
  assert.ok(main, JSON.stringify(list));
  assert.equal(main.query, "");
  assert.equal(main.role, "");
  assert.equal(typeof main.title, "string");
});

test("an address other than 127.0.0.1 is refused with exit code 2", { timeout: 60_000 }, async () => {
  for (const address of ["0.0.0.0:0", "localhost:0", "127.0.0.2:0", "[::1]:0", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:65536"]) {
    const r = await launchAgain(app, { exe: program(), args: ["--serve-ui", address] });
    assert.equal(r.code, 2, `${address}: ${r.out}`);
    assert.match(r.out, /--serve-ui takes 127\.0\.0\.1:PORT/, address);
  }
});
