// The session's side channels on a real host and a real viewer (in-page
// video, one pair for every case): a chat line from the host lights the
// chat badge and shows in the chat window, a line typed there reaches the
// host's chat log; text copied on the host reaches the viewer's
// X11 CLIPBOARD, files copied there show in the clipboard bar and download
// whole; a 5 MB file from the page's file input arrives in the
// host's received-files folder with the same SHA-256; the microphone,
// camera and privacy items show what their real commands answered; a
// recording from the menu, stopped on its REC mark, is an H.264 file that
// the saved note names.
// Screenshots go to KESTRUNE_PAGE_SHOTS.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";

import { invoke, launchBrowser, shots } from "../lib/harness.mjs";
import { createRun, startPair, pairMissing, playFromHome } from "../lib/pair.mjs";
import { tapPage } from "../lib/tap.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const TEXT = JSON.parse(readFileSync(join(here, "..", "..", "..", "ui", "src", "lib", "texts", "table.json"), "utf8"));
const text = (key, vars = {}) => TEXT[key].replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));
const PROGRAMS = ["KESTRUNE_PROGRAM", "KESTRUNE_RENDER", "KESTRUNE_RELAY_STANDIN", "KESTRUNE_ACCOUNT_STANDIN", "KESTRUNE_PATTERN"];
const EMAIL = "channels@kestrune.test";
const PASSWORD = randomBytes(12).toString("hex");
const FILE = "notes.bin";
const FILE_BYTES = 5 * 1000 * 1000;

const missing = () => pairMissing(PROGRAMS, ["pulseaudio", "xclip"]);

const T0 = Date.now();
const homeBefore = process.env.HOME;
let run;
let browser;
let pair;
let tap;
let home;
let playId = -1;
let sid = -1;

before(async () => {
  if (missing()) return;
  run = createRun({ name: "channels", programs: Object.fromEntries(PROGRAMS.map((n) => [n, process.env[n]])) });
  // Received files go under HOME: a folder of this run for both instances.
  home = join(run.runDir, "home");
  mkdirSync(home, { recursive: true });
  process.env.HOME = home;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const viewerContext = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  tap = await tapPage(viewerContext, { label: "viewer", started: T0 });
  pair = await startPair(run, { email: EMAIL, password: PASSWORD, nativeVideo: false, context, viewerContext });
  playId = await playFromHome(pair.page, pair.id, pair.connectPassword);
  // Every text the bar's note shows, in order: a flash lasts 2.6 s, which a
  // poll from here could miss on a loaded machine.
  await pair.page.evaluate(() => {
    window.__notes = [];
    const read = () => {
      const t = document.querySelector("[data-part=barNote]")?.textContent?.trim() ?? "";
      if (t !== "" && window.__notes.at(-1) !== t) window.__notes.push(t);
    };
    new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await run.until(async () => {
    const r = await invoke(pair.hostPage, "list_connections", {});
    sid = r.ok && r.value.length > 0 ? r.value[0].sid : -1;
    return sid >= 0;
  }, 30_000, "the host's session");
});

after(async () => {
  process.env.HOME = homeBefore;
  await browser?.close();
  const left = (await run?.finish()) ?? [];
  assert.deepEqual(left, [], "the run leaves no process behind");
});

const until = (check, ms, what) => run.until(check, ms, what);
const page = () => pair.page;
const bar = () => page().locator("[data-part=sessionBar]");
const button = (key) => bar().getByRole("button", { name: TEXT[key], exact: true });
const notesShown = () => page().evaluate(() => window.__notes.length);
// Waits for `want` among the notes shown since `from` (a notesShown()).
async function sawNote(from, want, what) {
  await until(async () => (await page().evaluate((n) => window.__notes.slice(n), from)).includes(want), 30_000, what);
}
const answered = (cmd) => tap.calls(cmd).filter((c) => c.answer !== undefined);
let noteMark = 0;
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// Clicks `key`'s bar item and waits for `cmd`'s real answer.
async function clickFor(key, cmd) {
  const before = answered(cmd).length;
  noteMark = await notesShown();
  await button(key).click();
  await until(() => answered(cmd).length > before, 30_000, `the answer of ${cmd}`);
  return answered(cmd).at(-1).answer;
}

test("chat: a host line lights the badge; a line from the chat window reaches the host", { timeout: 90_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const line = `hello from the host ${randomBytes(3).toString("hex")}`;
  const sent = await invoke(pair.hostPage, "host_send_chat", { sid, text: line });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  const chat = button("session.chat");
  await chat.locator("[data-part=count]").waitFor({ timeout: 30_000 });
  assert.equal(await chat.locator("[data-part=count]").innerText(), "1");
  await shots(page(), "session-pair-chat-unread");

  await chat.click();
  const dialog = page().getByRole("dialog");
  await dialog.waitFor({ timeout: 10_000 });
  assert.equal(await dialog.locator(".line .text").first().innerText(), line);
  assert.equal(await chat.locator("[data-part=count]").count(), 0);
  const reply = `hello from the viewer ${randomBytes(3).toString("hex")}`;
  await dialog.getByPlaceholder(TEXT["session.chatPlaceholder"]).fill(reply);
  await dialog.getByRole("button", { name: TEXT["session.send"] }).click();
  await until(() => answered("send_chat").length > 0, 30_000, "send_chat's answer");
  assert.equal(answered("send_chat").at(-1).answer.ok, true, JSON.stringify(answered("send_chat").at(-1).answer));
  await until(async () => (await dialog.locator(".line .text").count()) === 2, 10_000, "the own line");
  assert.equal(await dialog.locator(".line .text").last().innerText(), reply);
  await until(async () => {
    const log = await invoke(pair.hostPage, "chat_log", {});
    return log.ok && JSON.stringify(log.value).includes(reply);
  }, 30_000, "the line in the host's chat log");
  await shots(page(), "session-pair-chat-window");
  await page().keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 10_000 });
});

test("text copied on the host reaches the viewer's X11 clipboard", { timeout: 90_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const copied = `copied on the host ${randomBytes(4).toString("hex")}`;
  // xclip owns the host's selection in the foreground until the run stops it.
  const from = await notesShown();
  const writer = run.start("xclip-host", "sh", ["-c", 'printf %s "$1" | exec xclip -quiet -selection clipboard -display "$2"', "sh", copied, pair.hostX.display]);
  await until(() => tap.calls("write_clipboard_text").some((c) => c.args.text === copied && c.answer?.ok), 30_000, "the viewer's clipboard write");
  const viewerX = pair.viewerX.display;
  await until(() => {
    const r = spawnSync("xclip", ["-o", "-selection", "clipboard", "-display", viewerX], { encoding: "utf8", timeout: 10_000 });
    return r.status === 0 && r.stdout === copied;
  }, 20_000, "the text in the viewer's CLIPBOARD");
  await sawNote(from, TEXT["session.clipboardRecv"], "the received note");
  await run.stopProcess(writer);
});

test("text copied on the viewer reaches the host's X11 clipboard from the menu's clipboard action", { timeout: 90_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const copied = `copied on the viewer ${randomBytes(4).toString("hex")}`;
  const writer = run.start("xclip-viewer", "sh", ["-c", 'printf %s "$1" | exec xclip -quiet -selection clipboard -display "$2"', "sh", copied, pair.viewerX.display]);
  // xclip owns the viewer's selection once it answers a read.
  await until(() => {
    const r = spawnSync("xclip", ["-o", "-selection", "clipboard", "-display", pair.viewerX.display], { encoding: "utf8", timeout: 10_000 });
    return r.status === 0 && r.stdout === copied;
  }, 20_000, "the text in the viewer's CLIPBOARD");
  const before = answered("send_clipboard").length;
  const from = await notesShown();
  await bar().getByRole("button", { name: TEXT["sessionMenu.open"], exact: true }).click();
  const action = page().locator("[data-action=clipboard]");
  await action.waitFor({ timeout: 10_000 });
  await shots(page(), "session-pair-clipboard-send-menu");
  await action.click();
  await until(() => answered("send_clipboard").length > before, 30_000, "send_clipboard's answer");
  const sent = answered("send_clipboard").at(-1);
  assert.equal(sent.args.text, copied);
  assert.equal(sent.answer.ok, true, JSON.stringify(sent.answer));
  await sawNote(from, TEXT["session.clipboardSent"], "the sent note");
  const hostX = pair.hostX.display;
  await until(() => {
    const r = spawnSync("xclip", ["-o", "-selection", "clipboard", "-display", hostX], { encoding: "utf8", timeout: 10_000 });
    return r.status === 0 && r.stdout === copied;
  }, 30_000, "the text in the host's CLIPBOARD");
  await shots(page(), "session-pair-clipboard-sent");
  await run.stopProcess(writer);
});

test("files copied on the host show in the clipboard bar and download whole", { timeout: 90_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const folder = join(home, "copied");
  mkdirSync(folder, { recursive: true });
  const names = ["one.bin", "two.bin"];
  const sizes = [3000, 1536];
  for (const [i, n] of names.entries()) writeFileSync(join(folder, n), randomBytes(sizes[i]));
  const uris = names.map((n) => `file://${join(folder, n)}`).join("\r\n");
  const from = await notesShown();
  const writer = run.start("xclip-files", "sh", ["-c", 'printf %s "$1" | exec xclip -quiet -selection clipboard -t text/uri-list -display "$2"', "sh", uris, pair.hostX.display]);
  const clip = bar().locator("[data-part=clipBar]");
  await clip.waitFor({ timeout: 30_000 });
  const offered = text("clip.filesOffered", { names: text("clip.items", { n: 2 }), size: "4.4 KB" });
  assert.ok((await clip.innerText()).includes(offered), await clip.innerText());
  await shots(page(), "session-pair-clipboard-files");
  await clip.getByRole("button", { name: TEXT["clip.download"] }).click();
  await until(() => answered("clip_take").length > 0, 30_000, "clip_take's answer");
  assert.equal(answered("clip_take").at(-1).answer.ok, true, JSON.stringify(answered("clip_take").at(-1).answer));
  await sawNote(from, TEXT["clip.filesSaved"], "the saved note");
  for (const n of names) {
    const got = join(home, "Kestrune Received", n);
    await until(() => existsSync(got), 20_000, `the received ${n}`);
    assert.equal(sha256(got), sha256(join(folder, n)), `${n} is the host's file`);
  }
  await run.stopProcess(writer);
});

test("a 5 MB file from the page's file input arrives on the host whole", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  const bytes = randomBytes(FILE_BYTES);
  const from = await notesShown();
  await page().locator("input[type=file]").setInputFiles({ name: FILE, mimeType: "application/octet-stream", buffer: bytes });
  await sawNote(from, text("session.fileSent", { name: FILE }), "the sent note");
  const saved = join(home, "Kestrune Received", FILE);
  await until(() => existsSync(saved) && statSync(saved).size === FILE_BYTES, 60_000, "the received file");
  assert.equal(sha256(saved), createHash("sha256").update(bytes).digest("hex"), "the host has the page's bytes");
});

test("the microphone, camera and privacy items word their real commands' answers", { timeout: 120_000 }, async (t) => {
  const why = missing();
  if (why) return t.skip(why);
  // Microphone and camera: on (then off again) when the command started, else its error in the note.
  for (const [kind, send, stop, error] of [
    ["mic", "session.micSend", "session.micStop", "session.micError"],
    ["camera", "session.cameraSend", "session.cameraStop", "session.cameraError"],
  ]) {
    const answer = await clickFor(send, `${kind}_start`);
    if (answer.ok) {
      await button(stop).waitFor({ timeout: 20_000 });
      await shots(page(), `session-pair-${kind}-on`);
      const stopped = await clickFor(stop, `${kind}_stop`);
      assert.equal(stopped.ok, true, JSON.stringify(stopped));
      await button(send).waitFor({ timeout: 20_000 });
    } else {
      await sawNote(noteMark, text(error, { error: answer.value }), `the ${kind} error note`);
      await button(send).waitFor({ timeout: 20_000 });
    }
  }

  // Privacy (offered once the host said it can): the host confirms (the item turns to its stop) or the page says it refused.
  await button("session.privacyStart").waitFor({ timeout: 30_000 });
  const asked = await clickFor("session.privacyStart", "privacy_set");
  if (!asked.ok) {
    await sawNote(noteMark, String(asked.value), "the privacy error note");
    return;
  }
  let outcome = "";
  await until(async () => {
    const stop = button("session.privacyStop");
    if ((await stop.count()) > 0 && (await stop.getAttribute("aria-busy")) === null) outcome = "on";
    else if ((await page().evaluate((n) => window.__notes.slice(n), noteMark)).includes(TEXT["session.privacyRefused"])) outcome = "refused";
    return outcome !== "";
  }, 20_000, "the host's privacy answer");
  await shots(page(), `session-pair-privacy-${outcome}`);
  if (outcome === "on") {
    const off = await clickFor("session.privacyStop", "privacy_set");
    assert.equal(off.ok, true, JSON.stringify(off));
    await button("session.privacyStart").waitFor({ timeout: 20_000 });
  }
});

test("a recording started from the menu and stopped on its REC mark is an H.264 file of the time it ran", { timeout: 120_000 }, async (t) => {
  const why = missing() ?? pairMissing([], ["ffprobe"]);
  if (why) return t.skip(why);
  await bar().getByRole("button", { name: TEXT["sessionMenu.open"], exact: true }).click();
  const record = page().locator("[data-toggle=record]");
  await record.waitFor({ timeout: 10_000 });
  await record.click();
  await until(() => answered("record_start").length > 0, 30_000, "record_start's answer");
  const started = answered("record_start").at(-1).answer;
  assert.equal(started.ok, true, JSON.stringify(started));
  await page().keyboard.press("Escape");
  const mark = page().locator("[data-part=recButton]");
  await mark.waitFor({ timeout: 20_000 });
  // Until the mark has counted three seconds: the file then holds at least two.
  await until(async () => {
    const m = (await mark.innerText()).match(/(\d+):(\d\d)$/);
    return m && Number(m[1]) * 60 + Number(m[2]) >= 3;
  }, 60_000, "three seconds of recording");
  await shots(page(), "session-pair-recording");
  await mark.click();
  await until(() => answered("record_stop").length > 0, 60_000, "record_stop's answer");
  const stopped = answered("record_stop").at(-1).answer;
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  const files = stopped.value?.files ?? [];
  assert.ok(files.length > 0, JSON.stringify(stopped.value));
  const file = files[0];
  const saved = page().locator("[data-part=recSaved]");
  await saved.waitFor({ timeout: 20_000 });
  assert.ok((await saved.innerText()).includes(file.split("/").at(-1)), await saved.innerText());
  const probe = spawnSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name:format=duration", "-of", "json", file], {
    encoding: "utf8",
    timeout: 30_000,
  });
  assert.equal(probe.status, 0, probe.stderr);
  const info = JSON.parse(probe.stdout);
  assert.equal(info.streams?.[0]?.codec_name, "h264");
  assert.ok(Number(info.format?.duration) >= 2, `the recording lasts ${info.format?.duration} s`);
  await shots(page(), "session-pair-recording-saved");
  await saved.getByRole("button", { name: TEXT["rec.dismiss"] }).click();
  await saved.waitFor({ state: "detached", timeout: 10_000 });
});
