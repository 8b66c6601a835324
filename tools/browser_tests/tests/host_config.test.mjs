// The settings record on the real program in served mode, with a private
// KESTRUNE_HOME, through the commands the settings page calls: the defaults
// of a fresh home, wrong values refused with their key named and nothing
// stored, the page's relay ignored, keys config.json holds that this version
// does not know kept through every kind of save, and a damaged config.json
// kept aside under a free name.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { invoke, launchBrowser, openPage, startAccountStandin, startServed, until } from "../lib/harness.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext();
});
after(async () => {
  await browser?.close();
});

const KEYS = ["relay", "relay_keys", "use_local_relay", "network_mode", "device_name", "language", "unattended_access",
  "connect_password", "transmit_audio", "mute_host_audio", "audio_input", "node_port", "avatar_mode", "native_video",
  "audio_layout", "ui_hardware_accel", "request_admin", "virtual_display", "record_incoming", "allow_terminal",
  "guest_terminal", "alert_notifications", "port_mapping"];

function freshHome() {
  const home = mkdtempSync(join(tmpdir(), "kestrune-config-"));
  const dir = join(home, "config", "com.kestrune.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { home, dir, file: join(dir, "config.json") };
}

async function withProgram(home, env, body) {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  const app = await startServed({ exe, home, env });
  try {
    const page = await openPage(context, app, "main", "session=0");
    await body(page);
    await page.close();
  } finally {
    await app.stop();
  }
}

async function config(page) {
  const r = await invoke(page, "get_config", {});
  assert.equal(r.ok, true, JSON.stringify(r));
  return r.value;
}

test("wrong values are refused with their key named, and nothing is stored", { timeout: 120_000 }, async () => {
  const { home, file } = freshHome();
  try {
    await withProgram(home, {}, async (page) => {
      const fresh = await config(page);
      assert.deepEqual(Object.keys(fresh), KEYS, "get_config answers the keys in their order");
      assert.equal(fresh.network_mode, "auto");
      assert.equal(fresh.node_port, 0);
      assert.equal(fresh.connect_password, "");

      // One stored save first, so that the file exists to be compared.
      const saved = await invoke(page, "set_config", { config: { ...fresh, device_name: "Config Desk", node_port: 40555 } });
      assert.deepEqual(saved, { ok: true, value: null });
      const stored = readFileSync(file);
      const shown = await config(page);
      assert.equal(shown.device_name, "Config Desk");

      const refused = [
        ["node_port", 70000], ["node_port", -1], ["node_port", 1.5], ["node_port", "80"],
        ["network_mode", "P2P"], ["language", "de"], ["audio_layout", "mono"], ["virtual_display", "on"],
        ["ui_hardware_accel", "yes"], ["relay_keys", { a: 1 }],
      ];
      for (const [key, value] of refused) {
        const r = await invoke(page, "set_config", { config: { ...shown, [key]: value } });
        assert.equal(r.ok, false, `${key} ${JSON.stringify(value)} was taken`);
        const prefix = `invalid args \`config\` for command \`set_config\`: \`${key}\`: `;
        assert.ok(String(r.value).startsWith(prefix), `${key} ${JSON.stringify(value)}: ${r.value}`);
        assert.ok(String(r.value).length > prefix.length, "the reader's own description follows the key");
        assert.deepEqual(readFileSync(file), stored, `${key} ${JSON.stringify(value)} changed config.json`);
        assert.deepEqual(await config(page), shown, `${key} ${JSON.stringify(value)} changed the settings`);
      }
      for (const key of ["relay", "network_mode", "device_name", "language", "unattended_access"]) {
        const { [key]: _, ...rest } = shown;
        const r = await invoke(page, "set_config", { config: rest });
        assert.equal(r.ok, false, `a record without ${key} was taken`);
        assert.match(String(r.value), new RegExp(`^invalid args \`config\` for command \`set_config\`: .*${key}`));
        assert.deepEqual(readFileSync(file), stored, `a record without ${key} changed config.json`);
      }

      // The page's relay is not the page's to set; "always" reads as "auto".
      const r = await invoke(page, "set_config", { config: { ...shown, relay: "10.9.8.7:1", virtual_display: "always" } });
      assert.deepEqual(r, { ok: true, value: null });
      const after = await config(page);
      assert.equal(after.relay, shown.relay, "the page's relay was taken");
      assert.equal(after.virtual_display, "auto");
      assert.equal(JSON.parse(readFileSync(file, "utf8")).relay, shown.relay);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("keys config.json holds that this version does not know survive every save", { timeout: 150_000 }, async (t) => {
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const email = "config-keys@x.test";
  const password = "pw-config-keys-1";
  const standin = await startAccountStandin([[email, password]]);
  const { home, file } = freshHome();
  const unknown = { zeta_future: { nested: [1, { deep: "kept", n: 2.5 }], flag: null }, alpha_later: "text" };
  writeFileSync(file, JSON.stringify({ relay: "127.0.0.1:9", device_name: "Old Name", ...unknown }, null, 2), { mode: 0o600 });
  const theirs = () => {
    const o = JSON.parse(readFileSync(file, "utf8"));
    return Object.fromEntries(Object.entries(o).filter(([k]) => !KEYS.includes(k)));
  };
  const keysInFile = () => Object.keys(JSON.parse(readFileSync(file, "utf8")));
  try {
    await withProgram(home, standin.env, async (page) => {
      const current = await config(page);
      assert.deepEqual(await invoke(page, "set_config", { config: { ...current, node_port: 40777 } }), { ok: true, value: null });
      assert.equal(JSON.parse(readFileSync(file, "utf8")).node_port, 40777);
      assert.deepEqual(theirs(), unknown, "set_config dropped or changed unknown keys");
      assert.deepEqual(keysInFile(), [...KEYS, "zeta_future", "alpha_later"], "our keys first, then the file's own in file order");

      // The security tab's connect password.
      const pw = await invoke(page, "set_config", { config: { ...current, node_port: 40777, connect_password: "abcdefgh12" } });
      assert.deepEqual(pw, { ok: true, value: null });
      assert.equal(JSON.parse(readFileSync(file, "utf8")).connect_password, "abcdefgh12");
      assert.deepEqual(theirs(), unknown, "the connect password's save dropped or changed unknown keys");

    });
  } finally {
    standin.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("a damaged config.json is kept aside under a free name, never over an earlier one", { timeout: 120_000 }, async () => {
  const { home, dir, file } = freshHome();
  try {
    const damage = ["{ not json at all", "[1, 2, 3]"];
    const kept = [join(dir, "config.json.bad"), join(dir, "config.json.bad.2")];
    for (const [i, text] of damage.entries()) {
      writeFileSync(file, text, { mode: 0o600 });
      await withProgram(home, {}, async (page) => {
        const shown = await config(page);
        assert.equal(shown.network_mode, "auto", "a damaged file reads as the defaults");
        const r = await invoke(page, "set_config", { config: { ...shown, device_name: `Desk ${i}` } });
        assert.deepEqual(r, { ok: true, value: null });
      });
      assert.equal(JSON.parse(readFileSync(file, "utf8")).device_name, `Desk ${i}`);
      for (let j = 0; j <= i; ++j) assert.equal(readFileSync(kept[j], "utf8"), damage[j], `${kept[j]} holds the damaged text`);
      assert.equal(existsSync(join(dir, `config.json.bad.${i + 2}`)), false);
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
