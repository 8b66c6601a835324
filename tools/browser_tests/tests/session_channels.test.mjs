// The session bar's side channels in Chromium against the scripted served
// harness: chat with its badge and window, the microphone, camera and
// privacy notes, host clipboard text, a file from the picker and the
// recording marks. Commands that are not built answer as the native side
// does today, "not available in this build", and the page words it.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { calls, emit, launchBrowser, openPage, program, script, shots, startServed, until } from "../lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const TARGET = { id: "987654321", name: "Lab" };
const UNBUILT = "not available in this build";
const PLAY = 11;
const fails = [{ ok: false, value: UNBUILT }];

let app;
let browser;
let page;
before(async () => {
  app = await startServed({ exe: program("KESTRUNE_SERVED_HARNESS") });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1100, height: 640 } });
  const setter = await openPage(context, app, "approve-90");
  await script(setter, "account_status", [{ ok: true, value: { signed_in: false, guest: false } }]);
  await script(setter, "auto_connect_target", [{ ok: true, value: null }]);
  for (const cmd of ["send_chat", "mic_start", "camera_start", "privacy_set", "send_file"]) await script(setter, cmd, fails);
  // a recording that has run for an hour and a minute
  await script(setter, "record_status_cmd", [{ ok: true, value: { id: PLAY, on: true, since_ms: Date.now() - 3_661_000, files: [] } }]);
  // host clipboard text waits for the user's copy button
  await setter.evaluate(() => localStorage.setItem("kestrune.ui.v1", JSON.stringify({ hostClipboard: false })));
  await setter.close();
  page = await openPage(context, app, "main");
  await page.waitForFunction(() => document.querySelector(".window") && !document.querySelector(".splash"), null, { timeout: 30_000 });
  await script(page, "start_remote_play", [{ ok: true, value: { id: PLAY, native: false, ws_port: 0, transport: "relay" } }]);
  await emit(page, "open-screen", TARGET);
  await page.getByTestId("session-view").waitFor({ timeout: 20_000 });
  await until(async () => Number(await page.getByTestId("session-view").getAttribute("data-play-id")) === PLAY, 10_000, "the view");
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const bar = () => page.locator("[data-part=sessionBar]");
const note = () => page.locator("[data-part=barNote]");
const button = (key) => bar().getByRole("button", { name: TEXT[key], exact: true });
const made = async (cmd) => (await calls(page, cmd)).filter((c) => c.label === "main");

async function noteIs(text) {
  await until(async () => (await note().count()) > 0 && (await note().innerText()) === text, 10_000, `the note "${text}"`);
}

test("chat: a host line lights the badge; the window shows it as text; a failed line keeps its words", { timeout: 60_000 }, async () => {
  await emit(page, "chat-msg", { peer: String(PLAY), text: "<b>hello</b>" });
  const chat = button("session.chat");
  await until(async () => (await chat.locator("[data-part=count]").count()) === 1, 10_000, "the unread badge");
  assert.equal(await chat.locator("[data-part=count]").innerText(), "1");
  await shots(page, "session-bar-chat-unread");
  await chat.click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor({ timeout: 10_000 });
  assert.equal(await dialog.locator("h2").innerText(), `${TEXT["session.chat"]} · ${TARGET.name}`);
  assert.equal(await dialog.locator(".line .text").first().innerText(), "<b>hello</b>");
  assert.equal(await dialog.locator("b").count(), 0);
  assert.equal(await chat.locator("[data-part=count]").count(), 0);
  const field = dialog.getByPlaceholder(TEXT["session.chatPlaceholder"]);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("placeholder")), TEXT["session.chatPlaceholder"]);
  const send = dialog.getByRole("button", { name: TEXT["session.send"] });
  assert.equal(await send.isDisabled(), true);
  await field.fill("are you there?");
  await send.click();
  await dialog.locator("[data-part=chatError]").waitFor({ timeout: 10_000 });
  assert.equal(await dialog.locator("[data-part=chatError]").innerText(), UNBUILT);
  assert.equal(await field.inputValue(), "are you there?");
  assert.deepEqual((await made("send_chat")).at(-1).args, { id: PLAY, text: "are you there?" });
  await shots(page, "session-chat-window");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 10_000 });
});

test("microphone, camera and privacy show the host's failure in the bar's note", { timeout: 60_000 }, async () => {
  await button("session.micSend").click();
  await noteIs(TEXT["session.micError"].replace("{error}", UNBUILT));
  assert.equal((await made("mic_start")).length, 1);
  await button("session.cameraSend").click();
  await noteIs(TEXT["session.cameraError"].replace("{error}", UNBUILT));
  await emit(page, "play-privacy", [PLAY, false]);
  await button("session.privacyStart").click();
  await noteIs(UNBUILT);
  assert.deepEqual((await made("privacy_set")).at(-1).args, { id: PLAY, on: true });
  await button("session.privacyStart").waitFor({ timeout: 10_000 });
  await emit(page, "play-mic-wanted", [PLAY, true]);
  await shots(page, "session-bar-items");
});

test("host clipboard text waits for the copy button; a files offer, its progress and a cancel in the clipboard bar", { timeout: 60_000 }, async () => {
  await emit(page, "data-clip", { peer: String(PLAY), text: "copied on the host" });
  const copy = bar().locator("[data-part=clipboardCopy]");
  await copy.waitFor({ timeout: 10_000 });
  assert.equal(await copy.getAttribute("title"), TEXT["session.clipboardOffered"]);
  assert.equal((await made("write_clipboard_text")).length, 0);
  await emit(page, "clip-offer", { id: PLAY, clip: 4, kind: "files", total: 1536, names: ["a.txt", "b.txt"], count: 2 });
  const clip = bar().locator("[data-part=clipBar]");
  await clip.waitFor({ timeout: 10_000 });
  const items = TEXT["clip.items"].replace("{n}", "2");
  assert.ok((await clip.innerText()).includes(TEXT["clip.filesOffered"].replace("{names}", items).replace("{size}", "1.5 KB")));
  await shots(page, "session-bar-clipboard");
  await copy.click();
  await until(async () => (await made("write_clipboard_text")).some((c) => c.args.text === "copied on the host"), 10_000, "the copy");
  await noteIs(TEXT["session.clipboardRecv"]);
  await clip.getByRole("button", { name: TEXT["clip.download"] }).click();
  await until(async () => (await made("clip_take")).length === 1, 10_000, "clip_take");
  assert.deepEqual((await made("clip_take"))[0].args, { id: PLAY, clip: 4, mode: "download" });
  await emit(page, "clip-progress", { id: PLAY, phase: "receive", done: 512, total: 1024 });
  await until(async () => (await clip.innerText()).includes(TEXT["clip.receiving"].replace("{pct}", "50").replace("{total}", "1 KB")), 10_000, "the progress");
  await clip.getByRole("button", { name: TEXT["clip.cancel"] }).click();
  await until(async () => (await made("clip_cancel")).length === 1, 10_000, "clip_cancel");
  await emit(page, "clip-done", { id: PLAY, ok: false, phase: "receive", kind: "files", clipboard: false, error: "cancelled" });
  await noteIs(TEXT["clip.cancelled"]);
});

test("a file from the picker goes as Base64 and its failure names it; the recording mark counts from the status", { timeout: 60_000 }, async () => {
  const bytes = Buffer.alloc(5 * 1024 * 1024 + 1, 7);
  await page.locator("input[type=file]").setInputFiles({ name: "report.bin", mimeType: "application/octet-stream", buffer: bytes });
  await noteIs(TEXT["session.fileError"].replace("{name}", "report.bin"));
  const sent = (await made("send_file")).at(-1).args;
  assert.equal(sent.name, "report.bin");
  assert.equal(Buffer.from(sent.data, "base64").equals(bytes), true);

  const rec = page.locator("[data-part=recButton]");
  await rec.waitFor({ timeout: 10_000 });
  assert.match(await rec.innerText(), /REC 1:01:\d\d/);
  await emit(page, "play-recording", [PLAY, true]);
  await page.locator("[data-part=hostRecords]").waitFor({ timeout: 10_000 });
  assert.equal(await page.locator("[data-part=hostRecords]").getAttribute("title"), TEXT["rec.hostRecordsLong"]);
  await shots(page, "session-recording-marks");
});
