// The hand-over's rule with stand-in parts: each change under way refuses it
// before anything is stopped; the stream controls' snapshot goes along.

import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { transferViewState, type HandOverParts } from "./handOver";

function parts(over: { pending?: number; cameraStarting?: boolean; privacyPending?: boolean; chatSending?: boolean; controls?: boolean }) {
  const log: string[] = [];
  const current = { cameraStarting: !!over.cameraStarting, privacyPending: !!over.privacyPending, chatSending: !!over.chatSending };
  const controls = { pending: over.pending ?? 0, snapshot: () => ({ streamRes: "1080p" }), restore: () => {} };
  const p: HandOverParts = {
    controls: () => (over.controls === false ? null : controls),
    channels: {
      current,
      settleMedia: async () => void log.push("settle"),
      snapshot: () => ({ micOn: true }) as never,
    },
    stopControl: async () => void log.push("stopControl"),
    stopCapture: () => void log.push("stopCapture"),
    setPreserve: () => void log.push("preserve"),
    fit: () => "cover",
    hostAudioSilent: () => true,
  };
  return { p, log, controls };
}

describe("the hand-over of a session view", () => {
  test.each([
    ["a stream change waits for its answer", { pending: 1 }],
    ["the camera is starting", { cameraStarting: true }],
    ["a privacy change is pending", { privacyPending: true }],
    ["a chat line is being sent", { chatSending: true }],
  ])("refused while %s, with nothing stopped", async (_name, over) => {
    const { p, log } = parts(over);
    await expect(transferViewState(p)).rejects.toThrow(translate("tab.waitChanges"));
    expect(log).toEqual([]);
  });

  test("a stream change chosen while the media settle is refused after control stopped", async () => {
    const { p, log, controls } = parts({});
    p.channels.settleMedia = async () => {
      log.push("settle");
      controls.pending = 1;
    };
    await expect(transferViewState(p)).rejects.toThrow(translate("tab.waitChanges"));
    expect(log).toEqual(["settle", "stopControl", "stopCapture"]);
  });

  test("in order: settle, stop control, stop the capture, keep the media; the snapshots go along", async () => {
    const { p, log } = parts({});
    expect(await transferViewState(p)).toEqual({ controls: { streamRes: "1080p" }, sidechannels: { micOn: true }, fit: "cover", hostAudioSilent: true });
    expect(log).toEqual(["settle", "stopControl", "stopCapture", "preserve"]);
    expect((await transferViewState(parts({ controls: false }).p)).controls).toBeNull();
  });
});
