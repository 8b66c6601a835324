// The display and controllers tabs of the settings page. On the real program
// with a private sound server: the sound sources in the select, a sink loaded
// while the page is open showing up, a stored source that is gone, the stream
// preferences surviving a reload, the virtual display switch in
// config.json, and the controllers tab over the real list (a uinput pad's
// card where /dev/uinput can be written). On the scripted harness: two controllers, their order,
// emulation, rumble and disabled pushes, and one unplugged keeping its slot.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { calls, invoke, launchBrowser, openPage, script, shots, startAccountStandin, startServed, until, waitCall } from "../lib/harness.mjs";
import { mainWith } from "../lib/pages.mjs";

let browser;
let context;
before(async () => {
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
});
after(async () => {
  await browser?.close();
});

// A sound server of the test's own (its own socket, no autospawn) with two null sinks.
async function disp_startPulse(dir) {
  mkdirSync(dir, { mode: 0o700 });
  const socket = join(dir, "native");
  const script = join(dir, "server.pa");
  writeFileSync(
    script,
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n` +
      "load-module module-null-sink sink_name=disp_one\nload-module module-null-sink sink_name=disp_two\nset-default-sink disp_one\n",
  );
  writeFileSync(join(dir, "client.conf"), "autospawn = no\n");
  const child = spawn(
    "pulseaudio",
    ["-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
      "--high-priority=no", "--disallow-exit=no", "--log-target=stderr", "--log-level=error", "-F", script],
    { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: join(dir, "config") }, stdio: ["ignore", "ignore", "pipe"] },
  );
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  await until(() => existsSync(socket) || child.exitCode !== null, 20_000, "the sound server");
  if (child.exitCode !== null) throw new Error(`pulseaudio ended:\n${err}`);
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_CLIENTCONFIG: join(dir, "client.conf") };
  return {
    env,
    pactl: (...args) => spawnSync("pactl", args, { env: { ...process.env, ...env }, encoding: "utf8", timeout: 10_000 }),
    stop: async () => {
      if (child.exitCode !== null) return;
      child.kill("SIGTERM");
      await Promise.race([new Promise((r) => child.once("exit", r)), new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

const disp_options = (page) => page.locator('[data-row="audioInput"] option').allTextContents();

// A virtual Xbox 360 pad (vendor 045e, product 028e) through the kernel's
// uinput, made by a small Python child that holds it until its stdin closes;
// null when /dev/uinput cannot be written here.
function disp_uinputPad() {
  try {
    accessSync("/dev/uinput", constants.W_OK);
  } catch {
    return null;
  }
  const program = `
import fcntl, os, struct, sys
fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
EV_KEY, EV_ABS = 1, 3
UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_ABSBIT = 0x40045564, 0x40045565, 0x40045567
fcntl.ioctl(fd, UI_SET_EVBIT, EV_KEY)
for key in (0x130, 0x131, 0x133, 0x134, 0x136, 0x137, 0x13a, 0x13b, 0x13c, 0x13d, 0x13e):
    fcntl.ioctl(fd, UI_SET_KEYBIT, key)
fcntl.ioctl(fd, UI_SET_EVBIT, EV_ABS)
axes = {0: (-32768, 32767), 1: (-32768, 32767), 3: (-32768, 32767), 4: (-32768, 32767), 2: (0, 255), 5: (0, 255), 16: (-1, 1), 17: (-1, 1)}
absmax, absmin = [0] * 64, [0] * 64
for code, (lo, hi) in axes.items():
    fcntl.ioctl(fd, UI_SET_ABSBIT, code)
    absmin[code], absmax[code] = lo, hi
dev = struct.pack("80sHHHHi", b"Kestrune Page Pad", 3, 0x045E, 0x028E, 0x0110, 0)
dev += struct.pack("64i", *absmax) + struct.pack("64i", *absmin) + struct.pack("64i", *([0] * 64)) + struct.pack("64i", *([0] * 64))
os.write(fd, dev)
fcntl.ioctl(fd, 0x5501)
print("ready", flush=True)
sys.stdin.read()
fcntl.ioctl(fd, 0x5502)
`;
  const child = spawn("python3", ["-c", program], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => String(d).includes("ready") && resolve());
    child.once("exit", (code) => reject(new Error(`the uinput pad ended (${code}):\n${err}`)));
    setTimeout(() => reject(new Error("the uinput pad was not made within 10 s")), 10_000);
  });
  return {
    ready,
    stop: async () => {
      if (child.exitCode !== null) return;
      child.stdin.end();
      await Promise.race([new Promise((r) => child.once("exit", r)), new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

test("on the real program: the sound sources, a new sink, a missing source, the stream preferences and the virtual display", { timeout: 150_000 }, async (t) => {
  const exe = process.env.KESTRUNE_PROGRAM;
  if (!exe) throw new Error("KESTRUNE_PROGRAM names the program");
  if (spawnSync("pulseaudio", ["--version"]).status !== 0) return t.skip("pulseaudio is not installed");
  // Signed out, the page shows the gate: the settings need an account.
  if (!process.env.KESTRUNE_ACCOUNT_STANDIN) return t.skip("KESTRUNE_ACCOUNT_STANDIN is not set");
  const email = "display@x.test";
  const password = "pw-display-1";
  const standin = await startAccountStandin([[email, password]]);
  const home = mkdtempSync(join(tmpdir(), "kestrune-settings-display-"));
  const dir = join(home, "config", "com.kestrune.app");
  const file = join(dir, "config.json");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(file, JSON.stringify({ relay: "127.0.0.1:9", audio_input: "disp_gone.monitor", ui_hardware_accel: false }), { mode: 0o600 });
  const stored = () => {
    try {
      return JSON.parse(readFileSync(file, "utf8"));
    } catch {
      return {};
    }
  };
  const pulse = await disp_startPulse(join(home, "pulse"));
  let real;
  try {
    real = await startServed({ exe, home, env: { ...pulse.env, ...standin.env } });
    const page = await openPage(context, real, "main");
    const signedIn = await invoke(page, "account_login", { server: "", email, password });
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
    await page.reload();
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 15_000 });
    await page.locator('[data-nav="settings"]').click();
    await page.locator('[data-pane="display"]').waitFor();

    await until(async () => (await disp_options(page)).includes("disp_two.monitor"), 15_000, "the sinks' monitors in the select");
    const first = await disp_options(page);
    assert.equal(first[0], "Default output");
    assert.ok(first.includes("disp_one.monitor"), JSON.stringify(first));
    assert.equal(first.at(-1), "disp_gone.monitor — This sound source is not there.", "the stored source that is gone comes last, marked");
    assert.equal(await page.locator('[data-row="audioInput"]').inputValue(), "disp_gone.monitor");
    await shots(page, "settings-display-sources");

    // A third sink while the page is open: the 10 s poll brings it in.
    const loaded = pulse.pactl("load-module", "module-null-sink", "sink_name=disp_three");
    assert.equal(loaded.status, 0, loaded.stderr);
    const t0 = Date.now();
    await until(async () => (await disp_options(page)).includes("disp_three.monitor"), 12_000, "the new sink's monitor within 12 s");
    t.diagnostic(`the new sink showed after ${Date.now() - t0} ms`);

    // Choosing a listed source stores it; the missing mark goes.
    await page.locator('[data-row="audioInput"]').selectOption("disp_two.monitor");
    await until(() => stored().audio_input === "disp_two.monitor", 10_000, "the source in config.json");
    assert.equal((await disp_options(page)).some((o) => o.includes("not there")), false);

    // Virtual display off stores "off"; on again stores "auto".
    const vd = page.getByRole("switch", { name: "Virtual display" });
    assert.equal(await vd.getAttribute("aria-checked"), "true", "absent counts as auto, so on");
    await vd.click();
    await until(() => stored().virtual_display === "off", 10_000, "virtual_display off in config.json");

    // 4K and a custom 75 fps survive a reload; 29 is refused and the input goes back to 75.
    await page.locator('[data-group="advancedHosting"] > summary').click();
    await page.locator('[data-group="advancedHosting"] [data-value="4K"]').click();
    await page.locator('[data-row="fps"]').selectOption("custom");
    const custom = page.locator('[data-row="customFps"]');
    await custom.fill("75");
    await custom.press("Tab");
    await until(async () => JSON.parse((await page.evaluate(() => localStorage.getItem("kestrune.stream.v1"))) ?? "{}").fps === 75, 5000, "75 fps stored");
    await custom.fill("29");
    await custom.press("Tab");
    assert.equal(await custom.inputValue(), "75");
    const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem("kestrune.stream.v1")));
    assert.deepEqual([prefs.resolution, prefs.fps], ["4K", 75]);
    await shots(page, "settings-display-hosting");

    await page.reload();
    await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 15_000 });
    await page.locator('[data-nav="settings"]').click();
    await page.locator('[data-group="advancedHosting"] > summary').click();
    assert.equal(await page.locator('[data-group="advancedHosting"] [data-value="4K"]').getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator('[data-row="fps"]').inputValue(), "custom");
    assert.equal(await page.locator('[data-row="customFps"]').inputValue(), "75");
    assert.equal(await page.getByRole("switch", { name: "Virtual display" }).getAttribute("aria-checked"), "false");

    // The controllers tab on the real program: the real list, which is empty
    // with no pad attached.
    await page.locator('[data-tab="controllers"]').click();
    const answer = await invoke(page, "controllers", {});
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.ok(Array.isArray(answer.value), JSON.stringify(answer));
    if (answer.value.length === 0) {
      await page.locator("[data-pads-none]", { hasText: "No controllers connected." }).waitFor();
      assert.equal(await page.locator("[data-pad-count]").textContent(), "0/0");
      assert.equal(await page.locator("[data-pads-unavailable]").count(), 0, "the list answers, so no unavailable note");
      await shots(page, "settings-controllers-none");
    }
    // A virtual Xbox 360 pad through /dev/uinput: its card.
    const pad = disp_uinputPad();
    if (!pad) {
      t.diagnostic("skipped: a virtual pad's card: /dev/uinput not available");
    } else {
      try {
        await pad.ready;
        const card = page.locator("[data-pad]", { hasText: "Kestrune Page Pad" });
        await card.waitFor({ timeout: 15_000 });
        assert.equal(await card.locator("[data-kind]").textContent(), "Xbox");
        assert.equal(await card.locator("[data-slot]").textContent(), `Slot ${answer.value.length + 1}`);
        assert.equal(await page.locator("[data-pad-count]").textContent(), `${answer.value.length + 1}/${answer.value.length + 1}`);
        await shots(page, "settings-controllers-uinput");
      } finally {
        await pad.stop();
      }
    }
    await page.close();
  } finally {
    await real?.stop();
    await pulse.stop();
    standin.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

const ok = (value) => [{ ok: true, value }];
const HARNESS_BASE = {
  account_status: ok({ signed_in: true, guest: false, user: { id: "u1", email: "ada@example.org", name: "Ada" } }),
  get_config: ok({ relay: "127.0.0.1:9", network_mode: "auto", node_port: 0, device_name: "Desk", avatar_mode: "user" }),
  set_config: ok(null),
  go_online: ok("123456789"),
  session_password: ok("pw"),
  auto_connect_target: ok(null),
  local_caps: ok({ platform: "linux", encoders: [{ id: "vaapi" }], decoders: [{ codec: "h264", ok: true }] }),
  window_button_layout: ok(""),
  device_user_name: ok("ada"),
  list_audio_sources: ok(["a.monitor"]),
  set_stream_settings: ok(null),
  set_controller_order: ok(null),
  set_controller_emulation: ok(null),
  set_controller_rumble: ok(null),
  set_disabled_controllers: ok(null),
  test_controller_rumble: ok(null),
};
const PAD_A = { uuid: "pad-a", index: 0, name: "Pad A", label: "Xbox", connected: true, battery: 80 };
const PAD_B = { uuid: "pad-b", index: 1, name: "Pad B", label: "DualShock 4", connected: true };

test("on the scripted harness: two controllers, their pushes, and an unplugged one keeping its slot", { timeout: 120_000 }, async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  const app = await startServed({ exe });
  try {
    const { page, fresh } = await mainWith(context, app, { ...HARNESS_BASE, controllers: ok([PAD_A, PAD_B]) });
    await page.locator('[data-nav="settings"]').click();
    await page.locator('[data-tab="controllers"]').click();
    const card = (uuid) => page.locator(`[data-pad="${uuid}"]`);
    await card("pad-b").waitFor();
    assert.equal(await card("pad-a").locator("[data-slot]").textContent(), "Slot 1");
    assert.equal(await card("pad-b").locator("[data-slot]").textContent(), "Slot 2");
    assert.equal(await card("pad-b").locator("[data-kind]").textContent(), "DualShock 4");
    assert.equal(await card("pad-a").locator("[data-battery]").textContent(), "80%");
    assert.equal(await page.locator("[data-pad-count]").textContent(), "2/2");
    // The list appended both: the order is pushed once.
    // (The main window pushes the stored order once at start; the list's append is the push after it.)
    const orders = await waitCall(page, "set_controller_order", { match: (c) => fresh(c) && c.args.order.length === 2 });
    assert.deepEqual(orders.at(-1).args.order, ["pad-a", "pad-b"]);
    const orderPushes = async () => (await calls(page, "set_controller_order")).filter(fresh).length;
    const base = await orderPushes();
    await shots(page, "settings-controllers");

    // B up: the order swaps and is pushed.
    await card("pad-b").getByRole("button", { name: "Move up" }).click();
    const swapped = await waitCall(page, "set_controller_order", { count: base + 1, match: fresh });
    assert.deepEqual(swapped.at(-1).args.order, ["pad-b", "pad-a"]);
    assert.equal(await card("pad-b").locator("[data-slot]").textContent(), "Slot 1");
    // B up again: it is first and nothing was appended, so nothing is saved or pushed.
    await card("pad-b").getByRole("button", { name: "Move up" }).click();

    await card("pad-a").locator('[data-value="ds4"]').click();
    const emu = await waitCall(page, "set_controller_emulation", { match: (c) => fresh(c) && c.args.map["pad-a"] === "ds4" });
    assert.deepEqual(emu.at(-1).args.map, { "pad-a": "ds4" });

    const test = card("pad-a").locator("[data-test]");
    assert.equal(await test.isDisabled(), false);
    await test.click();
    const rumbleTests = await waitCall(page, "test_controller_rumble", { match: fresh });
    assert.deepEqual(rumbleTests.at(-1).args, { uuid: "pad-a" });
    await card("pad-a").locator('[data-value="off"]').click();
    await waitCall(page, "set_controller_rumble", { match: (c) => fresh(c) && c.args.map["pad-a"] === "off" });
    assert.equal(await test.isDisabled(), true, "rumble off disables the test");

    await card("pad-b").locator("[data-enable]").click();
    const disabled = await waitCall(page, "set_disabled_controllers", { match: (c) => fresh(c) && c.args.uuids.length === 1 });
    assert.deepEqual(disabled.at(-1).args.uuids, ["pad-b"]);
    assert.equal(await card("pad-b").locator("[data-enable]").getAttribute("aria-pressed"), "false");
    assert.equal(await orderPushes(), base + 1, "the move with no neighbour pushed an order");

    // B unplugged: it drops out of the list; plugged in again it is back in slot 1.
    await script(page, "controllers", ok([PAD_A]));
    await card("pad-b").waitFor({ state: "detached", timeout: 6000 });
    assert.equal(await card("pad-a").locator("[data-slot]").textContent(), "Slot 1");
    await script(page, "controllers", ok([{ ...PAD_A }, { ...PAD_B }]));
    await card("pad-b").waitFor({ timeout: 6000 });
    assert.equal(await card("pad-b").locator("[data-slot]").textContent(), "Slot 1");
    assert.equal(await card("pad-a").locator("[data-slot]").textContent(), "Slot 2");
    assert.equal(await orderPushes(), base + 1, "a pad known to the order is not appended again");
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem("kestrune.ui.v1")));
    assert.deepEqual(saved.controllerOrder, ["pad-b", "pad-a"]);
    await page.close();
  } finally {
    await app.stop();
  }
});
