// An account alert end to end in served mode: a private session bus with a
// notification server of the test's own, a sign-up through the bridge, and a
// live "disk_low" alert that the account stand-in pushes over the new link:
// the desktop notification says it in words and account.json keeps the
// alert's id as the last one seen.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";

import { invoke, launchBrowser, openPage, startAccountStandin, startServed, until } from "../lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const NOTIFY_SERVER = join(here, "..", "..", "..", "platform", "tests", "data", "notify_server.py");
const STANDIN = process.env.KESTRUNE_ACCOUNT_STANDIN;
const ALERT_ID = 7301;
const ALERT = {
  type: "alert",
  alert: {
    id: ALERT_ID,
    kind: "disk_low",
    device_id: "5d0c3c62-8d55-4e8e-9b7c-1f6f1f0c2a10",
    created_at: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
    detail: { name: "Den", mount: "/home", free_bytes: 7_500_000_000, total_bytes: 250_000_000_000 },
  },
};

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

function missing() {
  if (!STANDIN) return "KESTRUNE_ACCOUNT_STANDIN is not set";
  if (!existsSync("/usr/bin/dbus-daemon")) return "no dbus-daemon (scripts/setup installs dbus)";
  const gi = spawnSync("python3", ["-c", "from gi.repository import Gio"], { stdio: "ignore" });
  if (gi.status !== 0) return "no python3-gi for the notification server (scripts/setup installs it)";
  return null;
}

// A session bus of the test's own; its address.
async function privateBus(dir) {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${join(dir, "bus")}`], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  cleanups.push(() => child.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the session bus printed no address")), 10_000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
}

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const p = join(dir, entry);
    if (statSync(p).isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (entry === name) return p;
  }
  return null;
}

test("a pushed disk alert becomes a worded desktop notification and the last one seen", { timeout: 90_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const dir = mkdtempSync(join(tmpdir(), "kestrune-alerts-"));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const bus = await privateBus(dir);
  const shown = join(dir, "shown.jsonl");
  const server = spawn("python3", [NOTIFY_SERVER, shown, "body"], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    stdio: ["ignore", "inherit", "inherit"],
  });
  cleanups.push(() => server.kill("SIGTERM"));
  await until(() => existsSync(`${shown}.ready`), 10_000, "the notification server");

  // The alert follows each link's welcome by 1.5 s.
  const standin = await startAccountStandin([], STANDIN, ["--link-push", "1500", JSON.stringify(ALERT)]);
  cleanups.push(() => standin.stop());
  process.env.KESTRUNE_ACCOUNT_SERVER = standin.base;
  process.env.KESTRUNE_ACCOUNT_CA_FILE = standin.ca;
  const app = await startServed({ env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  cleanups.push(() => app.stop());
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const page = await openPage(await browser.newContext(), app, "main", "session=0");
  await page.evaluate(() => {
    window.__alerts = [];
    return window.__KESTRUNE_IPC__.listen("account-alert", (p) => window.__alerts.push(p));
  });

  const up = await invoke(page, "account_signup", { server: "", email: "den@x.test", password: "pw-den-alerts", name: "Den" });
  assert.equal(up.ok, true, JSON.stringify(up.value));
  const lines = () => (existsSync(shown) ? readFileSync(shown, "utf8").split("\n").filter(Boolean).map(JSON.parse) : []);
  await until(() => lines().length > 0, 15_000, "the desktop notification");
  const [n] = lines();
  assert.equal(n.title, "Den: the disk is almost full");
  assert.equal(n.body, "/home has 7.5 GB free of 250 GB.");
  const heard = await page.evaluate(() => window.__alerts);
  assert.ok(heard.some((list) => Array.isArray(list) && list.some((a) => a.id === ALERT_ID)), JSON.stringify(heard));

  await until(() => {
    const file = findFile(app.home, "account.json");
    return file && JSON.parse(readFileSync(file, "utf8")).alert_seen === ALERT_ID;
  }, 5000, `account.json's "alert_seen" to be ${ALERT_ID}`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(lines().length, 1, "one alert, one notification");
});
