import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ActivityFeed, looksLikeDevice, padToastText, PAD_TOAST_MS, reverseLead } from "./activity";
import { services } from "./services";

function feed(over: { guest?: boolean; outgoing?: boolean } = {}) {
  return new ActivityFeed({ now: () => 1000, guest: () => over.guest ?? false, hasOutgoing: () => over.outgoing ?? false });
}

describe("the activity feed", () => {
  test.each([
    [{ kind: "request", peer: "Ann" }, "Ann wants to connect (waiting for approval)"],
    [{ kind: "connected", sid: 1, peer: "Ann" }, "Ann connected"],
    [{ kind: "disconnected", sid: 1, peer: "Ann" }, "Ann disconnected"],
    [{ kind: "rejected", peer: "Ann" }, "Ann rejected"],
    [{ kind: "stream", peer: "Ann", detail: "h264 1080p" }, "Ann stream started · h264 1080p"],
    [{ kind: "pw-locked" }, "Too many wrong passwords: password sign-in is locked for a while."],
    [{ kind: "restart", peer: "Ann", detail: "" }, "Ann restarts this computer (in 5 seconds)"],
    [{ kind: "restart", peer: "Ann" }, "Ann restarts this computer (in 5 seconds)"],
    [{ kind: "restart", peer: "Ann", detail: "no rights" }, "Ann asked to restart this computer, but it cannot restart: no rights"],
  ])("session %o → %s", (event, line) => {
    const f = feed();
    f.session(event);
    expect(f.lines).toEqual([line]);
  });

  test("an unknown session kind adds nothing", () => {
    const f = feed();
    f.session({ kind: "mystery", peer: "x" });
    f.session(null);
    expect(f.lines).toEqual([]);
  });

  test("the ninth line pushes the oldest out, newest first", () => {
    const f = feed();
    for (let i = 1; i <= 9; i++) f.session({ kind: "rejected", peer: `p${i}` });
    expect(f.lines).toHaveLength(8);
    expect(f.lines[0]).toBe("p9 rejected");
    expect(f.lines.at(-1)).toBe("p2 rejected");
  });

  test("incoming sessions: one entry per sid, removed when it leaves", () => {
    const f = feed();
    f.session({ kind: "connected", sid: 4, peer: "Ann" });
    f.session({ kind: "connected", sid: 4, peer: "Ann" });
    f.session({ kind: "connected", sid: 5, peer: "Bob" });
    expect(f.hostSessions).toEqual([
      { sid: 4, peer: "Ann", since: 1000 },
      { sid: 5, peer: "Bob", since: 1000 },
    ]);
    f.session({ kind: "disconnected", sid: 4, peer: "Ann" });
    expect(f.hostSessions.map((s) => s.sid)).toEqual([5]);
  });

  test("terminal access lines and the default reason", () => {
    const f = feed();
    f.terminalAccess({ kind: "open", peer: "Ann" });
    f.terminalAccess({ kind: "close", peer: "Ann" });
    f.terminalAccess({ kind: "denied", peer: "Ann", reason: "policy" });
    expect(f.lines).toEqual([
      "Ann asked for a terminal (refused: policy)",
      "Ann closed a terminal (closed)",
      "Ann opened a terminal on this computer",
    ]);
  });

  test("a repeated fs-access adds no line; another sid, kind or path does", () => {
    const f = feed();
    f.fsAccess({ sid: 1, kind: "list", peer: "Ann" });
    f.fsAccess({ sid: 1, kind: "list", path: "~", peer: "Ann" });
    f.fsAccess({ sid: 1, kind: "list", path: "/etc", peer: "Ann" });
    f.fsAccess({ sid: 1, kind: "list", path: "/etc", peer: "Ann" });
    f.fsAccess({ sid: 2, kind: "list", path: "/etc", peer: "Ann" });
    f.fsAccess({ sid: 2, kind: "denied", path: "/etc", peer: "Ann" });
    expect(f.lines).toEqual([
      "Ann asked for a protected file (refused): /etc",
      "Ann opened your files: /etc",
      "Ann opened your files: /etc",
      "Ann opened your files: ~",
    ]);
  });

  test("recording lines", () => {
    const f = feed();
    f.peerRecording({ peer: "Ann", on: true });
    f.peerRecording({ peer: "Ann", on: false });
    expect(f.lines).toEqual(["Ann stopped the recording", "Ann records the session"]);
  });

  test("peer names, avatars and ids; the device book hears only ids and addresses", () => {
    const seen: [string, unknown][] = [];
    services.deviceBook = { recordConnection: () => {}, noteSeen: (id, s) => seen.push([id, s]) };
    try {
      const f = feed();
      f.peerName({ peer: "123 456 789", name: "Office" });
      f.peerName({ peer: "Ann's laptop", name: "Ann" });
      f.peerAvatar({ peer: "10.0.0.5:5000", dataUrl: "data:image/png;base64,AA" });
      f.peerAvatar({ peer: "plain", dataUrl: "data:x" });
      f.peerId({ peer: "Ann's laptop", id: "111222333" });
      expect(seen).toEqual([
        ["123 456 789", { name: "Office" }],
        ["10.0.0.5:5000", { avatar: "data:image/png;base64,AA" }],
      ]);
      expect(f.hostNames).toEqual({ "123 456 789": "Office", "Ann's laptop": "Ann" });
      expect(f.hostClientIds).toEqual({ "Ann's laptop": "111222333" });
    } finally {
      services.deviceBook = null;
    }
  });

  test.each([
    ["123456789", true],
    ["123 456 789", true],
    ["12345678", false],
    ["host.lan", true],
    ["[::1]", true],
    ["Ann", false],
  ])("looksLikeDevice(%s) = %s", (peer, want) => {
    expect(looksLikeDevice(peer)).toBe(want);
  });

  test("the reverse prompt: not in guest mode, not for an empty id", () => {
    const guest = feed({ guest: true });
    guest.reverseRequest({ id: "123456789", peer: "Ann" });
    expect(guest.reverse).toBeNull();
    const f = feed();
    f.reverseRequest({ id: "", peer: "Ann" });
    expect(f.reverse).toBeNull();
    f.reverseRequest({ id: "123456789", peer: "Ann" });
    expect(f.reverse).toEqual({ id: "123456789", peer: "Ann" });
    expect(reverseLead(f.reverse!)).toBe("Ann asks this computer to connect to 123456789 and swap roles. Connect only if you expect it.");
    expect(reverseLead({ id: "5", peer: "" })).toMatch(/^Remote device asks/);
    f.closeReverse();
    expect(f.reverse).toBeNull();
  });
});

describe("the controller toast", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test("shows for 4.5 s and a newer event restarts the time", () => {
    const f = feed();
    f.controllerConnected({ name: "Pad", battery: 80 });
    vi.advanceTimersByTime(PAD_TOAST_MS - 500);
    f.controllerConnected({ name: "Pad 2" });
    vi.advanceTimersByTime(PAD_TOAST_MS - 1);
    expect(f.padToast).toEqual({ name: "Pad 2", battery: null });
    vi.advanceTimersByTime(1);
    expect(f.padToast).toBeNull();
  });

  test("not while an outgoing session exists; the text with and without a battery level", () => {
    const f = feed({ outgoing: true });
    f.controllerConnected({ name: "Pad", battery: 80 });
    expect(f.padToast).toBeNull();
    expect(padToastText({ name: "Pad", battery: 80 })).toBe("Pad · 80%");
    expect(padToastText({ name: "Pad", battery: null })).toBe("Pad");
    expect(padToastText({ name: "Pad", battery: 0 })).toBe("Pad · 0%");
  });
});
