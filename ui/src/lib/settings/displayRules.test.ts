import { describe, expect, test } from "vitest";
import type { LocalCaps } from "../stores/caps";
import { translate } from "../texts";
import {
  audioSourceChoices, codecChoices, customFps, encoderChoices, encoderChoicesWith, fpsSelectValue, nextSources, probedNote,
  virtualDisplayOn, virtualDisplayStored,
} from "./displayRules";

const display_caps = (encoders: string[], decoders: [string, boolean][] = []): LocalCaps => ({
  platform: "linux",
  encoders: encoders.map((id) => ({ id })),
  decoders: decoders.map(([codec, ok]) => ({ codec, ok })),
});
const NA = translate("settings.notAvailable");

describe("the frame rate", () => {
  test.each([
    // stored, select value
    [60, "60"],
    [120, "120"],
    [240, "240"],
    [75, "custom"],
    [31, "custom"],
  ])("stored %j opens as %j", (fps, value) => {
    expect(fpsSelectValue(fps)).toBe(value);
  });

  test.each([
    // typed, stored, stores, input shows
    ["75", 60, 75, 75],
    ["29", 75, null, 75],
    ["241", 75, null, 75],
    ["30", 75, 30, 30],
    ["240", 75, 240, 240],
    ["75.5", 60, null, 60],
    ["", 60, null, 60],
    ["1e2", 60, null, 60],
    [" 90 ", 60, 90, 90],
    ["-60", 60, null, 60],
  ])("typing %j over a stored %j stores %j and shows %j", (typed, stored, store, show) => {
    expect(customFps(typed, stored)).toEqual({ store, show });
  });
});

describe("the encoder list", () => {
  test("the Linux choices in order, those the probe did not find disabled and marked", () => {
    const list = encoderChoices("linux", display_caps(["vaapi"]));
    expect(list.map((c) => c.value)).toEqual(["auto", "nvenc", "vaapi", "qsv", "rkmpp", "software"]);
    expect(list.filter((c) => c.disabled).map((c) => c.value)).toEqual(["nvenc", "qsv", "rkmpp"]);
    expect(list.find((c) => c.value === "nvenc")!.label).toBe(`NVIDIA NVENC — ${NA}`);
    expect(list.find((c) => c.value === "auto")!.label).toBe(translate("enc.auto"));
    expect(list.find((c) => c.value === "software")!.label).toBe(translate("enc.software"));
  });

  test("auto and software are offered even when the probe found nothing", () => {
    const list = encoderChoices("linux", display_caps([]));
    expect(list.filter((c) => !c.disabled).map((c) => c.value)).toEqual(["auto", "software"]);
  });

  test("a stored encoder the probe did not find stays listed, so it shows as current, but disabled", () => {
    const list = encoderChoicesWith("linux", display_caps(["vaapi"]), "nvenc");
    expect(list.find((c) => c.value === "nvenc")).toMatchObject({ disabled: true });
    // One from another platform's list is added after the rest, never silently replaced.
    const mac = encoderChoicesWith("linux", display_caps([]), "videotoolbox");
    expect(mac.at(-1)).toMatchObject({ value: "videotoolbox", disabled: true });
  });

  test.each([
    [null, translate("settings.probingEncoders")],
    [display_caps([]), translate("settings.probedEncoders", { list: translate("enc.software") })],
    [display_caps(["vaapi", "nvenc", "vaapi"]), translate("settings.probedEncoders", { list: "VA-API (Linux), NVIDIA NVENC" })],
  ])("the note for caps %j", (caps, note) => {
    expect(probedNote(caps)).toBe(note);
  });

  test("unknown caps disable nothing while probing", () => {
    expect(encoderChoices("linux", null).some((c) => c.disabled)).toBe(false);
  });
});

test("codecs this device cannot decode are disabled; auto never", () => {
  const list = codecChoices(display_caps([], [["h264", true], ["h265", false]]));
  expect(list.map((c) => [c.value, c.disabled])).toEqual([
    ["auto", false],
    ["h264", false],
    ["h265", true],
    ["av1", true],
  ]);
  expect(list[0].label).toBe(translate("codec.auto"));
});

test.each([
  [null, true],
  [{}, true],
  [{ virtual_display: "auto" }, true],
  [{ virtual_display: "on" }, true],
  [{ virtual_display: "off" }, false],
])("virtual display of %j is on: %j", (config, on) => {
  expect(virtualDisplayOn(config)).toBe(on);
});

test("the virtual display switch stores off or auto", () => {
  expect([virtualDisplayStored(true), virtualDisplayStored(false)]).toEqual(["auto", "off"]);
});

describe("the sound sources", () => {
  const def = { value: "", label: translate("settings.audioInputDefault") };
  test.each([
    [[], "", [def]],
    [["a.monitor", "b.monitor"], "b.monitor", [def, { value: "a.monitor", label: "a.monitor" }, { value: "b.monitor", label: "b.monitor" }]],
    [
      ["a.monitor"],
      "gone.monitor",
      [def, { value: "a.monitor", label: "a.monitor" }, { value: "gone.monitor", label: `gone.monitor — ${translate("settings.audioInputMissing")}`, missing: true }],
    ],
  ])("sources %j with stored %j", (sources, stored, choices) => {
    expect(audioSourceChoices(sources, stored)).toEqual(choices);
  });

  test("an answer equal in content keeps the array on screen; any difference replaces it", () => {
    const shown = ["a", "b"];
    expect(nextSources(shown, ["a", "b"])).toBe(shown);
    expect(nextSources(shown, ["b", "a"])).toEqual(["b", "a"]);
    expect(nextSources(shown, ["a"])).toEqual(["a"]);
    expect(nextSources(shown, ["a", "b", "c"])).toEqual(["a", "b", "c"]);
    // An answer that is no list changes nothing.
    expect(nextSources(shown, null)).toBe(shown);
  });
});
