// The display and controllers tabs of the settings page. On the real program
// with a private sound server: the sound sources in the select, a sink loaded
// while the page is open showing up, a stored source that is gone, the stream
// preferences surviving a reload and the virtual display switch in
// config.json. On the scripted harness: two controllers, their order,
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

    // The controllers tab on the real program: a build without game controller
    // support says so rather than listing nothing.
    await page.locator('[data-tab="controllers"]').click();
    const answer = await invoke(page, "controllers", {});
    if (!answer.ok && answer.value === "not available in this build") {
      await page.locator("[data-pads-unavailable]", { hasText: "not available in this build" }).waitFor();
      await shots(page, "settings-controllers-unavailable");
      t.diagnostic("skipped: a virtual pad through /dev/uinput: the controllers command is not available in this build");
    } else {
      let uinput = true;
      try {
        accessSync("/dev/uinput", constants.W_OK);
      } catch {
        uinput = false;
      }
      t.diagnostic(uinput ? "the controllers command answers; the virtual pad proof is the controller service's" : "skipped: /dev/uinput not available");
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
