// The session's side channels against a recording shell with fake timers.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";
import { translate } from "../../texts";
import type { SessionChannels as Channels } from "./channels";

const PLAY = 7;
type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer> = {};
const shell = fakeShell((cmd, args) => {
  const a = answers[cmd];
  return a ? a(args) : null;
});
const { SessionChannels, noteText, MAX_FILE_BYTES, wantsAttention } = await import("./channels");
const { blobToBase64 } = await import("./fileData");
const { openChats } = await import("./openChats");
const { uiSettings } = await import("../../stores/settings");

let ch: Channels;
let playId = PLAY;
let audioNative: boolean[] = [];

function make(initial: Record<string, unknown> | null = null): Channels {
  const c = new SessionChannels({
    playId: () => playId,
    peerName: () => "Ada",
    initial: () => initial,
    onHostAudioNative: (on) => audioNative.push(on),
  });
  c.start();
  return c;
}

const cmds = (prefix = "") =>
  shell.calls.map((c) => c.cmd).filter((c) => c.startsWith(prefix) && c !== "play_view_only");
const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

// An answer that resolves or rejects when the test says so.
function held() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const p = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { answer: () => p, resolve, reject };
}

beforeEach(async () => {
  vi.useFakeTimers();
  answers = {};
  playId = PLAY;
  audioNative = [];
  shell.calls.length = 0;
  uiSettings.set("hostClipboard", true);
  ch = make();
  await settle();
});
afterEach(() => {
  ch.dispose();
  vi.useRealTimers();
});

function fileInputWith(file: File): Event {
  const input = document.createElement("input");
  input.type = "file";
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  let value = "C:\\fakepath\\x";
  Object.defineProperty(input, "value", { get: () => value, set: (v) => (value = v), configurable: true });
  return { currentTarget: input, target: input } as unknown as Event;
}

describe("single files", () => {
  test("exactly the largest size is sent as Base64; one byte more is refused before anything is read", async () => {
    const exact = new File([new Uint8Array(MAX_FILE_BYTES)], "exact.bin");
    const ev = fileInputWith(exact);
    await ch.onFilePicked(ev);
    const sent = calls("send_file");
    expect(sent.length).toBe(1);
    expect(sent[0].name).toBe("exact.bin");
    expect(typeof sent[0].data).toBe("string");
    expect((sent[0].data as string).length).toBe(Math.ceil(MAX_FILE_BYTES / 3) * 4);
    expect(ch.current.note).toBe(translate("session.fileSent", { name: "exact.bin" }));
    expect((ev.currentTarget as HTMLInputElement).value).toBe("");

    shell.calls.length = 0;
    const big = new File([new Uint8Array(MAX_FILE_BYTES + 1)], "big.bin");
    const slice = vi.spyOn(big, "slice");
    await ch.onFilePicked(fileInputWith(big));
    expect(slice).not.toHaveBeenCalled();
    expect(calls("send_file")).toEqual([]);
    expect(ch.current.note).toBe(translate("session.fileTooBig"));
  });

  test("a failed send names the file", async () => {
    answers.send_file = () => {
      throw "not available in this build";
    };
    await ch.onFilePicked(fileInputWith(new File(["hi"], "a.txt")));
    expect(ch.current.note).toBe(translate("session.fileError", { name: "a.txt" }));
  });

  test.each([0, 1, 2, 3, 4, 5])("Base64 of %i bytes matches the whole-buffer encoding", async (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 255);
    expect(await blobToBase64(new Blob([bytes]))).toBe(Buffer.from(bytes).toString("base64"));
  });

  test("a 3 MiB file decodes to the same bytes across chunk edges", async () => {
    const bytes = Uint8Array.from({ length: 3 * 1024 * 1024 + 2 }, (_, i) => (i * 131 + (i >> 8)) & 255);
    const text = await blobToBase64(new Blob([bytes]));
    expect(Buffer.from(text, "base64").equals(Buffer.from(bytes))).toBe(true);
    // small chunks put many edges inside the data
    const again = await blobToBase64(new Blob([bytes.subarray(0, 10_000)]), 3 * 7);
    expect(again).toBe(Buffer.from(bytes.subarray(0, 10_000)).toString("base64"));
    await expect(blobToBase64(new Blob([bytes]), 4)).rejects.toThrow();
  });
});

describe("microphone and camera", () => {
  test("on then off quickly sends start then stop and ends off", async () => {
    const start = held();
    answers.mic_start = start.answer;
    ch.toggleMic();
    ch.toggleMic();
    expect(ch.current.micOn).toBe(false);
    start.resolve(true);
    await ch.settleMedia();
    expect(cmds("mic_")).toEqual(["mic_start", "mic_stop"]);
    expect(ch.current.micOn).toBe(false);
    // the stop's word wins over the older start's answer
    expect(audioNative).toEqual([false]);
  });

  test("a failed start turns the microphone off with the error", async () => {
    answers.mic_start = () => {
      throw "no device";
    };
    ch.toggleMic();
    await ch.settleMedia();
    expect(ch.current.micOn).toBe(false);
    expect(ch.current.note).toBe(translate("session.micError", { error: "no device" }));
  });

  test("a camera toggle while starting is ignored", async () => {
    const start = held();
    answers.camera_start = start.answer;
    ch.toggleCamera();
    expect(ch.current.cameraStarting).toBe(true);
    ch.toggleCamera();
    start.resolve(null);
    await ch.settleMedia();
    expect(cmds("camera_")).toEqual(["camera_start"]);
    expect(ch.current).toMatchObject({ cameraOn: true, cameraStarting: false });
  });

  test("view-only turns everything off, cancels the privacy wait and sends both stops", async () => {
    ch.toggleMic();
    shell.fire("play-camera-wanted", [PLAY, true]);
    shell.fire("play-privacy", [PLAY, false]);
    ch.togglePrivacy();
    expect(ch.current.privacyPending).toBe(true);
    await ch.settleMedia();
    shell.fire("play-policy", [PLAY, true]);
    await ch.settleMedia();
    expect(ch.current).toMatchObject({
      hostViewOnly: true,
      micOn: false,
      cameraOn: false,
      cameraWanted: false,
      privacyOn: false,
      privacyPending: false,
    });
    expect(cmds("mic_")).toEqual(["mic_start", "mic_stop"]);
    expect(cmds("camera_")).toEqual(["camera_stop"]);
    vi.advanceTimersByTime(5000);
    expect(ch.current.note).toBe("");
    expect(noteText(ch.current)).toBe("The host allows viewing only.");
    // nothing acts while view-only
    ch.toggleMic();
    shell.fire("play-mic-wanted", [PLAY, true]);
    expect(ch.current.micOn).toBe(false);
    expect(ch.current.micWanted).toBe(false);
  });

  test("a play id that goes away stops started media, unless it was handed over", async () => {
    ch.toggleMic();
    await ch.settleMedia();
    playId = 9;
    ch.playIdChanged();
    await ch.settleMedia();
    expect(calls("mic_stop")).toEqual([{ id: PLAY }]);
    expect(ch.current.micOn).toBe(false);
    ch.dispose();

    shell.calls.length = 0;
    playId = PLAY;
    const moved = new SessionChannels({
      playId: () => playId,
      initial: () => ({ micOn: true, cameraOn: true, messages: [{ me: true, text: "hi" }], unread: 3 }),
      preserve: () => true,
    });
    moved.start();
    expect(moved.current).toMatchObject({ micOn: true, unread: 3 });
    // the handed-over state belonged to that session only
    playId = 12;
    moved.playIdChanged();
    expect(moved.current).toMatchObject({ micOn: false, unread: 0, messages: [] });
    moved.dispose();
    await settle();
    expect(cmds("mic_")).toEqual([]);
    expect(cmds("camera_")).toEqual([]);
  });
});

describe("privacy", () => {
  test("refused after 3 s; a matching report ends the wait; a different one keeps waiting", async () => {
    ch.togglePrivacy();
    expect(ch.current.privacyPending).toBe(false);
    // available once the host reports it
    shell.fire("play-privacy", [PLAY, false]);
    ch.togglePrivacy();
    expect(ch.current).toMatchObject({ privacyOn: true, privacyPending: true });
    expect(calls("privacy_set")).toEqual([{ id: PLAY, on: true }]);
    shell.fire("play-privacy", [PLAY, false]);
    expect(ch.current.privacyPending).toBe(true);
    vi.advanceTimersByTime(2999);
    expect(ch.current.privacyPending).toBe(true);
    vi.advanceTimersByTime(1);
    expect(ch.current).toMatchObject({ privacyOn: false, privacyPending: false });
    expect(ch.current.note).toBe(translate("session.privacyRefused"));

    ch.togglePrivacy();
    vi.advanceTimersByTime(1000);
    shell.fire("play-privacy", [PLAY, true]);
    expect(ch.current).toMatchObject({ privacyOn: true, privacyPending: false });
    vi.advanceTimersByTime(5000);
    expect(ch.current.privacyOn).toBe(true);

    // the host ends it by itself
    shell.fire("play-privacy", [PLAY, false]);
    expect(ch.current.privacyOn).toBe(false);
    expect(ch.current.note).toBe(translate("session.privacyEnded"));
  });

  test("a failed request reverts at once with the error", async () => {
    shell.fire("play-privacy", [PLAY, false]);
    answers.privacy_set = () => {
      throw "not available in this build";
    };
    ch.togglePrivacy();
    await settle();
    expect(ch.current).toMatchObject({ privacyOn: false, privacyPending: false, note: "not available in this build" });
  });
});

describe("chat", () => {
  test("201 lines keep the last 200 and unread stops at 200; opening the chat resets unread", () => {
    for (let i = 0; i < 201; i++) shell.fire("chat-msg", { peer: String(PLAY), text: `m${i}` });
    shell.fire("chat-msg", { peer: "99", text: "other" });
    expect(ch.current.messages.length).toBe(200);
    expect(ch.current.messages[0]).toEqual({ me: false, text: "m1" });
    expect(ch.current.unread).toBe(200);
    expect(wantsAttention(ch.current)).toBe(true);
    openChats.open(PLAY);
    expect(ch.current.unread).toBe(0);
    shell.fire("chat-msg", { peer: PLAY, text: "seen" });
    expect(ch.current.unread).toBe(0);
    ch.dispose();
    let openId = 0;
    openChats.subscribe((s) => (openId = s.openId))();
    expect(openId).toBe(-1);
  });

  test("a failed line returns only into an empty input", async () => {
    answers.send_chat = () => {
      throw "";
    };
    ch.setChatInput("  hello  ");
    await ch.sendChatLine();
    expect(calls("send_chat")).toEqual([{ id: PLAY, text: "hello" }]);
    expect(ch.current.chatError).toBe(translate("host.msgFailed"));
    expect(ch.current.chatInput).toBe("  hello  ");

    const send = held();
    answers.send_chat = send.answer;
    const going = ch.sendChatLine();
    ch.setChatInput("typed meanwhile");
    send.reject("not available in this build");
    await going;
    expect(ch.current.chatError).toBe("not available in this build");
    expect(ch.current.chatInput).toBe("typed meanwhile");

    answers.send_chat = () => null;
    ch.setChatInput("ok");
    await ch.sendChatLine();
    expect(ch.current.messages.at(-1)).toEqual({ me: true, text: "ok" });
    expect(ch.current.chatError).toBe("");
    ch.setChatInput("   ");
    await ch.sendChatLine();
    expect(calls("send_chat").length).toBe(3);
  });
});

describe("clipboard text and notes", () => {
  test("host text with the setting off waits for the copy button", async () => {
    uiSettings.set("hostClipboard", false);
    shell.fire("data-clip", { peer: String(PLAY), text: "from host" });
    await settle();
    expect(ch.current.pendingClip).toBe("from host");
    expect(ch.current.note).toBe(translate("session.clipboardOffered"));
    expect(calls("write_clipboard_text")).toEqual([]);
    await ch.copyPendingClip();
    expect(calls("write_clipboard_text")).toEqual([{ text: "from host" }]);
    expect(ch.current.pendingClip).toBe(null);
    expect(ch.current.note).toBe(translate("session.clipboardRecv"));
  });

  test("host text with the setting on is copied and toasted", async () => {
    shell.fire("data-clip", { peer: String(PLAY), text: "now" });
    await settle();
    expect(calls("write_clipboard_text")).toEqual([{ text: "now" }]);
    expect(calls("render_toast")).toEqual([{ id: PLAY, text: translate("session.clipboardRecv") }]);
  });

  test.each([
    ["", null, "session.clipboardEmpty"],
    ["abc", null, "session.clipboardSent"],
    ["abc", "not available in this build", "not available in this build"],
  ])("sending the clipboard %j (failure %j) shows %s", async (text, failure, note) => {
    answers.read_clipboard_text = () => text;
    if (failure)
      answers.send_clipboard = () => {
        throw failure;
      };
    await ch.sendClipboard();
    expect(ch.current.note).toBe(translate(note));
    expect(calls("render_toast").length).toBe(note === "session.clipboardSent" ? 1 : 0);
  });

  test("a note shows for 2.6 s", () => {
    ch.flash("hi");
    vi.advanceTimersByTime(2599);
    expect(ch.current.note).toBe("hi");
    vi.advanceTimersByTime(1);
    expect(ch.current.note).toBe("");
  });

  test("a received file is flashed and toasted", () => {
    shell.fire("file-recv", { peer: String(PLAY), ok: false, name: "x.bin" });
    expect(ch.current.note).toBe(translate("session.fileRecvFailed", { name: "x.bin" }));
    expect(calls("render_toast").length).toBe(1);
  });
});

describe("the host's share box", () => {
  const theirs = (n: number) => ({ host: false, id: PLAY, mine: [], theirs: Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `f${i}`, size: 1 })) });

  test("is loaded, and a growing count is toasted with the increase only", async () => {
    expect(calls("box_state")).toEqual([{ host: false, id: PLAY }]);
    shell.fire("share-box", theirs(2));
    shell.fire("share-box", theirs(1));
    shell.fire("share-box", theirs(3));
    shell.fire("share-box", { ...theirs(5), id: PLAY + 1 });
    expect(calls("render_toast")).toEqual([
      { id: PLAY, text: translate("box.newFiles", { name: "Ada", n: 2 }) },
      { id: PLAY, text: translate("box.newFiles", { name: "Ada", n: 2 }) },
    ]);
  });

  test("while view-only nothing is toasted; the box is loaded again when it ends", async () => {
    shell.fire("play-policy", [PLAY, true]);
    shell.fire("share-box", theirs(1));
    expect(calls("render_toast")).toEqual([]);
    shell.calls.length = 0;
    shell.fire("play-policy", [PLAY, false]);
    expect(calls("box_state")).toEqual([{ host: false, id: PLAY }]);
    shell.fire("share-box", theirs(2));
    expect(calls("render_toast")).toEqual([{ id: PLAY, text: translate("box.newFiles", { name: "Ada", n: 1 }) }]);
  });
});
