// The session input controller in Chromium against the scripted served
// harness: trusted mouse, wheel and key events from the browser itself reach
// the host commands as the controller maps them, over a real canvas with a
// letterboxed stream. The controller's sources are bundled with the page
// project's esbuild and evaluated into a served page.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { calls, launchBrowser, openPage, program, script, startServed, until, waitCall } from "../lib/harness.mjs";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "ui");
const missing = existsSync(join(UI, "node_modules", "esbuild")) ? null : "ui/node_modules is missing (scripts/setup runs npm ci there)";

let bundled;
async function controllerSource() {
  if (bundled) return bundled;
  const esbuild = createRequire(join(UI, "package.json"))("esbuild");
  const out = await esbuild.build({
    entryPoints: [join(UI, "src", "lib", "session", "input", "controller.ts")],
    bundle: true,
    write: false,
    format: "iife",
    globalName: "__kestruneInputModule",
    platform: "browser",
    target: "es2022",
    logLevel: "silent",
  });
  bundled = `${out.outputFiles[0].text}\nwindow.__kestruneInput = __kestruneInputModule;`;
  return bundled;
}

const PLAY = 7;
// The canvas sits at (100, 50), 640 × 480; the 16:9 stream in it spans y 110..470.
const BOX = { left: 100, top: 50, width: 640, height: 480 };
const PICTURE_TOP = 110;
const PICTURE_H = 360;

let app;
let browser;
let context;
before(async () => {
  if (missing) return;
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  context = await browser.newContext({ bypassCSP: true });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

async function sessionPage() {
  const p = await openPage(context, app, "main");
  p.consoleLines = [];
  p.on("console", (m) => p.consoleLines.push(m.text()));
  await p.evaluate(await controllerSource());
  await p.evaluate(
    ([play, box]) => {
      const c = document.createElement("canvas");
      c.tabIndex = 0;
      Object.assign(c.style, {
        position: "fixed",
        left: `${box.left}px`,
        top: `${box.top}px`,
        width: `${box.width}px`,
        height: `${box.height}px`,
        zIndex: "2147483647",
        background: "black",
      });
      document.body.appendChild(c);
      const ctl = new window.__kestruneInput.InputController({
        playId: () => play,
        canControl: () => true,
        wsPort: () => 9000,
        native: () => false,
        mode: () => window.__mode ?? "remote",
        canvas: () => c,
        streamW: () => 1920,
        streamH: () => 1080,
        fitMode: () => "fit",
        dragOut: () => false,
        immersiveAvailable: () => false,
        onToggleImmersive: () => {},
        onExitImmersive: () => {},
      });
      c.addEventListener("pointerdown", (e) => ctl.onDown(e));
      c.addEventListener("pointermove", (e) => ctl.onMove(e));
      c.addEventListener("pointerup", (e) => ctl.onUp(e));
      c.addEventListener("pointerleave", () => ctl.clearMove());
      c.addEventListener("wheel", (e) => ctl.onWheel(e), { passive: false });
      c.addEventListener("contextmenu", (e) => e.preventDefault());
      window.__ctl = ctl;
    },
    [PLAY, BOX],
  );
  return p;
}

const controllingNow = (p) => p.evaluate(() => window.__ctl.controllingNow);
const inputs = async (p, since) =>
  (await calls(p))
    .filter((c) => c.at_ms >= since && c.cmd.startsWith("input_"))
    .map((c) => [c.cmd, c.args]);
const lastAt = async (p) => Math.max(0, ...(await calls(p)).map((c) => c.at_ms));
const centre = { x: BOX.left + BOX.width / 2, y: PICTURE_TOP + PICTURE_H / 2 };

async function startControlled(p) {
  await script(p, "kbd_capture_start", [{ ok: true, value: null }]);
  await p.mouse.click(centre.x, centre.y);
  await until(() => controllingNow(p), 5000, "control");
  // Let the press's waiting position go with a frame, then start counting.
  await waitCall(p, "input_pointer");
  return (await lastAt(p)) + 1;
}

test("without keyboard capture in this build a press starts control and it ends at once", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  await script(p, "kbd_capture_start", []);
  const since = (await lastAt(p)) + 1;
  await p.mouse.click(centre.x, centre.y);
  await waitCall(p, "kbd_capture_stop", { match: (c) => c.at_ms >= since });
  assert.equal(await controllingNow(p), false);
  const mine = /^(kbd_|input_|confine_pointer)/;
  const seen = (await calls(p)).filter((c) => c.at_ms >= since && mine.test(c.cmd)).map((c) => c.cmd);
  // The capture failed, so control ended: the capture stop, the freed pointer, and not one press.
  assert.equal(seen[0], "kbd_capture_start");
  assert.deepEqual(seen.slice(-2), ["kbd_capture_stop", "confine_pointer"]);
  assert.ok(!seen.includes("input_button"), `no press reached the host: ${seen}`);
  const confine = (await calls(p, "confine_pointer")).filter((c) => c.at_ms >= since).map((c) => c.args.on);
  assert.deepEqual(confine, [true, false]);
  // What the page logged carries no input.
  for (const c of await calls(p, "ui_log")) assert.ok(!/input|kbd_/.test(JSON.stringify(c.args)), JSON.stringify(c.args));
  await p.close();
});

test("the mouse and wheel reach the host at the place of the picture", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  const since = await startControlled(p);
  // The press that started control, and its release, stayed with the page.
  assert.deepEqual((await calls(p, "input_button")).length, 0);
  // A press on the black bar above the picture counts at its top edge.
  await p.mouse.move(centre.x, BOX.top + 20);
  await p.mouse.down();
  await p.mouse.up();
  // A right click in the picture's lower left quarter.
  await p.mouse.move(BOX.left + 160, PICTURE_TOP + 270);
  await p.mouse.down({ button: "right" });
  await p.mouse.up({ button: "right" });
  await p.mouse.wheel(0, 120);
  await waitCall(p, "input_scroll", { match: (c) => c.at_ms >= since });
  const seen = await inputs(p, since);
  const buttons = seen.filter(([cmd]) => cmd === "input_button").map(([, a]) => [a.button, a.down]);
  assert.deepEqual(buttons, [[0, true], [0, false], [1, true], [1, false]]);
  const pressAt = seen.findIndex(([cmd]) => cmd === "input_button");
  assert.deepEqual(seen[pressAt - 1], ["input_pointer", { id: PLAY, x: 0.5, y: 0 }]);
  const rightAt = seen.findIndex(([cmd, a]) => cmd === "input_button" && a.button === 1);
  assert.deepEqual(seen[rightAt - 1], ["input_pointer", { id: PLAY, x: 0.25, y: 0.75 }]);
  const scroll = seen.filter(([cmd]) => cmd === "input_scroll").map(([, a]) => a);
  assert.equal(scroll.reduce((s, a) => s + a.dy, 0), 120);
  await p.close();
});

test("a fast sweep of moves coalesces and ends where the mouse stopped", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  const since = await startControlled(p);
  await p.mouse.move(BOX.left + 10, PICTURE_TOP + 10);
  await p.mouse.move(BOX.left + 490, PICTURE_TOP + 280, { steps: 60 });
  const want = { id: PLAY, x: 490 / BOX.width, y: 280 / PICTURE_H };
  await until(async () => {
    const moves = (await inputs(p, since)).filter(([cmd]) => cmd === "input_pointer");
    return JSON.stringify(moves.at(-1)?.[1]) === JSON.stringify(want);
  }, 5000, "the last position");
  const moves = (await calls(p, "input_pointer")).filter((c) => c.at_ms >= since);
  assert.ok(moves.length <= 61, `moves coalesce: ${moves.length}`);
  await p.close();
});

async function cdpKey(cdp, type, init) {
  await cdp.send("Input.dispatchKeyEvent", { type, ...init });
}

test("keys type what the keyboard shows; a dead key and its letter are one character", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  const since = await startControlled(p);
  await p.keyboard.type("Hi!");
  const cdp = await context.newCDPSession(p);
  await cdpKey(cdp, "rawKeyDown", { key: "Dead", code: "BracketLeft", windowsVirtualKeyCode: 219 });
  await cdpKey(cdp, "keyUp", { key: "Dead", code: "BracketLeft", windowsVirtualKeyCode: 219 });
  await cdpKey(cdp, "keyDown", { key: "ê", code: "KeyE", text: "ê", windowsVirtualKeyCode: 69 });
  await cdpKey(cdp, "keyUp", { key: "e", code: "KeyE", windowsVirtualKeyCode: 69 });
  await p.keyboard.press("Enter");
  await p.keyboard.press("Control+KeyC");
  await waitCall(p, "input_key", { count: 6, match: (c) => c.at_ms >= since });
  const seen = (await inputs(p, since)).filter(([cmd]) => cmd === "input_char" || cmd === "input_key");
  assert.deepEqual(
    seen.map(([cmd, a]) => (cmd === "input_char" ? a.ch : [a.code, a.down])),
    ["H", "i", "!", "ê", [28, true], [28, false], [29, true], [46, true], [46, false], [29, false]],
  );
  // Nothing typed shows in the console.
  for (const line of p.consoleLines) assert.ok(!/ê|"Hi|input_char/.test(line), line);
  await p.close();
});

test("Ctrl+Shift+F12 leaves control; F12 never reaches the host and the modifiers come up", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  const since = await startControlled(p);
  await p.keyboard.press("Control+Shift+F12");
  await until(async () => !(await controllingNow(p)), 5000, "control to end");
  await p.keyboard.press("KeyA");
  await waitCall(p, "confine_pointer", { match: (c) => c.at_ms >= since && c.args.on === false });
  const keys = (await inputs(p, since)).filter(([cmd]) => cmd === "input_key").map(([, a]) => [a.code, a.down]);
  assert.deepEqual(keys, [[29, true], [42, true], [29, false], [42, false]]);
  assert.equal((await inputs(p, since)).filter(([cmd]) => cmd === "input_char").length, 0);
  await p.close();
});

test("Ctrl+Shift+Q leaves control and tells native code", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  const since = await startControlled(p);
  await p.keyboard.press("Control+Shift+KeyQ");
  const emits = await waitCall(p, "plugin:event|emit", { match: (c) => c.at_ms >= since && c.args.event === "kbd-leave" });
  assert.equal(emits.length, 1);
  assert.equal(await controllingNow(p), false);
  await p.close();
});

test("losing focus releases every held key and button on the host", { skip: missing ?? false, timeout: 60_000 }, async () => {
  const p = await sessionPage();
  const since = await startControlled(p);
  await p.mouse.move(centre.x, centre.y);
  await p.mouse.down();
  await p.keyboard.down("Shift");
  await p.keyboard.down("ArrowLeft");
  await waitCall(p, "input_key", { count: 2, match: (c) => c.at_ms >= since });
  const mark = (await lastAt(p)) + 1;
  // Focus moves into a frame: Chromium itself takes the focus from the window.
  await p.evaluate(() => {
    const frame = document.createElement("iframe");
    frame.srcdoc = "<input>";
    Object.assign(frame.style, { position: "fixed", left: "0", top: "0", width: "40px", height: "20px" });
    document.body.appendChild(frame);
    return new Promise((resolve) => frame.addEventListener("load", () => {
      frame.contentWindow.focus();
      resolve();
    }));
  });
  await waitCall(p, "confine_pointer", { match: (c) => c.at_ms >= mark && c.args.on === false });
  // The page's other calls (its drag areas, say) may come in between.
  const ours = new Set(["input_button", "input_key", "confine_pointer"]);
  const released = (await calls(p)).filter((c) => c.at_ms >= mark && ours.has(c.cmd)).map((c) => [c.cmd, c.args]);
  assert.deepEqual(released, [
    ["input_button", { id: PLAY, button: 0, down: false }],
    ["input_key", { id: PLAY, code: 42, down: false }],
    ["input_key", { id: PLAY, code: 105, down: false }],
    ["confine_pointer", { on: false }],
  ]);
  assert.equal(await p.evaluate(() => document.activeElement?.tagName), "IFRAME");
  // Focus back: the pointer is confined again.
  const back = (await lastAt(p)) + 1;
  await p.evaluate(() => window.focus());
  await waitCall(p, "confine_pointer", { match: (c) => c.at_ms >= back && c.args.on === true });
  await p.keyboard.up("ArrowLeft");
  await p.keyboard.up("Shift");
  await p.mouse.up();
  await p.close();
});
