import { beforeEach, describe, expect, test } from "vitest";
import { resetStorageState } from "../stores/storage";
import { fakeStorage } from "../testing/fakeShell";
import { StreamPrefs, loadStreamPrefs } from "./streamPrefs";

let storage: ReturnType<typeof fakeStorage>;
beforeEach(() => {
  storage = fakeStorage();
  resetStorageState();
});

describe("stream preferences", () => {
  test.each([
    ["nothing stored", null, { resolution: "1440p", fps: 60, bitrate: 40 }],
    ["valid", { resolution: "4K", fps: 120, bitrate: 5 }, { resolution: "4K", fps: 120, bitrate: 5 }],
    ["fps 25", { resolution: "1080p", fps: 25, bitrate: 80 }, { resolution: "1080p", fps: 60, bitrate: 80 }],
    ["fps 59.5", { fps: 59.5 }, { resolution: "1440p", fps: 60, bitrate: 40 }],
    ["fps 241 and 240", { fps: 241, bitrate: 100 }, { resolution: "1440p", fps: 60, bitrate: 100 }],
    ["bitrate 101", { resolution: "4K", fps: 30, bitrate: 101 }, { resolution: "4K", fps: 30, bitrate: 40 }],
    ["bitrate as text", { bitrate: "50" }, { resolution: "1440p", fps: 60, bitrate: 40 }],
    ["resolution 8K", { resolution: "8K", fps: 240 }, { resolution: "1440p", fps: 240, bitrate: 40 }],
    ["not an object", [1, 2], { resolution: "1440p", fps: 60, bitrate: 40 }],
  ])("%s", (_, value, want) => {
    if (value !== null) storage.data.set("kestrune.stream.v1", JSON.stringify(value));
    expect(loadStreamPrefs()).toEqual(want);
  });

  test("unreadable stored text gives the defaults and keeps the old games key", () => {
    storage.data.set("kestrune.stream.v1", "{bad");
    storage.data.set("kestrune.games.v1", JSON.stringify({ host: { fps: 90 } }));
    expect(loadStreamPrefs().fps).toBe(60);
    expect(storage.data.has("kestrune.games.v1")).toBe(true);
  });

  test("with the key missing, the host member of the old games key moves over and the old key goes", () => {
    storage.data.set("kestrune.games.v1", JSON.stringify({ host: { resolution: "4K", fps: 144, bitrate: 300 }, other: 1 }));
    expect(loadStreamPrefs()).toEqual({ resolution: "4K", fps: 144, bitrate: 40 });
    expect(storage.data.has("kestrune.games.v1")).toBe(false);
    expect(JSON.parse(storage.data.get("kestrune.stream.v1")!)).toEqual({ resolution: "4K", fps: 144, bitrate: 40 });
  });

  test("a migration that cannot be written keeps the old key", () => {
    storage.data.set("kestrune.games.v1", JSON.stringify({ host: { fps: 144 } }));
    storage.full = true;
    expect(loadStreamPrefs().fps).toBe(144);
    expect(storage.data.has("kestrune.games.v1")).toBe(true);
  });

  test("a change keeps the valid fields, stores them and tells subscribers", () => {
    const prefs = new StreamPrefs();
    const seen: number[] = [];
    prefs.subscribe((p) => seen.push(p.fps));
    expect(prefs.set({ fps: 120, bitrate: 0 })).toBe(false);
    expect(prefs.current()).toEqual({ resolution: "1440p", fps: 120, bitrate: 40 });
    expect(JSON.parse(storage.data.get("kestrune.stream.v1")!).fps).toBe(120);
    expect(seen).toEqual([60, 120]);
  });
});
