// Recording from the viewer's side and the host's recording mark.

import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";
import { translate } from "../../texts";
import type { RecordingControl as Control } from "./control";

const PLAY = 3;
let answers: Record<string, (a: Record<string, unknown>) => unknown> = {};
const shell = fakeShell((cmd, args) => (answers[cmd] ? answers[cmd](args) : null));
const { RecordingControl, elapsedText, savedText, HOST_MARK_MS } = await import("./control");

let clock = 1_000_000;
let rc: Control;

beforeEach(async () => {
  vi.useFakeTimers();
  answers = {};
  shell.calls.length = 0;
  clock = 1_000_000;
  rc = new RecordingControl({ playId: () => PLAY, peerName: () => "Ada", peerId: () => "123456789", now: () => clock });
  rc.start();
  await settle();
});
afterEach(() => {
  rc.dispose();
  vi.useRealTimers();
});

test.each([
  [0, "00:00"],
  [59_999, "00:59"],
  [3_599_000, "59:59"],
  [3_600_000, "1:00:00"],
  [36_061_000, "10:01:01"],
])("elapsed %i ms reads %s", (ms, text) => {
  expect(elapsedText(ms)).toBe(text);
});

test.each([
  [{ id: 1, on: false, files: ["/r/a.mp4"] }, translate("rec.saved", { name: "a.mp4" })],
  [{ id: 1, on: false, files: ["C:\\r\\a-1.mp4", "C:\\r\\a-2.mp4", "C:\\r\\a-3.mp4"] }, translate("rec.savedParts", { name: "a-1.mp4", n: 3 })],
  [{ id: 1, on: false, files: [] }, ""],
])("saved text of %j", (state, text) => {
  expect(savedText(state)).toBe(text);
});

test("the status is asked at start and the host mark disappears 15 s after the last report", async () => {
  expect(shell.calls.find((c) => c.cmd === "record_status_cmd")?.args).toEqual({ id: PLAY });
  shell.fire("play-recording", [PLAY, true]);
  shell.fire("play-recording", [PLAY + 1, false]);
  expect(rc.current.hostRecords).toBe(true);
  clock += 10_000;
  vi.advanceTimersByTime(10_000);
  shell.fire("play-recording", [PLAY, true]);
  clock += HOST_MARK_MS;
  vi.advanceTimersByTime(HOST_MARK_MS);
  expect(rc.current.hostRecords).toBe(true);
  clock += 500;
  vi.advanceTimersByTime(500);
  expect(rc.current.hostRecords).toBe(false);
});

test("start, the state event, stop and the saved file; failures keep their text", async () => {
  answers.record_start = () => ({ id: PLAY, on: true, since_ms: clock - 61_000, files: [] });
  await rc.toggle();
  expect(shell.calls.find((c) => c.cmd === "record_start")?.args).toEqual({ id: PLAY, peerName: "Ada", peerId: "123456789" });
  expect(rc.current.on).toBe(true);
  vi.advanceTimersByTime(500);
  expect(elapsedText(rc.current.now - rc.current.since)).toBe("01:01");

  answers.record_stop = () => null;
  await rc.toggle();
  shell.fire("rec-state", { id: PLAY, on: false, files: ["/r/s.mp4"], duration_ms: 61_000 });
  expect(rc.current.on).toBe(false);
  expect(savedText(rc.current.saved)).toBe(translate("rec.saved", { name: "s.mp4" }));

  answers.recording_reveal = () => {
    throw "not available in this build";
  };
  await rc.reveal();
  expect(shell.calls.find((c) => c.cmd === "recording_reveal")?.args).toEqual({ path: "/r/s.mp4" });
  expect(rc.current.error).toBe("not available in this build");
  rc.dismiss();
  expect(rc.current).toMatchObject({ saved: null, error: "" });

  answers.record_start = () => {
    throw "not available in this build";
  };
  await rc.toggle();
  expect(rc.current).toMatchObject({ on: false, busy: false, error: "not available in this build" });
  shell.fire("rec-state", { id: PLAY, on: false, files: [], error: "disk full" });
  expect(rc.current.error).toBe("disk full");
});
