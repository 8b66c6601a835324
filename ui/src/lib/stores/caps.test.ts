import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { get } from "svelte/store";
import { fakeShell, settle } from "../testing/fakeShell";
import { codecDecodable, encoderUsable, localCaps, platform, resetCaps, startCaps, supports, type LocalCaps } from "./caps";

const linuxCaps: LocalCaps = {
  platform: "linux",
  encoders: [
    { id: "vaapi", backend: "ffmpeg", codecs: ["h264"] },
    { id: "software", backend: "ffmpeg", codecs: ["h264", "h265", "av1"] },
  ],
  decoders: [
    { codec: "h264", ok: true },
    { codec: "av1", ok: false },
  ],
};

let shell: ReturnType<typeof fakeShell> | null = null;

// A page whose native side answers `answer`: the shell first, then the modules.
async function page(answer: (cmd: string) => unknown) {
  shell = fakeShell(answer);
  vi.resetModules();
  return import("./caps");
}
beforeEach(() => resetCaps());
afterEach(() => {
  shell?.restore();
  shell = null;
});

describe("the capability report", () => {
  test("asked once; an answer after the event is ignored", async () => {
    let answer: (v: unknown) => void = () => {};
    const c = await page((cmd) => (cmd === "local_caps" ? new Promise((r) => (answer = r)) : null));
    c.startCaps();
    c.startCaps();
    await settle();
    expect(shell!.calls.filter((x) => x.cmd === "local_caps")).toHaveLength(1);
    expect(shell!.listening("local-caps")).toBe(1);
    shell!.fire("local-caps", linuxCaps);
    answer({ ...linuxCaps, platform: "windows" });
    await settle();
    expect(get(c.localCaps)?.platform).toBe("linux");
  });

  test("the answer stands until an event comes; null (probe still running) is no report", async () => {
    let value: unknown = null;
    const c = await page((cmd) => (cmd === "local_caps" ? value : null));
    c.startCaps();
    await settle();
    expect(get(c.localCaps)).toBeNull();
    c.resetCaps();
    value = linuxCaps;
    c.startCaps();
    await settle();
    expect(get(c.localCaps)).toEqual(linuxCaps);
    shell!.fire("local-caps", { ...linuxCaps, encoders: [] });
    expect(get(c.localCaps)?.encoders).toEqual([]);
  });

  test("outside the shell: no report and no failure", async () => {
    startCaps();
    await settle();
    expect(get(localCaps)).toBeNull();
  });

  test.each([
    ["auto", true],
    ["software", true],
    ["vaapi", true],
    ["nvenc", false],
  ])("encoder %s usable: %s", (id, usable) => {
    expect(encoderUsable(id, linuxCaps)).toBe(usable);
    expect(encoderUsable(id, null)).toBe(true);
  });

  test.each([
    ["auto", true],
    ["h264", true],
    ["av1", false],
    ["h265", false],
  ])("codec %s decodable: %s", (codec, ok) => {
    expect(codecDecodable(codec, linuxCaps)).toBe(ok);
    expect(codecDecodable(codec, null)).toBe(true);
  });

  test("the platform comes from the report, else from the user agent", () => {
    expect(platform({ ...linuxCaps, platform: "windows" })).toBe("windows");
    expect(supports("requestAdmin", { ...linuxCaps, platform: "windows" })).toBe(true);
    expect(supports("framePacing", { ...linuxCaps, platform: "windows" })).toBe(false);
    // happy-dom's agent names neither Windows nor a Mac.
    expect(platform({ ...linuxCaps, platform: "beos" })).toBe("linux");
    expect(platform(null)).toBe("linux");
    expect(supports("uiHwaccel", null)).toBe(true);
    expect(supports("noSuchFeature", null)).toBe(false);
  });
});
