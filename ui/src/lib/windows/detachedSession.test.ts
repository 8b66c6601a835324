import { describe, expect, test } from "vitest";
import type { DetachPayload } from "../root/services";
import { DetachedSession, type DetachedSessionDeps } from "./detachedSession";

const handed: DetachPayload = { session: { playId: 7, label: "Desk", target: { id: "1", name: "Office" } }, view: { fit: "contain" }, selfId: "9" };

function setup(over: Partial<DetachedSessionDeps> = {}) {
  const sent: string[] = [];
  const reattached: DetachPayload[] = [];
  const deps: DetachedSessionDeps = {
    id: 7,
    ops: { fetch: async () => structuredClone(handed), reattach: async (p) => void reattached.push(p) },
    platform: "linux",
    inShell: true,
    buttonLayout: async () => "close:",
    setActiveSession: async (id) => void sent.push(`active ${id}`),
    setFullscreen: async (on) => void sent.push(`fullscreen ${on}`),
    closeWindow: async () => void sent.push("close"),
    settle: async () => void sent.push("settle"),
    ...over,
  };
  return { s: new DetachedSession(deps), sent, reattached };
}

describe("the detached session window", () => {
  test("fetches the payload and the button layout; the title prefers the label, then the target's name", async () => {
    const { s } = setup();
    expect(s.canReturn).toBe(false);
    await s.start();
    expect(s.payload).toEqual(handed);
    expect(s.layout).toEqual({ left: ["close"], right: [] });
    expect(s.title).toBe("Desk");
    const cases: [unknown, string][] = [
      [{ label: "  ", target: { name: "Office" } }, "Office"],
      [{ label: 5, target: {} }, "Kestrune"],
      [{}, "Kestrune"],
    ];
    for (const [session, title] of cases) {
      s.payload = { ...handed, session: session as Record<string, unknown> };
      expect(s.title).toBe(title);
    }
  });

  test("a failed fetch is shown and nothing can be returned; macOS asks for no layout", async () => {
    let asked = false;
    const { s } = setup({
      platform: "macos",
      buttonLayout: async () => void (asked = true),
      ops: { fetch: () => Promise.reject("Session window has closed"), reattach: async () => {} },
    });
    await s.start();
    expect(asked).toBe(false);
    expect(s.error).toBe("Session window has closed");
    expect(s.canReturn).toBe(false);
    expect(s.drawsButtons).toBe(false);
  });

  test("the window's buttons are drawn only inside the application, outside macOS and out of fullscreen", async () => {
    const table: [Partial<DetachedSessionDeps>, boolean, boolean][] = [
      [{}, false, true],
      [{}, true, false],
      [{ inShell: false }, false, false],
      [{ platform: "windows" }, false, true],
    ];
    for (const [over, full, drawn] of table) {
      const { s } = setup(over);
      s.resized(full, false);
      expect(s.drawsButtons).toBe(drawn);
    }
  });

  test("focus marks the window and makes its session the active one; play-ended for this id closes it", async () => {
    const { s, sent } = setup();
    s.focusChanged(false);
    expect(s.focused).toBe(false);
    s.focusChanged(true);
    s.ended(8);
    s.ended(7);
    await Promise.resolve();
    expect(sent).toEqual(["active 7", "close"]);
  });

  test("returning hands over the view state, shows moving, waits one render, then reattaches", async () => {
    const { s, sent, reattached } = setup();
    await s.start();
    s.view = { transferState: async () => ({ fit: "cover", hostAudioSilent: true }) };
    const seen: boolean[] = [];
    s.subscribe((x) => seen.push(x.moving));
    await s.returnToMain();
    expect(reattached).toEqual([{ ...handed, view: { fit: "cover", hostAudioSilent: true } }]);
    expect(sent).toEqual(["settle"]);
    expect(seen).toContain(true);
    expect(s.error).toBe("");
  });

  test("a refused hand-over or reattach shows its text and the session stays", async () => {
    const { s, reattached } = setup();
    await s.start();
    s.view = { transferState: () => Promise.reject(new Error("Wait until the last change is done.")) };
    await s.returnToMain();
    expect(s.error).toBe("Wait until the last change is done.");
    expect(reattached).toEqual([]);
    expect(s.moving).toBe(false);
    expect(s.canReturn).toBe(true);

    const refused = setup({ ops: { fetch: async () => structuredClone(handed), reattach: () => Promise.reject("not available in this build") } });
    await refused.s.start();
    refused.s.view = { transferState: () => ({ fit: "fill" }) };
    await refused.s.returnToMain();
    expect(refused.s.error).toBe("not available in this build");
    expect(refused.s.moving).toBe(false);
    // Shown again from the state it handed over.
    expect(refused.s.payload?.view).toEqual({ fit: "fill" });

    const early = setup();
    await early.s.start();
    await early.s.returnToMain();
    expect(early.s.error).toBe("The session is not shown yet.");
  });
});
