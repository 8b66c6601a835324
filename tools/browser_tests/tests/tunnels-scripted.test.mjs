// The tunnels page on the scripted harness, for what the account stand-in
// does not say: an allowance used up and blocked, a computer at its tunnel
// limit, another computer's tunnel that only it can turn on, a name the
// server refuses with 409, tunnels not offered, and an unreachable account.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, script, shots, startServed, waitCall } from "../lib/harness.mjs";
import { mainWith } from "../lib/pages.mjs";

let app;
let browser;
let context;
before(async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  app = await startServed({ exe });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const ok = (value) => [{ ok: true, value }];
const BASE = {
  account_status: ok({ signed_in: true, guest: false, user: { id: "u1", email: "ada@example.org", name: "Ada" } }),
  get_config: ok({ relay: "127.0.0.1:9", device_name: "Desk One" }),
  set_config: ok(null),
  go_online: ok("123456789"),
  session_password: ok("pw"),
  auto_connect_target: ok(null),
  local_caps: ok({ platform: "linux", encoders: [], decoders: [] }),
  window_button_layout: ok(""),
  set_stream_settings: ok(null),
  forwards_list: ok({ forwards: [] }),
};

const tunnel = (over) => ({
  id: "t-mine", name: "cam", url: "https://cam.tunnels.example", label: "Camera", host_header: "localhost:8123", enabled: true,
  device_id: "d-mine", device_name: "Desk One", this_device: true, detached: false, online: true,
  created_at: "2026-12-01T10:00:00Z", last_used_at: null, month_bytes: 1_250_000, target: "http://localhost:8123", ...over,
});
const LIST = {
  available: true,
  domain: "tunnels.example",
  usage: { month_bytes: 5_000_000_000, cap_bytes: 5_000_000_000, blocked: true },
  max_per_device: 1,
  service: { available: false, on: false, online: false },
  socket: "online",
  tunnels: [
    tunnel({}),
    tunnel({ id: "t-far", name: "nas", url: "https://nas.tunnels.example", label: "NAS <i>web</i>", host_header: null, enabled: false,
      device_id: "d-far", device_name: "Attic", this_device: false, online: false, month_bytes: 0, target: undefined }),
  ],
};

async function openTunnels(page) {
  await page.locator('[data-nav="tunnels"]').click();
  await page.locator(".tunnels-page").waitFor();
}

test("a blocked allowance, a full computer, another computer's tunnel, and a name taken", { timeout: 120_000 }, async () => {
  const { page, fresh } = await mainWith(context, app, { ...BASE, tunnels_list: ok(LIST) });
  await openTunnels(page);
  const mine = page.locator('[data-group="this"] [data-tunnel="t-mine"]');
  await mine.waitFor();
  assert.equal(await mine.getAttribute("data-state"), "online");
  assert.equal(await page.locator('[role="meter"]').getAttribute("aria-valuenow"), "100");
  assert.equal(await page.locator("[data-usage-of]").textContent(), "5.0 GB of 5.0 GB");
  assert.equal(await page.locator("[data-usage-note]").textContent(), "The tunnels stop until next month.");
  const newButton = page.locator(".kr-page-head [data-new-tunnel]");
  assert.equal(await newButton.isDisabled(), true);
  assert.equal(await newButton.getAttribute("title"), "This computer has its maximum of 1 tunnels.");
  assert.match(await mine.textContent(), /1\.3 MB this month/);
  assert.match(await mine.textContent(), /Host header localhost:8123/);

  const far = page.locator('[data-group="others"] [data-tunnel="t-far"]');
  assert.equal(await far.getAttribute("data-state"), "off");
  assert.equal(await far.locator("[data-tunnel-name]").textContent(), "NAS <i>web</i>");
  assert.equal(await far.locator("[data-enable]").isDisabled(), true);
  assert.equal(await far.locator("[data-enable]").getAttribute("title"), "Only Attic can turn this tunnel on.");
  assert.equal(await far.locator("[data-edit]").count(), 0);
  assert.equal((await far.locator("[data-open-here]").textContent()).trim(), "Open here");
  await shots(page, "tunnels-blocked");

  // A new name the server refuses shows under the name; the rest of the form is kept.
  await script(page, "tunnel_edit", [{ ok: false, value: { status: 409, detail: "That name is in use.", error: "name_taken" } }]);
  await mine.locator("[data-edit]").click();
  assert.equal(await page.locator("#tunnel-target").inputValue(), "localhost:8123");
  assert.equal(await page.locator('[role="switch"][aria-labelledby="tunnel-rewrite"]').getAttribute("aria-checked"), "true");
  await page.locator("#tunnel-name").fill("Cam-2");
  await page.locator("#tunnel-name").press("Enter");
  await page.locator("[data-name-error]").waitFor();
  assert.equal(await page.locator("[data-name-error]").textContent(), "That name is in use.");
  assert.equal(await page.locator("[data-form-error]").count(), 0);
  const [edit] = await waitCall(page, "tunnel_edit", { match: fresh });
  assert.deepEqual(edit.args, { id: "t-mine", label: "Camera", target: "http://localhost:8123", rewriteHost: true, name: "cam-2" });
  await shots(page, "tunnels-form-name-taken");
  await page.keyboard.press("Escape");
});

test("tunnels not offered, and an unreachable account", { timeout: 120_000 }, async () => {
  const { page } = await mainWith(context, app, { ...BASE, tunnels_list: ok({ ...LIST, available: false, tunnels: [] }) });
  await openTunnels(page);
  await page.locator(".kr-empty", { hasText: "Sign in for tunnels" }).waitFor();
  assert.equal(await page.locator("[data-new-tunnel]").count(), 0);

  await script(page, "tunnels_list", [{ ok: false, value: { status: null, detail: "connection refused" } }]);
  await page.locator('[data-nav="home"]').click();
  await openTunnels(page);
  const error = page.locator("[data-page-error]");
  await error.waitFor();
  assert.match(await error.textContent(), /^Cannot connect to the account server\./);
  await shots(page, "tunnels-unreachable");
});
