// The split layout picker in Chromium on the scripted harness: opened from
// the title bar, the focus held inside it, a layout chosen turns split mode
// on, the exit shown only while split, the backdrop closes it.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { launchBrowser, shots, startServed } from "../lib/harness.mjs";
import { mainWith } from "../lib/pages.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));

let app;
let browser;
let context;
before(async () => {
  const exe = process.env.KESTRUNE_SERVED_HARNESS;
  if (!exe) throw new Error("KESTRUNE_SERVED_HARNESS names the scripted harness");
  app = await startServed({ exe });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1100, height: 680 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const SIGNED_IN = {
  account_status: [{ ok: true, value: { signed_in: true, guest: false, user: { id: "u1", email: "ada@example.org", name: "Ada" } } }],
  get_config: [{ ok: true, value: {} }],
  go_online: [{ ok: true, value: "123456789" }],
  session_password: [{ ok: true, value: "pw" }],
  auto_connect_target: [{ ok: true, value: null }],
  local_caps: [{ ok: true, value: { platform: "linux", encoders: [], decoders: [] } }],
  window_button_layout: [{ ok: true, value: "" }],
};

test("the split picker: layouts with their pictures, focus inside, a pick turns split on, exit only while split, the backdrop closes", { timeout: 90_000 }, async () => {
  const { page } = await mainWith(context, app, SIGNED_IN);
  const toggle = page.getByRole("button", { name: TEXT["chrome.splitToggle"] });
  const dialog = page.getByRole("dialog", { name: TEXT["split.title"] });
  const layouts = dialog.locator("[data-layout]");
  const exit = dialog.getByRole("button", { name: TEXT["split.exit"] });

  await toggle.click();
  await dialog.waitFor();
  assert.deepEqual(await layouts.evaluateAll((bs) => bs.map((b) => [b.dataset.layout, b.textContent.trim(), b.querySelectorAll(".pane").length])), [
    ["h2", TEXT["split.h2"], 2],
    ["v2", TEXT["split.v2"], 2],
    ["grid4", TEXT["split.grid4"], 4],
  ]);
  assert.equal(await dialog.locator(".current").count(), 0, "nothing marked while split is off");
  assert.equal(await exit.count(), 0, "no exit while split is off");
  assert.equal(await dialog.getByText(TEXT["split.subRemote"]).count(), 1);
  // The focus starts inside and Tab never leaves the dialog.
  for (let i = 0; i < 6; i++) {
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, `focus inside after ${i} Tab presses`);
    await page.keyboard.press("Tab");
  }
  await shots(page, "split-picker-off");

  await layouts.nth(2).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await toggle.getAttribute("aria-pressed"), "true", "split is on");

  await toggle.click();
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator(".current").evaluateAll((bs) => bs.map((b) => b.dataset.layout)), ["grid4"]);
  assert.equal(await exit.count(), 1, "exit offered while split");
  await shots(page, "split-picker-grid4");
  // A click on the backdrop, outside the dialog, closes it and changes nothing.
  await page.mouse.click(10, 670);
  await dialog.waitFor({ state: "detached" });
  assert.equal(await toggle.getAttribute("aria-pressed"), "true");

  await toggle.click();
  await exit.click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await toggle.getAttribute("aria-pressed"), "false", "split is off again");
});
