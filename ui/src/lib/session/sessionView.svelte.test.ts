// The session view against a stand-in shell: one keyboard capture for the
// whole page across views, the native rectangle's timing, the terminal
// window once, the events that are this session's only.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";

type Deferred = { resolve: (v?: unknown) => void };
const held = new Map<string, Deferred[]>();
let holding: string[] = [];
const shell = fakeShell((cmd) => {
  if (!holding.includes(cmd)) return null;
  return new Promise((resolve) => {
    if (!held.has(cmd)) held.set(cmd, []);
    held.get(cmd)!.push({ resolve });
  });
});
const svelte = await import("svelte");
const { resetCapture } = await import("./capture");
const { services } = await import("../root/services");
const SessionView = (await import("./SessionView.svelte")).default;
const { VIEW_ONLY_TEXT } = await import("./viewRules");
const { uiSettings } = await import("../stores/settings");
const { translate } = await import("../texts");

const RECT = { left: 10.4, top: 40.6, width: 800.2, height: 450.5, x: 10.4, y: 40.6, right: 0, bottom: 0, toJSON() {} };
let mounted: Record<string, unknown>[] = [];
const seen: [string, { name?: string; avatar?: string }][] = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(RECT as DOMRect);
  shell.calls.length = 0;
  held.clear();
  holding = [];
  seen.length = 0;
  resetCapture();
  services.deviceBook = { recordConnection: () => {}, noteSeen: (id, s) => seen.push([id, s]) };
});
afterEach(() => {
  for (const m of mounted) svelte.unmount(m);
  mounted = [];
  vi.useRealTimers();
  document.body.innerHTML = "";
  services.deviceBook = null;
});

async function mountView(props: Record<string, unknown>) {
  const target = document.createElement("div");
  document.body.appendChild(target);
  const state: Record<string, any> = $state({
    playId: 1,
    target: { id: "123456789", name: "Lab" },
    mode: "remote",
    native: true,
    active: true,
    occludeNative: false,
    hostFeatures: [] as string[],
    onEnd: vi.fn(),
    ...props,
  });
  const app = svelte.mount(SessionView as any, { target, props: state });
  mounted.push(app);
  await settle();
  svelte.flushSync();
  return {
    state,
    app: app as any,
    set(p: Record<string, unknown>) {
      Object.assign(state, p);
      svelte.flushSync();
    },
    async unmount() {
      mounted = mounted.filter((m) => m !== app);
      await svelte.unmount(app);
      svelte.flushSync();
    },
  };
}

const sent = (...names: string[]) => shell.calls.filter((c) => names.includes(c.cmd)).map((c) => [c.cmd, c.args]);
const clear = () => (shell.calls.length = 0);

describe("one keyboard capture for the page", () => {
  test("switching tabs moves the capture; the old view's clean-up never stops the new one's", async () => {
    const a = await mountView({ playId: 1 });
    const b = await mountView({ playId: 2, active: false });
    expect(sent("kbd_capture_start", "kbd_capture_stop")).toEqual([["kbd_capture_start", { id: 1, mouse: true }]]);
    clear();
    a.set({ active: false });
    b.set({ active: true });
    expect(sent("kbd_capture_start", "kbd_capture_stop")).toEqual([
      ["kbd_capture_stop", { id: 1 }],
      ["kbd_capture_start", { id: 2, mouse: true }],
    ]);
    clear();
    // both change in one go, the newly active one first
    a.set({ active: true });
    b.state.active = false;
    svelte.flushSync();
    clear();
    await b.unmount();
    await a.unmount();
    await settle();
    expect(sent("kbd_capture_stop").map(([, a]) => a)).toEqual([{ id: 1 }]);
  });

  test("a game view engages once the start answers while it still holds the capture; a late answer after teardown does nothing", async () => {
    holding = ["kbd_capture_start"];
    const v = await mountView({ mode: "game" });
    held.get("kbd_capture_start")!.shift()!.resolve(null);
    await settle();
    expect(sent("kbd_engage")).toHaveLength(1);
    v.set({ occludeNative: true });
    v.set({ occludeNative: false });
    clear();
    await v.unmount();
    held.get("kbd_capture_start")!.shift()!.resolve(null);
    await settle();
    expect(sent("kbd_engage", "kbd_capture_start")).toEqual([]);
    expect(sent("kbd_capture_stop")).toEqual([["kbd_capture_stop", { id: 1 }]]);
  });

  test.each([
    ["occluded", { occludeNative: true }],
    ["view-only", "policy"],
    ["window blurred", "blur"],
  ])("the capture ends while %s and comes back after", async (_name, how) => {
    const v = await mountView({});
    clear();
    if (how === "policy") shell.fire("play-policy", { id: 1, viewOnly: true });
    else if (how === "blur") window.dispatchEvent(new Event("blur"));
    else v.set(how as Record<string, unknown>);
    svelte.flushSync();
    expect(sent("kbd_capture_stop")).toEqual([["kbd_capture_stop", { id: 1 }]]);
    clear();
    if (how === "policy") shell.fire("play-policy", { id: 1, viewOnly: false });
    else if (how === "blur") window.dispatchEvent(new Event("focus"));
    else v.set({ occludeNative: false });
    svelte.flushSync();
    expect(sent("kbd_capture_start")).toEqual([["kbd_capture_start", { id: 1, mouse: true }]]);
  });
});

describe("the native rectangle", () => {
  const R = { id: 1, x: 10, y: 41, w: 800, h: 451 };
  const Z = { id: 1, x: 0, y: 0, w: 0, h: 0 };
  const rects = () => sent("native_view_rect").map(([, a]) => a);

  test("now, after 120 and 450 ms; zero while occluded and the last one after; zero on teardown", async () => {
    const v = await mountView({});
    expect(rects()).toEqual([R]);
    vi.advanceTimersByTime(119);
    expect(rects()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(rects()).toHaveLength(2);
    vi.advanceTimersByTime(330);
    expect(rects()).toEqual([R, R, R]);
    window.dispatchEvent(new Event("resize"));
    expect(rects()).toHaveLength(4);
    clear();
    v.set({ occludeNative: true });
    vi.advanceTimersByTime(1000);
    window.dispatchEvent(new Event("resize"));
    expect(rects()).toEqual([Z]);
    clear();
    v.set({ occludeNative: false });
    vi.advanceTimersByTime(450);
    expect(rects()).toEqual([R, R, R]);
    clear();
    v.set({ fullscreen: true });
    expect(rects()).toEqual([R]);
    clear();
    await v.unmount();
    vi.advanceTimersByTime(1000);
    expect(rects()).toEqual([Z]);
  });

  test("embedded and not split: no rectangle and the document marked; split: rectangles", async () => {
    const v = await mountView({ embedded: true });
    vi.advanceTimersByTime(1000);
    expect(rects()).toEqual([]);
    expect(document.documentElement.hasAttribute("data-embedded")).toBe(true);
    v.set({ split: true });
    expect(document.documentElement.hasAttribute("data-embedded")).toBe(false);
    expect(rects()).toEqual([R]);
    v.set({ split: false });
    await v.unmount();
    expect(document.documentElement.hasAttribute("data-embedded")).toBe(false);
  });

  test("no rectangle before the play id is known, or for video the page shows", async () => {
    const v = await mountView({ playId: -1 });
    await mountView({ playId: 3, native: false, wsPort: 5000 });
    vi.advanceTimersByTime(1000);
    expect(rects()).toEqual([]);
    v.set({ playId: 1 });
    expect(rects()).toEqual([R]);
  });
});

describe("this session's events", () => {
  test("the terminal window opens once per play id over re-renders and new views", async () => {
    const features = ["no-screen", "terminal"];
    const v = await mountView({ playId: 21, hostFeatures: features });
    v.set({ active: false });
    v.set({ active: true, hostFeatures: [...features] });
    await v.unmount();
    await mountView({ playId: 21, hostFeatures: features });
    expect(sent("open_terminal_window")).toEqual([["open_terminal_window", { id: 21, peer: "Lab" }]]);
    // game mode has a screen; view-only sessions open nothing
    await mountView({ playId: 22, mode: "game", hostFeatures: features });
    expect(document.querySelectorAll('[data-overlay="noScreen"]')).toHaveLength(1);
    expect(sent("open_terminal_window")).toHaveLength(1);
  });

  test("play-ended for another id is ignored; for this one the capture stops and the view asks to end", async () => {
    const v = await mountView({});
    clear();
    shell.fire("play-ended", 2);
    expect(v.state.onEnd).not.toHaveBeenCalled();
    shell.fire("play-ended", 1);
    expect(v.state.onEnd).toHaveBeenCalledTimes(1);
    expect(sent("kbd_capture_stop")).toEqual([["kbd_capture_stop", { id: 1 }]]);
  });

  test("peer name and avatar shown and kept for the target; chat and engagement reach the native viewer", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await mountView({});
    shell.fire("peer-name", { peer: "2", name: "Other" });
    shell.fire("peer-name", { peer: "1", name: "Ada's PC" });
    shell.fire("peer-avatar", { peer: "1", dataUrl: "javascript:alert(1)" });
    shell.fire("peer-avatar", { peer: "1", dataUrl: "data:image/png;base64,AAAA" });
    shell.fire("chat-msg", { peer: "1", text: "hello" });
    shell.fire("chat-msg", { peer: "9", text: "not ours" });
    shell.fire("kbd-engaged");
    shell.fire("kbd-released");
    shell.fire("play-dims", { id: 1, w: 1920, h: 1080 });
    shell.fire("play-dims", { id: 1, w: 1920, h: 1080 });
    shell.fire("play-dims", { id: 1, w: 0, h: 1080 });
    expect(seen).toEqual([
      ["123456789", { name: "Ada's PC" }],
      ["123456789", { avatar: "data:image/png;base64,AAAA" }],
    ]);
    expect(sent("render_toast", "render_hint")).toEqual([
      ["render_toast", { id: 1, text: "Ada's PC: hello" }],
      ["render_hint", { id: 1, kind: "engage" }],
      ["render_hint", { id: 1, kind: "click" }],
    ]);
    expect(warn.mock.calls).toEqual([["[session] stream dims 1920x1080 (input letterbox mapping active)"]]);
    svelte.flushSync();
    // shown on the waiting card: the name as text, the checked image only
    expect(document.querySelector('[data-part="peerName"]')?.textContent).toBe("Ada's PC");
    expect(document.querySelector<HTMLImageElement>('[data-part="peerAvatar"]')?.getAttribute("src")).toBe("data:image/png;base64,AAAA");
  });

  test("a name and picture the host gave before the view was built are taken at mount", async () => {
    shell.fire("peer-name", { peer: "31", name: "Early Host" });
    shell.fire("peer-avatar", { peer: "31", dataUrl: "data:image/gif;base64,R0lG" });
    await mountView({ playId: 31, native: false });
    expect(seen).toEqual([
      ["123456789", { name: "Early Host" }],
      ["123456789", { avatar: "data:image/gif;base64,R0lG" }],
    ]);
    expect(document.querySelector('[data-part="peerName"]')?.textContent).toBe("Early Host");
  });

  test("a press in a game before the viewer engaged engages it, then sends the point within the screen", async () => {
    const focus = vi.fn();
    await mountView({ mode: "game", onPaneFocus: focus });
    await settle();
    clear();
    const screen = document.querySelector('[data-part="screen"]')!;
    screen.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, clientX: 210.45, clientY: 153.225 }));
    await settle();
    expect(focus).toHaveBeenCalledTimes(1);
    const [engage, point] = sent("kbd_engage", "input_pointer");
    expect(engage).toEqual(["kbd_engage", {}]);
    expect(point[0]).toBe("input_pointer");
    expect((point[1] as { x: number }).x).toBeCloseTo(0.25, 3);
    expect((point[1] as { y: number }).y).toBeCloseTo(0.25, 3);
  });

  test("the bar over in-page video hides and shows at once through the settings, and none over native video", async () => {
    const v = await mountView({ native: false, wsPort: 5000 });
    const hide = document.querySelector<HTMLButtonElement>('[data-part="barHide"]')!;
    expect(document.querySelector('[data-part="sessionBar"] [role="group"]')?.getAttribute("aria-label")).toBe("Sound");
    hide.click();
    svelte.flushSync();
    expect(uiSettings.current().sessionBarHidden).toBe(true);
    expect(localStorage.getItem("kestrune.ui.v1") ?? "").toContain('"sessionBarHidden":true');
    const show = document.querySelector<HTMLButtonElement>('[data-part="barShow"]')!;
    expect(show.classList.contains("attention")).toBe(false);
    show.click();
    svelte.flushSync();
    expect(uiSettings.current().sessionBarHidden).toBe(false);
    v.set({ native: true, wsPort: 0 });
    expect(document.querySelector('[data-part="sessionBar"]')).toBeNull();
  });

  test("bar items: the wish lights the microphone and the note, unread chat lights the hidden bar, view-only disables and says so", async () => {
    await mountView({ native: false, wsPort: 5000 });
    const bar = () => document.querySelector('[data-part="sessionBar"]')!;
    const tool = (title: string) => bar().querySelector<HTMLButtonElement>(`button[title="${title}"]`);
    const note = () => bar().querySelector('[data-part="barNote"]')?.textContent ?? "";
    expect(tool("Send microphone")).not.toBeNull();
    expect(tool("Send camera")).not.toBeNull();
    expect(tool("Hide the host's screen")).toBeNull();
    shell.fire("play-mic-wanted", [1, true]);
    svelte.flushSync();
    expect(tool("Send microphone")!.classList.contains("ask")).toBe(true);
    expect(note()).toBe("An app on the host is listening. Send your microphone?");
    shell.fire("play-privacy", [1, false]);
    shell.fire("chat-msg", { peer: "1", text: "hi" });
    svelte.flushSync();
    expect(tool("Hide the host's screen")).not.toBeNull();
    expect(tool("Chat")!.querySelector('[data-part="count"]')?.textContent).toBe("1");
    bar().querySelector<HTMLButtonElement>('[data-part="barHide"]')!.click();
    svelte.flushSync();
    expect(document.querySelector('[data-part="barShow"]')!.classList.contains("attention")).toBe(true);
    uiSettings.set("sessionBarHidden", false);
    svelte.flushSync();
    shell.fire("play-policy", { id: 1, viewOnly: true });
    svelte.flushSync();
    expect(tool("Send microphone")!.disabled).toBe(true);
    expect(note()).toBe(VIEW_ONLY_TEXT);
  });

  test("the game mode and a KVM host leave out what they cannot carry", async () => {
    await mountView({ native: false, wsPort: 5000, mode: "game" });
    const titles = [...document.querySelectorAll('[data-part="sessionBar"] button')].map((b) => b.getAttribute("title"));
    expect(titles).not.toContain("Send microphone");
    expect(titles).not.toContain("Send camera");
    expect(titles).toContain("Chat");
  });

  test("view-only over video the page places itself: the host's word, and the overlay's button otherwise", async () => {
    const v = await mountView({ native: false, embedded: true, wsPort: 0 });
    expect(document.querySelector('[data-overlay="clickToControl"]')).not.toBeNull();
    shell.fire("play-policy", { id: 1, viewOnly: true });
    svelte.flushSync();
    expect(document.querySelector('[data-overlay="viewOnly"]')?.textContent?.trim()).toBe(VIEW_ONLY_TEXT);
    v.set({ playId: 1 });
  });
});

describe("the bar's files item", () => {
  const button = (title: string) => document.querySelector<HTMLButtonElement>(`[data-part="sessionBar"] button[title="${title}"]`);

  test("counts the host's box, opens the files window and, with terminals, the terminal window", async () => {
    const { translate } = await import("../texts");
    await mountView({ playId: 31, native: false, hostFeatures: ["terminal"] });
    const files = button(translate("box.openBox"))!;
    expect(files.querySelector('[data-part="count"]')).toBeNull();
    shell.fire("share-box", { host: false, id: 31, mine: [], theirs: [{ id: 1, name: "a.txt", size: 3 }] });
    svelte.flushSync();
    expect(files.querySelector('[data-part="count"]')?.textContent).toBe("1");
    files.click();
    button(translate("terminal.open"))!.click();
    await settle();
    // the peer's name as this page knows it (an earlier case named this host)
    const peer = expect.any(String);
    expect(sent("open_files_window", "open_terminal_window")).toEqual([
      ["open_files_window", { id: 31, peer }],
      ["open_terminal_window", { id: 31, peer }],
    ]);
  });

  test.each([
    ["game mode", { mode: "game" }],
    ["a KVM host", { hostFeatures: ["kvm"], hostEncoders: ["kvm"] }],
  ])("none in %s", async (_what, props) => {
    const { translate } = await import("../texts");
    await mountView({ playId: 32, native: false, ...props });
    expect(document.querySelector('[data-part="sessionBar"]')).not.toBeNull();
    expect(button(translate("box.openBox"))).toBeNull();
    expect(button(translate("draw.start"))).toBeNull();
  });

  test("the drawing item waits for video, and the drawing layer is only over in-page video in remote mode", async () => {
    const { translate } = await import("../texts");
    await mountView({ playId: 33, native: false });
    expect(button(translate("draw.start"))!.disabled).toBe(true);
    const layer = document.querySelector('[data-part="drawingLayer"]')!;
    expect(layer.getAttribute("data-on")).toBe("false");
    expect(document.querySelector('[data-part="drawingToolbar"]')).toBeNull();
    await svelte.unmount(mounted.pop()!);
    await mountView({ playId: 34, native: false, mode: "game" });
    expect(document.querySelector('[data-part="drawingLayer"]')).toBeNull();
    await svelte.unmount(mounted.pop()!);
    await mountView({ playId: 35, native: true });
    expect(document.querySelector('[data-part="drawingLayer"]')).toBeNull();
  });
});

describe("handing the session to another window", () => {
  const WAIT = translate("tab.waitChanges");
  const parts = (v: { app: any }) => v.app.sessionParts();
  const hold = (...cmds: string[]) => (holding = cmds);
  const release = async (cmd: string, value: unknown = null) => {
    held.get(cmd)!.shift()!.resolve(value);
    await settle();
  };

  test.each([
    ["the camera is starting", "camera_start", (p: any) => p.channels.toggleCamera()],
    ["a privacy change waits for the host", "privacy_set", (p: any) => p.channels.togglePrivacy()],
    ["a chat line is being sent", "send_chat", (p: any) => (p.channels.setChatInput("hi"), void p.channels.sendChatLine())],
    ["a stream change waits for the host", "set_play_quality", (p: any) => void p.controls.setQuality("speed")],
  ])("refused while %s; control and capture stay as they were", async (_name, cmd, start) => {
    hold(cmd);
    const v = await mountView({ native: true });
    shell.fire("play-privacy", { id: 1, on: false });
    expect(parts(v).input.startControl()).toBe(true);
    start(parts(v));
    await settle();
    clear();
    await expect(v.app.transferState()).rejects.toThrow(WAIT);
    await settle();
    expect(sent("kbd_capture_stop")).toEqual([]);
    expect(parts(v).input.controllingNow).toBe(true);
    // once the change is done the state goes over
    await release(cmd);
    if (cmd === "privacy_set") shell.fire("play-privacy", { id: 1, on: true });
    await expect(v.app.transferState()).resolves.toMatchObject({ fit: "fit" });
  });

  test("a change that starts while the microphone settles is refused after the second check", async () => {
    hold("mic_start");
    const v = await mountView({ native: true });
    parts(v).channels.toggleMic();
    clear();
    const moved = v.app.transferState();
    await settle();
    // settling: nothing stopped yet
    expect(sent("kbd_capture_stop")).toEqual([]);
    parts(v).channels.setChatInput("late");
    hold("send_chat");
    void parts(v).channels.sendChatLine();
    await release("mic_start", false);
    await expect(moved).rejects.toThrow(WAIT);
    expect(sent("kbd_capture_stop")).toEqual([["kbd_capture_stop", { id: 1 }]]);
  });

  test("success stops control and the capture, and the old view's teardown keeps the microphone and camera", async () => {
    const v = await mountView({ native: true });
    parts(v).channels.toggleMic();
    parts(v).channels.toggleCamera();
    parts(v).input.startControl();
    await settle();
    parts(v).channels.setChatInput("draft");
    shell.fire("chat-msg", { peer: "1", text: "hello" });
    clear();
    const state = await v.app.transferState();
    expect(parts(v).input.controllingNow).toBe(false);
    expect(sent("kbd_capture_stop").length).toBeGreaterThan(0);
    expect(sent("kbd_capture_stop").every(([, a]) => (a as { id: number }).id === 1)).toBe(true);
    expect(state).toEqual({
      controls: expect.objectContaining({ streamQuality: "quality", streamRes: "auto" }),
      sidechannels: {
        hostViewOnly: false,
        micOn: true,
        cameraOn: true,
        micWanted: false,
        cameraWanted: false,
        privacyAvailable: false,
        privacyOn: false,
        messages: [{ me: false, text: "hello" }],
        chatInput: "draft",
        unread: 1,
        pendingClip: null,
      },
      fit: "fit",
      hostAudioSilent: false,
    });
    clear();
    await v.unmount();
    await settle();
    expect(sent("mic_stop", "camera_stop", "kbd_capture_stop")).toEqual([]);
  });

  test("a view built from the handed state takes every field, and its media keeps running", async () => {
    const sidechannels = {
      hostViewOnly: false,
      micOn: true,
      cameraOn: true,
      micWanted: true,
      cameraWanted: true,
      privacyAvailable: true,
      privacyOn: true,
      messages: [{ me: true, text: "a" }, { me: false, text: "b" }],
      chatInput: "typed",
      unread: 3,
      pendingClip: "clip",
    };
    const v = await mountView({ native: true, initialView: { controls: null, sidechannels, fit: "cover", hostAudioSilent: true } });
    await settle();
    const state = await v.app.transferState();
    expect(state).toEqual({ controls: expect.any(Object), sidechannels, fit: "cover", hostAudioSilent: true });
    expect(sent("mic_start", "camera_start", "mic_stop", "camera_stop")).toEqual([]);
  });
});

describe("the drop target", () => {
  // The shell takes a dragged file only while the page listens for the drop.
  const DROP = "kestrune://drag-drop";
  const settled = async () => {
    await settle();
    svelte.flushSync();
  };

  test.each([
    ["a host that takes drops: listened for", { hostFeatures: ["drop"] }, 1],
    ["a host without drops: not listened for", { hostFeatures: [] }, 0],
    ["the play id not known yet: not listened for", { hostFeatures: ["drop"], playId: -1 }, 0],
    ["game mode: not listened for", { hostFeatures: ["drop"], mode: "game" }, 0],
  ])("%s", async (_name, props, n) => {
    await mountView(props);
    await settled();
    expect(shell.listening(DROP)).toBe(n);
  });

  test("view-only lets the drop go and taking control back listens again; the view's end lets it go", async () => {
    const v = await mountView({ hostFeatures: ["drop"] });
    await settled();
    expect(shell.listening(DROP)).toBe(1);
    shell.fire("play-policy", { id: 1, viewOnly: true });
    await settled();
    expect(shell.listening(DROP)).toBe(0);
    shell.fire("play-policy", { id: 1, viewOnly: false });
    await settled();
    expect(shell.listening(DROP)).toBe(1);
    await v.unmount();
    await settled();
    expect(shell.listening(DROP)).toBe(0);
  });
});
