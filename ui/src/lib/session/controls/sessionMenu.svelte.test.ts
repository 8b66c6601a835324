// The gear menu and the bar's sound and display buttons inside a session view
// with in-page video, against a stand-in shell.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../../testing/fakeShell";

let refuse: Record<string, string> = {};
const shell = fakeShell((cmd) => {
  if (cmd in refuse) throw refuse[cmd];
  return null;
});
const svelte = await import("svelte");
const { resetCapture } = await import("../capture");
const SessionView = (await import("../SessionView.svelte")).default;
const { translate } = await import("../../texts");
const { uiSettings } = await import("../../stores/settings");

const DISPLAYS = [
  { idx: 0, name: "Left", width: 1920, height: 1080, primary: true, virtual_screen: false },
  { idx: 1, name: "Extra", width: 1280, height: 720, primary: false, virtual_screen: true },
];
let mounted: Record<string, unknown>[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  shell.calls.length = 0;
  refuse = {};
  resetCapture();
  uiSettings.set("sessionBarHidden", false);
  uiSettings.set("statsHud", false);
});
afterEach(() => {
  for (const m of mounted) svelte.unmount(m);
  mounted = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

async function mountView(props: Record<string, unknown> = {}) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  const app = svelte.mount(SessionView as any, {
    target,
    props: {
      playId: 4,
      target: { id: "123456789", name: "Lab" },
      mode: "remote",
      native: false,
      wsPort: 5000,
      hostCodecs: ["h264", "h265"],
      hostEncoders: ["vaapi", "software"],
      hostDisplays: DISPLAYS,
      ...props,
    },
  });
  mounted.push(app);
  await settle();
  svelte.flushSync();
  return app;
}

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const all = (sel: string) => [...document.querySelectorAll(sel)] as HTMLElement[];
const gear = () => q(`button[title="${translate("sessionMenu.open")}"]`)!;
async function click(el: HTMLElement) {
  el.click();
  await settle();
  svelte.flushSync();
}
const sent = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("the menu's groups", () => {
  test.each([
    ["remote", {}, ["video", "sound", "view", "recording", "actions"], ["quality", "resolution", "fps", "bitrate", "codec", "encoder"]],
    ["game", { mode: "game", hostCodecs: ["h264"], hostEncoders: ["software"] }, ["video", "sound", "view", "recording"], ["quality", "resolution", "fps", "bitrate"]],
    ["KVM", { hostFeatures: ["kvm"] }, ["video", "view", "recording"], ["fps", "bitrate"]],
    ["KVM by its encoder", { hostEncoders: ["NanoKVM-hw", "software"], mode: "game" }, ["video", "view", "recording"], ["fps", "bitrate"]],
  ])("%s host", async (_n, props, groups, rows) => {
    await mountView(props);
    expect(q('[data-part="sessionMenu"]')).toBeNull();
    await click(gear());
    expect(all("[data-group]").map((g) => g.dataset.group)).toEqual(groups);
    expect(all("[data-row]").map((r) => r.dataset.row)).toEqual(rows);
    expect(q('[data-line="hint"]')!.textContent).toBe(translate("sessionMenu.autoHint"));
  });

  test("labels and choices of a remote host", async () => {
    await mountView();
    await click(gear());
    const labels = (row: string) => all(`[data-row="${row}"] .choice`).map((b) => b.textContent!.trim());
    expect(labels("codec")).toEqual([translate("sessionMenu.auto"), "H.264", "H.265"]);
    expect(labels("encoder")).toEqual([translate("sessionMenu.auto"), "VA-API", translate("sessionMenu.encSoftware")]);
    expect(labels("resolution")).toEqual([translate("sessionMenu.auto"), "720p", "1080p"]);
    expect(all('[data-row="bitrate"] .choice').map((b) => b.dataset.value)).toEqual(["0", "2", "5", "10", "20", "50"]);
    // the remote default is sharp
    expect(q('[data-row="quality"] [aria-pressed="true"]')!.dataset.value).toBe("quality");
  });
});

describe("using the menu", () => {
  test("a refused resolution shows the host's text and returns to automatic", async () => {
    refuse = { set_play_resolution: "not available in this build" };
    await mountView();
    await click(gear());
    await click(q('[data-row="resolution"] [data-value="1920x1080"]')!);
    expect(sent("set_play_resolution")).toEqual([{ id: 4, width: 1920, height: 1080 }]);
    expect(q('[data-part="barNote"]')!.textContent).toBe(translate("sessionMenu.restart"));
    const err = q('[data-line="error"]')!;
    expect(err.textContent).toContain(translate("sessionMenu.changeFailed"));
    expect(err.textContent).toContain("not available in this build");
    expect(q('[data-row="resolution"] [aria-pressed="true"]')!.dataset.value).toBe("auto");
    expect(q('[data-part="switching"]')).toBeNull();
  });

  test("choosing the current value sends nothing; the bit rate flashes no restart", async () => {
    await mountView();
    await click(gear());
    await click(q('[data-row="fps"] [data-value="auto"]')!);
    expect(sent("set_play_fps")).toEqual([]);
    await click(q('[data-row="bitrate"] [data-value="10"]')!);
    expect(sent("set_play_bitrate")).toEqual([{ id: 4, kbps: 10000 }]);
    expect(q('[data-part="barNote"]')).toBeNull();
  });

  test("statistics flip and save the setting; mute is ignored while view-only", async () => {
    await mountView();
    await click(gear());
    await click(q('[data-toggle="stats"]')!);
    expect(uiSettings.current().statsHud).toBe(true);
    expect(q('[data-toggle="stats"]')!.getAttribute("aria-checked")).toBe("true");
    await click(q('[data-toggle="muteHost"]')!);
    expect(sent("set_play_audio")).toEqual([{ id: 4, transmit: true, mute: true }]);
    await settle();
    shell.fire("play-policy", { id: 4, viewOnly: true });
    await settle();
    svelte.flushSync();
    for (const sel of ['[data-toggle="muteHost"]', '[data-action="clipboard"]', '[data-action="restartHost"]'])
      expect(q(sel)!.hasAttribute("disabled"), sel).toBe(true);
    // a disabled switch that still gets a click changes nothing
    q('[data-toggle="muteHost"]')!.removeAttribute("disabled");
    await click(q('[data-toggle="muteHost"]')!);
    expect(sent("set_play_audio")).toHaveLength(1);
  });

  test("the restart action closes the menu and opens the restart dialog", async () => {
    await mountView();
    await click(gear());
    await click(q('[data-action="restartHost"]')!);
    expect(q('[data-part="sessionMenu"]')).toBeNull();
    expect(document.body.textContent).toContain(translate("restart.title"));
  });

  test("Escape closes the menu before anything else hears it and puts focus on the gear", async () => {
    await mountView();
    await click(gear());
    const later = vi.fn();
    window.addEventListener("keydown", later, true);
    q('[data-row="fps"] .choice')!.focus();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    svelte.flushSync();
    window.removeEventListener("keydown", later, true);
    expect(q('[data-part="sessionMenu"]')).toBeNull();
    expect(later).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(gear());
  });

  test("a press on the video closes the menu and does not take control; the next press does", async () => {
    await mountView();
    await click(gear());
    const canvas = q('[data-part="surface"]')!;
    const press = () => {
      canvas.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
      svelte.flushSync();
    };
    press();
    expect(q('[data-part="sessionMenu"]')).toBeNull();
    expect(q('[data-testid="session-view"]')!.dataset.controlling).toBe("false");
    press();
    expect(q('[data-testid="session-view"]')!.dataset.controlling).toBe("true");
  });

  test("a press inside the panel keeps it open", async () => {
    await mountView();
    await click(gear());
    q('[data-line="hint"]')!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    svelte.flushSync();
    expect(q('[data-part="sessionMenu"]')).not.toBeNull();
  });
});

describe("the bar's sound and display buttons and the veil", () => {
  test("sound toggles transmission; the title follows", async () => {
    await mountView();
    const sound = q(`button[title="${translate("session.audioOn")}"]`)!;
    await click(sound);
    expect(sent("set_play_audio")).toEqual([{ id: 4, transmit: false, mute: false }]);
    expect(q(`button[title="${translate("session.audioOff")}"]`)).not.toBeNull();
  });

  test("one button per display, the streamed one pressed; picking another shows the veil until a frame", async () => {
    await mountView();
    const buttons = all("button").filter((b) => b.title.startsWith("Left") || b.title.startsWith("Extra"));
    expect(buttons.map((b) => [b.title, b.textContent!.trim(), b.getAttribute("aria-pressed")])).toEqual([
      [`Left · 1920×1080 · ${translate("session.screenMain")}`, "1", "true"],
      [`Extra · 1280×720 · ${translate("session.screenVirtual")}`, "", "false"],
    ]);
    await click(buttons[1]);
    expect(sent("set_play_monitor")).toEqual([{ id: 4, displayIdx: 1 }]);
    expect(buttons[1].getAttribute("aria-pressed")).toBe("true");
    expect(q('[data-part="switching"]')!.textContent).toBe(translate("session.switching"));
    vi.advanceTimersByTime(4000);
    svelte.flushSync();
    expect(q('[data-part="switching"]')).toBeNull();
  });

  test("a single display gets no display buttons", async () => {
    await mountView({ hostDisplays: [DISPLAYS[0]] });
    expect(all("button").filter((b) => b.title.startsWith("Left"))).toEqual([]);
  });
});
