// Helpers the page tests share: the main page loaded on the scripted
// harness with its answers set, and keyboard-only moves.

import { calls, openPage, script, waitCall } from "./harness.mjs";

// The main page loaded again once `scripts` are set; `init` runs in the
// reloaded page before its own scripts. Answers the page and a filter for
// the calls made after the reload.
export async function mainWith(context, app, scripts, { init } = {}) {
  const page = await openPage(context, app, "main");
  for (const [cmd, answers] of Object.entries(scripts)) await script(page, cmd, answers);
  const all = await calls(page);
  const mark = all.length ? all[all.length - 1].at_ms : 0;
  if (init) await page.addInitScript(init);
  await page.reload();
  await page.waitForFunction(() => window.__KESTRUNE_IPC__ !== undefined);
  const fresh = (c) => c.label === "main" && c.at_ms > mark;
  await waitCall(page, "auto_connect_target", { match: fresh });
  await page.waitForFunction(() => !document.querySelector(".splash"), null, { timeout: 15_000 });
  return { page, fresh };
}

// Presses Tab until the element `selector` has the focus (at most `max`
// presses); throws naming where the focus went.
export async function tabTo(page, selector, max = 60) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press("Tab");
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120));
  throw new Error(`Tab never reached ${selector}; the focus is on ${at}`);
}
