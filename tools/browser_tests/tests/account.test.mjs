// The account commands over the served bridge, against the account stand-in
// as its own process on 127.0.0.1: a status object, a refused sign-in's
// error object, a sign-in and a sign-out.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { randomBytes } from "node:crypto";

import { invoke, launchBrowser, openPage, startAccountStandin, startServed, until } from "../lib/harness.mjs";
import { countInMemory, unscannableMemory } from "../lib/memory.mjs";

const STANDIN = process.env.KESTRUNE_ACCOUNT_STANDIN;
const EMAIL = "bridge@x.test";
const PASSWORD = "pw-bridge-1";
// An account whose password is found nowhere else in the program's memory.
const WIPED_EMAIL = "wiped@x.test";
const WIPED_PASSWORD = `wiped ${randomBytes(12).toString("hex")}`;

let standin;
let app;
let browser;
before(async () => {
  if (!STANDIN) return;
  standin = await startAccountStandin([[EMAIL, PASSWORD], [WIPED_EMAIL, WIPED_PASSWORD]]);
  // The served program reaches the stand-in only: its server and its CA.
  process.env.KESTRUNE_ACCOUNT_SERVER = standin.base;
  process.env.KESTRUNE_ACCOUNT_CA_FILE = standin.ca;
  app = await startServed();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  standin?.child.kill("SIGTERM");
});

test("sign-in, status and sign-out answer through the bridge", { timeout: 60_000 }, async (t) => {
  if (!STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const context = await browser.newContext();
  const page = await openPage(context, app, "main");

  const status = await invoke(page, "account_status", {});
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.equal(status.value.signed_in, false);
  assert.equal(status.value.server, standin.base);

  const refused = await invoke(page, "account_login", { server: "", email: EMAIL, password: "not-the-password" });
  assert.equal(refused.ok, false);
  assert.equal(refused.value.status, 401, JSON.stringify(refused));
  assert.equal(typeof refused.value.detail, "string");

  const signedIn = await invoke(page, "account_login", { server: "", email: ` ${EMAIL} `, password: PASSWORD });
  assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
  assert.equal(signedIn.value.signed_in, true);
  assert.equal(signedIn.value.user.email, EMAIL);

  const out = await invoke(page, "account_logout", {});
  assert.equal(out.ok, true);
  assert.equal(out.value.signed_in, false);
  await context.close();
});

// The sign-in's password passes through the bridge message, the decoded
// argument, the request body and its text: each copy is overwritten once it
// has served, so none stays in the program after the sign-in (the served
// WebSocket's own read ring included: it is handed frame headers only).
test("no copy of the sign-in password stays in the program's memory", { timeout: 60_000 }, async (t) => {
  if (!STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const needle = Buffer.from(WIPED_PASSWORD);
  const why = unscannableMemory(app.child.pid);
  if (why) return t.skip(why);
  const context = await browser.newContext();
  const page = await openPage(context, app, "main");
  const signedIn = await invoke(page, "account_login", { server: "", email: WIPED_EMAIL, password: WIPED_PASSWORD });
  assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
  // The call's last copies go when its task ends, just after the answer.
  let left;
  await until(() => (left = countInMemory(app.child.pid, needle)) === 0, 10_000, "the password's copies to be wiped").catch(() => {});
  assert.equal(left, 0, `${left} copies of the password are still in the program's memory`);
  assert.equal((await invoke(page, "account_logout", {})).ok, true);
  await context.close();
});
