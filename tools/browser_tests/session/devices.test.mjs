// The device book across two machines of one user: two real served viewers,
// each with a home of its own, signed in to one account of the account
// stand-in, their local storage seeded before the page loads. A tap on each
// page's bridge records the account data calls; where the real commands
// answer "not available in this build" it answers them from one shared
// versioned store and tells the other page, printing "scripted: …".

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, shots, startAccountStandin, startServed, until } from "../lib/harness.mjs";
import { tapPage, versionedStore } from "../lib/tap.mjs";

const EMAIL = "book@x.test";
const PASSWORD = "pw-of-book-1";
const PEERS = "kestrune.peers.v1";
const NOW = Date.now();
const DAY = 86_400_000;

const SEED_A = [
  { id: "111111111", name: "Studio", cat: "pc", fav: true, saved: true, lastConnected: null, gameConnected: null, added: NOW - 3 * DAY },
  { id: "222222222", name: "Couch", cat: "console", fav: false, saved: true, lastConnected: null, gameConnected: null, added: NOW - 2 * DAY, avatar: "data:image/png;base64,iVBORw0KGgo=" },
  { id: "333333333", name: "", cat: "pc", fav: false, saved: false, lastConnected: null, gameConnected: null, removed: NOW - DAY },
];
const SEED_B = [
  { id: "444444444", name: "Laptop", cat: "pc", fav: false, saved: false, lastConnected: NOW - 60_000, gameConnected: null },
  { id: "666666666", name: "Tablet", cat: "pc", fav: false, saved: false, lastConnected: NOW - 120_000, gameConnected: null },
];

let standin;
let browser;
const apps = [];

function missing() {
  if (!existsSync("/usr/bin/chromium")) return "/usr/bin/chromium is not installed";
  if (!process.env.KESTRUNE_PROGRAM) return "KESTRUNE_PROGRAM names no program";
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return "KESTRUNE_ACCOUNT_STANDIN names no account stand-in";
  return null;
}

before(async () => {
  if (missing()) return;
  standin = await startAccountStandin([[EMAIL, PASSWORD]]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const app of apps) await app.stop();
  standin?.stop();
});

// One machine: its own program and home, its storage seeded once before the
// page's first load, a tap on its bridge.
async function machine(label, seed, store, others) {
  const app = await startServed({ env: standin.env });
  apps.push(app);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.addInitScript(
    ([key, text]) => {
      if (localStorage.getItem("test.seeded") !== null) return;
      localStorage.setItem("test.seeded", "1");
      localStorage.setItem(key, text);
    },
    [PEERS, JSON.stringify(seed)],
  );
  const tap = await tapPage(context, { label });
  const tellOthers = (key, version) => {
    for (const o of others()) o.tap.inject("account-data-changed", { key, version });
  };
  tap.answerUnbuilt("account_data_get", (args) => store.get(args.key));
  tap.answerUnbuilt("account_data_put", (args) => {
    const r = store.put(args.key, args.value, args.baseVersion);
    tellOthers(args.key, r.version);
    return r;
  });
  const page = await openPage(context, app, "main");
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
  return { label, app, context, page, tap };
}

const storedPeers = (m) => m.page.evaluate((k) => localStorage.getItem(k), PEERS);

// The synchronised form of a stored book, as the page writes it to the account.
function syncForm(text) {
  const order = ["id", "name", "cat", "fav", "saved", "lastConnected", "gameConnected", "added", "lastCleared", "gameCleared", "removed", "image"];
  const list = JSON.parse(text ?? "[]")
    .filter((r) => r.saved || r.lastConnected !== null || r.gameConnected !== null || r.removed !== undefined)
    .map((r) => Object.fromEntries(order.filter((k) => r[k] !== undefined).map((k) => [k, r[k]])));
  list.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return JSON.stringify(list);
}

async function sameBook(a, b, what) {
  let last = [];
  await until(
    async () => {
      last = [syncForm(await storedPeers(a)), syncForm(await storedPeers(b))];
      return last[0] === last[1];
    },
    10_000,
    `${what}: ${last.join(" | ")}`,
  );
  return JSON.parse(last[0]);
}

const peerPuts = (m) => m.tap.calls("account_data_put").filter((c) => c.args.key === "peers");

test("two machines of one user share one device book through the account", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const store = versionedStore();
  const machines = [];
  const others = (m) => () => machines.filter((x) => x !== m);
  const a = await machine("A", SEED_A, store, () => others(a)());
  machines.push(a);
  const b = await machine("B", SEED_B, store, () => others(b)());
  machines.push(b);

  for (const m of machines) {
    const r = await invoke(m.page, "account_login", { server: "", email: EMAIL, password: PASSWORD });
    assert.equal(r.ok, true, `${m.label} signs in: ${JSON.stringify(r)}`);
  }

  // Both books settle on one synchronised form holding both machines' devices.
  const book = await sameBook(a, b, "both books after the sign-ins");
  assert.deepEqual(book.map((r) => r.id), ["111111111", "222222222", "333333333", "444444444", "666666666"]);
  assert.equal(book[2].removed, SEED_A[2].removed, "the tombstone travels");
  for (const m of machines) {
    const puts = peerPuts(m);
    assert.ok(puts.length > 0 || m.tap.calls("account_data_get").length > 0, `${m.label} talked to the account`);
    for (const p of puts) {
      const ids = p.args.value.map((r) => r.id);
      assert.deepEqual(ids, [...ids].sort(), `${m.label} pushes its records sorted by id`);
      assert.ok(!JSON.stringify(p.args.value).includes("avatar"), `${m.label} never pushes an avatar`);
    }
  }
  assert.equal(JSON.parse(await storedPeers(a)).find((r) => r.id === "222222222").avatar, SEED_A[1].avatar, "A keeps its own avatar");

  // Both home views list B's recent device.
  for (const m of machines) {
    await m.page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
    await m.page.locator('.recent[data-id="444444444"]').waitFor({ timeout: 10_000 });
  }
  await shots(a.page, "devices-home-a");
  await shots(b.page, "devices-home-b");

  // A removes the recent device (never saved): B's book gets the tombstone.
  await a.page.locator('.recent[data-id="444444444"] [data-action="remove"]').click();
  await until(
    async () => JSON.parse((await storedPeers(b)) ?? "[]").find((r) => r.id === "444444444")?.removed !== undefined,
    10_000,
    "the removal on A reaching B",
  );
  await b.page.locator('.recent[data-id="444444444"]').waitFor({ state: "detached", timeout: 10_000 });
  await sameBook(a, b, "both books after the removal");

  // B saves a device and signs out before its push is due: nothing leaves B.
  const before = peerPuts(b).length;
  await b.page.locator('.recent[data-id="666666666"] [data-action="save"]').click();
  const out = await invoke(b.page, "account_logout", {});
  assert.equal(out.ok, true, JSON.stringify(out));
  assert.equal((await invoke(b.page, "account_status", {})).value?.signed_in, false, "B is signed out");
  await new Promise((done) => setTimeout(done, 3_500));
  assert.equal(peerPuts(b).length, before, "nothing is pushed after the sign-out");
  assert.equal(JSON.parse(await storedPeers(b)).find((r) => r.id === "666666666").saved, true, "the change stands on B");
  assert.notEqual(JSON.parse(await storedPeers(a)).find((r) => r.id === "666666666")?.saved, true, "and never reaches A");
  if (a.tap.substituted.length + b.tap.substituted.length === 0) t.diagnostic("the real account data commands answered every call");
});
