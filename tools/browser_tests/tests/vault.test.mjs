// The password vault between two served programs with their own homes, one
// account on the account stand-in: a sign-up opens the vault by itself, a
// saved password reaches the other device through the account link, a reset
// on one device locks the other, and its unlock merges its own passwords in.
// Then two fresh devices unlock an empty account at the same moment and end
// with one key.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, startAccountStandin, startServed, until } from "../lib/harness.mjs";

const STANDIN = process.env.KESTRUNE_ACCOUNT_STANDIN;
const EMAIL = "vault-a@x.test";
const PASSWORD = "pw-vault-one";
const RACE_EMAIL = "vault-race@x.test";
const RACE_PASSWORD = "pw-vault-race";

let standin;
let browser;
const apps = [];
before(async () => {
  if (!STANDIN) return;
  standin = await startAccountStandin([[RACE_EMAIL, RACE_PASSWORD]]);
  process.env.KESTRUNE_ACCOUNT_SERVER = standin.base;
  process.env.KESTRUNE_ACCOUNT_CA_FILE = standin.ca;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const a of apps) await a.stop();
  standin?.child.kill("SIGTERM");
});

async function device() {
  const app = await startServed();
  apps.push(app);
  const context = await browser.newContext();
  return openPage(context, app, "main", "session=0");
}
async function must(page, cmd, args) {
  const r = await invoke(page, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.value)}`);
  return r.value;
}
const vaultOf = async (page) => (await must(page, "account_status", {})).vault;
const idsOf = async (page) => must(page, "peer_password_ids", {});
const holds = (page, id) => async () => (await idsOf(page)).includes(id);

test("two devices share one vault: saved passwords, a reset and an unlock that merges", { timeout: 120_000 }, async (t) => {
  if (!STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const a = await device();
  const b = await device();

  await must(a, "account_signup", { server: "", email: EMAIL, password: PASSWORD, name: "A" });
  await until(async () => (await vaultOf(a)) === "open", 10_000, "the vault of A to open after the sign-up");
  await must(b, "account_login", { server: "", email: EMAIL, password: PASSWORD });
  await until(async () => (await vaultOf(b)) === "open", 10_000, "the vault of B to open after its sign-in");

  await must(a, "peer_password_set", { id: "111222333", password: "from-a" });
  await until(holds(b, "111222333"), 5000, "A's saved password on B");
  await must(b, "peer_password_set", { id: "444555666", password: "from-b" });
  await until(holds(a, "444555666"), 5000, "B's saved password on A");

  await must(a, "account_vault_reset", { password: PASSWORD });
  assert.equal(await vaultOf(a), "open");
  await until(async () => (await vaultOf(b)) === "locked", 10_000, "B's vault to lock after A's reset");
  // Saved while locked: B keeps it and brings it in when it opens the new vault.
  await must(b, "peer_password_set", { id: "777888999", password: "b-while-locked" });

  const wrong = await invoke(b, "account_vault_unlock", { password: "not the password" });
  assert.equal(wrong.ok, false);
  assert.equal(await vaultOf(b), "locked");
  await must(b, "account_vault_unlock", { password: PASSWORD });
  assert.equal(await vaultOf(b), "open");
  await until(holds(a, "777888999"), 5000, "the password B saved while locked on A");
  for (const id of ["111222333", "444555666", "777888999"]) assert.ok((await idsOf(b)).includes(id), id);
});

test("two fresh devices unlocking an empty account at once end with one key", { timeout: 120_000 }, async (t) => {
  if (!STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const c = await device();
  const d = await device();
  // The sign-ins open the vault by themselves: both start on an account without one.
  await Promise.all([
    must(c, "account_login", { server: "", email: RACE_EMAIL, password: RACE_PASSWORD }),
    must(d, "account_login", { server: "", email: RACE_EMAIL, password: RACE_PASSWORD }),
  ]);
  await until(async () => (await vaultOf(c)) === "open" && (await vaultOf(d)) === "open", 15_000,
    "both vaults to open");
  // One key: what each seals the other opens.
  await must(c, "peer_password_set", { id: "121212121", password: "from-c" });
  await until(holds(d, "121212121"), 5000, "C's saved password on D");
  await must(d, "peer_password_set", { id: "343434343", password: "from-d" });
  await until(holds(c, "343434343"), 5000, "D's saved password on C");
  assert.equal(await vaultOf(c), "open");
  assert.equal(await vaultOf(d), "open");
});
