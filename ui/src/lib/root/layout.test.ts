import { describe, expect, test } from "vitest";
import {
  chromeShown, chromeTitle, clientName, coverNativeVideo, filesViewShown, homeLayersShown, initialView, sessionLayerShown,
  SIDEBAR, tabStripShown,
} from "./layout";
import type { SessionEntry } from "../tabs/sessionTabs";

describe("the main window's layout", () => {
  test.each([
    ["", "home"],
    ["?tunnels", "tunnels"],
    ["?tunnels=1&scripts", "tunnels"],
    ["?scripts", "scripts"],
    ["?orgs", "org"],
    ["?filesPage=1", "files"],
    ["?org", "home"],
    ["?devices", "home"],
  ])("the view of %s is %s", (search, view) => {
    expect(initialView(search)).toBe(view);
  });

  test("the sidebar entries in order", () => {
    expect(SIDEBAR.map((e) => `${e.id}/${e.icon}`)).toEqual([
      "home/connect", "devices/devices", "tunnels/globe", "org/users", "agent/agent", "scripts/terminal", "settings/settings",
    ]);
  });

  test("the chrome title", () => {
    expect(chromeTitle(true, { activeTab: "home" }, "devices")).toBe("Get help");
    expect(chromeTitle(false, { activeTab: "home" }, "org")).toBe("Organizations");
    expect(chromeTitle(false, { activeTab: 2 }, "org")).toBe("");
  });

  test("layer visibility", () => {
    const off = { activeTab: 1 as "home" | number, splitMode: "off" as const, panes: [], sessions: [] };
    expect(sessionLayerShown(off, 1)).toBe(true);
    expect(sessionLayerShown(off, 2)).toBe(false);
    expect(homeLayersShown(off)).toBe(false);
    const split = { activeTab: "home" as "home" | number, splitMode: "h2" as const, panes: [2, null], sessions: [] };
    expect(sessionLayerShown(split, 2)).toBe(true);
    expect(sessionLayerShown(split, 1)).toBe(false);
    expect(homeLayersShown(split)).toBe(false);
    expect(homeLayersShown({ activeTab: "home", splitMode: "off" })).toBe(true);
    expect(filesViewShown({ activeTab: "home", splitMode: "off" }, "files")).toBe(true);
    expect(filesViewShown({ activeTab: "home", splitMode: "v2" }, "files")).toBe(false);
    expect(filesViewShown({ activeTab: "home", splitMode: "off" }, "home")).toBe(false);
  });

  test("chrome and tab strip in fullscreen", () => {
    const one = [{}] as SessionEntry[];
    expect(chromeShown({ fullscreen: true, activeTab: 0, splitMode: "off" })).toBe(false);
    expect(chromeShown({ fullscreen: true, activeTab: "home", splitMode: "off" })).toBe(true);
    expect(chromeShown({ fullscreen: true, activeTab: "home", splitMode: "h2" })).toBe(false);
    expect(tabStripShown({ fullscreen: false, activeTab: 0, splitMode: "off", sessions: one })).toBe(true);
    expect(tabStripShown({ fullscreen: false, activeTab: 0, splitMode: "off", sessions: [] })).toBe(false);
    expect(tabStripShown({ fullscreen: false, activeTab: 0, splitMode: "grid4", sessions: one })).toBe(false);
    expect(tabStripShown({ fullscreen: true, activeTab: "home", splitMode: "off", sessions: one })).toBe(true);
  });

  test("client names and covering the native video", () => {
    const sessions = [
      { playId: 4, label: "Work", target: { id: "1", name: "Office" } },
      { playId: 5, target: { id: "2", name: "Lab" } },
    ] as SessionEntry[];
    expect(clientName({ sessions }, 4)).toBe("Work");
    expect(clientName({ sessions }, 5)).toBe("Lab");
    expect(clientName({ sessions }, 6)).toBeNull();
    expect(coverNativeVideo(false, 0, false)).toBe(false);
    expect(coverNativeVideo(true, 0, false)).toBe(true);
    expect(coverNativeVideo(false, 1, false)).toBe(true);
    expect(coverNativeVideo(false, 0, true)).toBe(true);
  });
});
