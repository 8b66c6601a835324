// The devices page on the real program against the account stand-in, signed
// in through the form: a seeded offline board with its inventory and alerts,
// a saved device added by keyboard whose password follows an id change, an
// account device renamed and its alert flags changed in its dialog, its
// removal through the confirmation, a picture upload cropped to a square,
// the search across the sections, the KVM dialog's answer in a build that
// cannot provision one, and sign-out. Then, on the scripted harness, the
// answers this machine cannot give: wake helpers, a KVM install failing and
// succeeding, the vault's 409 and 401, an Android device by presence.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { after, before, test } from "node:test";

import { mainWith } from "../lib/pages.mjs";
import { calls, emit, invoke, launchBrowser, openPage, script, shots, startAccountStandin, startRelayStandin, startServed, until, waitCall } from "../lib/harness.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1200, height: 1000 } });
});
after(async () => {
  await browser?.close();
});

const EMAIL = "dev@x.test";
const PASSWORD = "pw-dev-12345";
const INVENTORY = {
  os: "Debian 12",
  kernel: "6.1.0",
  cpu: "Cortex-A76",
  cores: 4,
  threads: 4,
  memory_bytes: 8 * 1024 ** 3,
  disks: [{ mount: "/", total_bytes: 2e12, free_bytes: 150e9, removable: false }],
};

// A PNG of one colour, w by h, made here so the test needs no file.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, 0x80)]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      const f = findFile(p, name);
      if (f) return f;
    } else if (e.name === name) return p;
  }
  return null;
}

test("the devices page against the stand-in", { timeout: 240_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  if (!process.env.KESTRUNE_RELAY_STANDIN) return t.skip("KESTRUNE_RELAY_STANDIN is not set");
  const relay = await startRelayStandin(process.env.KESTRUNE_RELAY_STANDIN);
  const home = mkdtempSync(join(tmpdir(), "kestrune-devices-"));
  const scriptFile = join(home, "standin.script");
  const logFile = join(home, "standin.log");
  writeFileSync(
    scriptFile,
    `account ${EMAIL} ${PASSWORD} name=Dev\n` +
      `device ${EMAIL} Board platform=linux relay_id=222333444 online=false app_version=1.2.3 can_wake=true inventory=${JSON.stringify(INVENTORY)}\n` +
      `device ${EMAIL} "Study PC" platform=windows relay_id=987654321 online=true\n` +
      `alert ${EMAIL} 11 offline Board 300 {"name":"Board"}\n` +
      `alert ${EMAIL} 10 offline Board ${8 * 86400} {"name":"Old Board"}\n`,
  );
  const dir = join(home, "config", "com.kestrune.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ relay: `127.0.0.1:${relay.port}`, device_name: "Desk One", ui_hardware_accel: false }), { mode: 0o600 });
  const requests = () =>
    readFileSync(logFile, "utf8")
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l))
      .filter((r) => typeof r.method === "string");
  const sent = (method, path) => requests().filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

  const standin = await startAccountStandin([], undefined, ["--script", scriptFile, "--log", logFile, "--relay-address", `127.0.0.1:${relay.port}`, "--relay-key", "dev-relay-key"]);
  let real;
  try {
    real = await startServed({ exe, home, env: standin.env });
    const page = await openPage(context, real, "main");
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 20_000 });
    const form = page.locator(".gate form.signin-form");
    await form.locator('input[name="email"]').fill(EMAIL);
    await form.locator('input[name="password"]').fill(PASSWORD);
    await form.locator(".signin-submit").click();
    await page.locator('[data-nav="devices"]').click({ timeout: 20_000 });

    // The seeded board: version, summary, offline, wake; its recent alert only.
    const board = page.locator("[data-device-row]", { hasText: "Board" });
    await board.waitFor({ timeout: 20_000 });
    assert.equal(await board.locator("[data-version]").textContent(), "v1.2.3");
    assert.equal(await board.locator("[data-summary]").textContent(), "Cortex-A76 · 8 GB · 150 GB free");
    assert.equal(await board.locator("[data-state]").textContent(), "Offline");
    await board.locator("[data-wake]").waitFor();
    const alert = page.locator("[data-alert]", { hasText: "Board is offline" });
    await alert.waitFor();
    assert.equal(await alert.locator("[data-alert-body]").textContent(), "It does not answer. Check its power and its network.");
    assert.equal(await page.locator("[data-alert]", { hasText: "Old Board" }).count(), 0, "an 8-day-old alert is shown");
    await shots(page, "devices");

    // A saved device by keyboard only.
    await page.locator("[data-add]").first().focus();
    await page.keyboard.press("Enter");
    await page.locator("[data-saved-name]").waitFor();
    await page.locator("[data-saved-name]").focus();
    await page.keyboard.type("Lab box");
    await page.keyboard.press("Tab");
    await page.keyboard.type("123456780");
    assert.equal(await page.locator("[data-saved-id]").inputValue(), "123 456 780");
    await page.keyboard.press("Tab");
    await page.keyboard.type("lab-pass-1");
    await shots(page, "devices-saved-dialog");
    await page.keyboard.press("Enter");
    const lab = page.locator('[data-saved-row="123456780"]');
    await lab.waitFor();
    assert.equal(await lab.locator("[data-row-id]").textContent(), "123 456 780");
    await until(async () => (await invoke(page, "peer_password_ids", {})).value?.includes("123456780"), 20_000, "the saved password");
    const file = findFile(home, "peer_passwords.json");
    assert.ok(file, "peer_passwords.json was written");
    assert.equal(statSync(file).mode & 0o777, 0o600);

    // Its id changed: the password moves with it.
    await lab.locator("[data-edit]").click();
    await page.locator("[data-saved-id]").fill("123456781");
    await page.locator("[data-saved-save]").click();
    await page.locator('[data-saved-row="123456781"]').waitFor();
    await until(async () => {
      const ids = (await invoke(page, "peer_password_ids", {})).value ?? [];
      return ids.includes("123456781") && !ids.includes("123456780");
    }, 20_000, "the password under the new id");

    // A picture: a 400×200 PNG becomes a 96×96 square.
    await page.locator('[data-saved-row="123456781"] [data-edit]').click();
    await page.locator("[data-picture-file]").setInputFiles({ name: "wide.png", mimeType: "image/png", buffer: png(400, 200) });
    await page.locator('[data-picture="upload"] img').waitFor();
    await shots(page, "devices-saved-picture");
    await page.locator("[data-saved-save]").click();
    const img = page.locator('[data-saved-row="123456781"] [data-row-image]');
    await img.waitFor();
    const size = await img.evaluate(async (el) => {
      const i = new Image();
      i.src = el.getAttribute("src");
      await i.decode();
      return [i.naturalWidth, i.naturalHeight, el.getAttribute("src").slice(0, 23)];
    });
    assert.deepEqual(size, [96, 96, "data:image/jpeg;base64,"]);

    // The search hides what does not match, in every section, and brings it back.
    const visibleRows = () =>
      page.locator("[data-device-row]:not([hidden]) [data-row-name], [data-saved-row]:not([hidden]) [data-row-name]").allTextContents();
    for (const [query, names] of [
      ["board", ["Board"]],
      ["456 781", ["Lab box"]],
      ["987", ["Study PC"]],
      ["nothing like it", []],
    ]) {
      await page.locator("[data-search]").fill(query);
      await until(async () => JSON.stringify((await visibleRows()).sort()) === JSON.stringify(names), 20_000, `the rows shown for "${query}"`);
      if (query !== "board") continue;
      await shots(page, "devices-search");
      // A row left out takes no room and its buttons take no focus.
      const left = await page.locator('[data-device-row]:has-text("Study PC")').evaluate((row) => {
        const button = row.querySelector("[data-connect]");
        button.focus();
        return { height: row.getBoundingClientRect().height, focused: document.activeElement === button };
      });
      assert.deepEqual(left, { height: 0, focused: false });
    }
    assert.equal(await page.locator('[data-section="saved"]').isVisible(), false, "the saved section shows with no saved match");
    await page.locator("[data-search]").fill("");
    await until(async () => (await visibleRows()).length === 4, 20_000, "every row shown again");

    // The account device dialog: a rename, then only the changed alert flag.
    const study = page.locator("[data-device-row]", { hasText: "Study PC" });
    const studyId = await study.getAttribute("data-device-row");
    await study.locator("[data-edit]").click();
    const dialog = page.locator("[data-account-dialog]");
    await dialog.waitFor();
    await shots(page, "devices-account-dialog");
    await page.locator("[data-account-name-input]").fill("Den");
    await page.locator("[data-account-save]").click();
    await until(() => sent("PATCH", `/v1/devices/${studyId}`).length >= 1, 20_000, "the rename's PATCH");
    assert.deepEqual(sent("PATCH", `/v1/devices/${studyId}`)[0].body, { name: "Den" });
    const den = page.locator(`[data-device-row="${studyId}"]`, { hasText: "Den" });
    await den.waitFor();
    await den.locator("[data-edit]").click();
    await dialog.waitFor();
    await page.getByRole("switch", { name: "Offline" }).first().click();
    await page.locator("[data-account-save]").click();
    await until(() => sent("PATCH", `/v1/devices/${studyId}`).length >= 2, 20_000, "the alerts' PATCH");
    assert.deepEqual(sent("PATCH", `/v1/devices/${studyId}`)[1].body, { alert_offline: true });

    // Removal through the confirmation.
    await den.locator("[data-remove]").click();
    const confirm = page.getByRole("dialog", { name: "Remove the device?" });
    await confirm.waitFor();
    await shots(page, "devices-remove");
    await confirm.locator("[data-remove-confirm]").click();
    await den.waitFor({ state: "detached" });
    assert.equal(sent("DELETE", `/v1/devices/${studyId}`).length, 1);

    // This build cannot provision a KVM device yet: the dialog says so at its first step.
    await page.locator("[data-kvm-add]").click();
    await page.locator("[data-kvm-address]").fill("127.0.0.1");
    await page.locator("[data-kvm-password]").fill("kvm-pass");
    await page.locator("[data-kvm-install]").click();
    await page.locator("[data-kvm-error]").waitFor();
    assert.equal(await page.locator("[data-kvm-error]").textContent(), "not available in this build");
    const kvmMarks = await page.locator("[data-kvm-steps] li").evaluateAll((l) => l.map((e) => `${e.dataset.step}:${e.dataset.mark}`));
    assert.deepEqual(kvmMarks, ["signin:failed", "package:waiting", "install:waiting", "account:waiting", "start:waiting"]);
    await page.keyboard.press("Escape");
    await page.locator("[data-kvm-error]").waitFor({ state: "detached" });

    // Signing out takes the account's devices and alerts away at once, in the
    // same document: the sign-in form stands where the page was.
    await page.evaluate(() => (window.__sameDocument = true));
    assert.equal((await invoke(page, "account_logout", {})).ok, true);
    await page.locator('[data-section="account"]').waitFor({ state: "detached" });
    await page.locator(".gate form.signin-form").waitFor();
    assert.equal(await page.locator("[data-device-row], [data-alert]").count(), 0);
    assert.equal(await page.evaluate(() => window.__sameDocument), true, "the page was reloaded");
    await page.close();
  } finally {
    await real?.stop();
    standin.stop?.();
    standin.child?.kill("SIGTERM");
    relay.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

const ok = (value, delayMs = 0) => ({ ok: true, value, delayMs });
const no = (value, delayMs = 0) => ({ ok: false, value, delayMs });
const ACCOUNT = { signed_in: true, guest: false, server: "https://acc.test", vault: "locked", user: { id: "u1", email: "ada@example.org", name: "Ada" } };
const DEVICES = [
  { id: "dev-board", name: "Board", platform: "linux", relay_id: "222333444", online: false, can_wake: true },
  { id: "dev-phone", name: "Phone", platform: "android", relay_id: "555666777", online: true },
  { id: "dev-tab", name: "Tablet", platform: "android", relay_id: "555666778", online: true },
];
const HARNESS_BASE = {
  account_status: [ok(ACCOUNT)],
  get_config: [ok({ relay: "127.0.0.1:9", network_mode: "auto", node_port: 0, device_name: "Desk", avatar_mode: "user" })],
  set_config: [ok(null)],
  go_online: [ok("123456789")],
  session_password: [ok("pw")],
  auto_connect_target: [ok(null)],
  local_caps: [ok({ platform: "linux", encoders: [], decoders: [] })],
  window_button_layout: [ok("")],
  device_user_name: [ok("ada")],
  account_devices: [ok(DEVICES)],
  account_shared_devices: [ok([])],
  account_guest_machines: [ok([])],
  account_presence: [ok(["555666777"])],
  account_alerts: [ok([])],
  peer_password_ids: [ok([])],
  lan_devices: [ok([])],
};

test("on the scripted harness: wake notes, the KVM install, the vault's refusals, an Android device by presence", { timeout: 180_000 }, async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  const app = await startServed({ exe });
  try {
    const { page, fresh } = await mainWith(context, app, {
      ...HARNESS_BASE,
      // Only the first refresh answers: what the rows show later comes from
      // answers that arrived after the device list, not from a newer list.
      account_devices: [ok(DEVICES), ok(DEVICES, 60_000)],
      account_wake_device: [ok({ helpers: 2 }), ok({ helpers: 0 }), no({ status: 502, detail: "The wake failed" })],
      account_vault_unlock: [no({ status: 409, detail: "The vault cannot be opened with this password." }), no({ status: 401, detail: "Wrong password" })],
      kvm_add: [no({ status: null, detail: "The device package could not be fetched." }, 1500), ok({ name: "Rack KVM", check: { screen: [1920, 1080], fps: 29.97, error: null } }, 1500)],
    });
    await page.locator('[data-nav="devices"]').click();
    const board = page.locator('[data-device-row="dev-board"]');
    await board.waitFor({ timeout: 20_000 });

    // Android: reachable by presence connects; the other is client-only.
    const phone = page.locator('[data-device-row="dev-phone"]');
    const tablet = page.locator('[data-device-row="dev-tab"]');
    await phone.locator("[data-connect]").waitFor();
    await tablet.locator("[data-client-only]").waitFor();
    assert.equal(await tablet.locator("[data-connect]").count(), 0);
    const asked = await waitCall(page, "account_presence", { match: fresh });
    assert.deepEqual([...asked.at(-1).args.ids].sort(), ["555666777", "555666778"]);

    // Wake: helpers 2, then 0, then an error.
    const note = board.locator("[data-wake-note]");
    for (const [n, text] of [
      [1, "Wake-up signal sent."],
      [2, "Wake-up signal sent, but no other device of the account is on that network."],
      [3, "The wake failed"],
    ]) {
      await board.locator("[data-wake]").click();
      await waitCall(page, "account_wake_device", { count: n, match: fresh });
      await until(async () => (await note.textContent()) === text, 20_000, `the wake note "${text}"`);
    }
    assert.match(await note.getAttribute("class"), /bad/);

    // The vault: 409 offers the reset, 401 does not.
    await page.locator("[data-vault-password]").fill("vault-pass");
    await page.locator("[data-vault-unlock]").click();
    await page.locator("[data-vault-reset]").waitFor();
    await shots(page, "devices-vault");
    await page.locator("[data-vault-unlock]").click();
    await page.locator("[data-vault-error]", { hasText: "Wrong password" }).waitFor();
    assert.equal(await page.locator("[data-vault-reset]").count(), 0);

    // KVM: fails at the package step, then succeeds at 29.97 fps shown as 30.
    await page.locator("[data-kvm-add]").click();
    await page.locator("[data-kvm-address]").fill("192.168.1.20");
    await page.locator("[data-kvm-password]").fill("kvm-pass");
    await page.locator("[data-kvm-password]").press("Enter");
    await waitCall(page, "kvm_add", { count: 1, match: fresh });
    await emit(page, "kvm-progress", { step: "package" });
    await page.locator("[data-kvm-error]").waitFor();
    const marks = await page.locator("[data-kvm-steps] li").evaluateAll((l) => l.map((e) => `${e.dataset.step}:${e.dataset.mark}`));
    assert.deepEqual(marks, ["signin:done", "package:failed", "install:waiting", "account:waiting", "start:waiting"]);
    assert.equal(await page.locator("[data-kvm-error]").textContent(), "The device package could not be fetched.");
    await shots(page, "devices-kvm-failed");
    await page.locator("[data-kvm-install]").click();
    await page.locator("[data-kvm-done]").waitFor();
    assert.equal(await page.locator("[data-kvm-video]").textContent(), "Video: 1920×1080 at 30 fps.");
    const sentArgs = (await waitCall(page, "kvm_add", { count: 2, match: fresh })).at(-1).args;
    assert.deepEqual(sentArgs, { address: "192.168.1.20", user: "admin", password: "kvm-pass", name: "", allowAgent: false });
    await shots(page, "devices-kvm-done");
    await page.locator("[data-kvm-close]").click();
    await page.close();
  } finally {
    await app.stop();
  }
});
