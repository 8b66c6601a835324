import { describe, expect, test } from "vitest";
import { SessionDetach } from "./detach";
import { SessionTabs, type TabsApi } from "../tabs/sessionTabs";
import type { DetachPayload, DetachService } from "./services";

const ok = () => Promise.resolve(null);

async function setup(service: DetachService | null) {
  const sent: string[] = [];
  const api: TabsApi = {
    startRemotePlay: async () => ({ id: 40 + sent.filter((s) => s === "start").length, native: false }),
    stopStream: ok,
    closeSessionWindow: ok,
    setPaneCount: (n) => (sent.push(`panes ${n}`), ok()),
    setPlayResolution: ok,
    setActiveSession: ok,
    setWindowFullscreen: async () => {},
  };
  const tabs = new SessionTabs({
    api,
    settings: () => ({ codec: "h264", encoder: "auto", forwardControllers: false, quality: null, touchpadAsMouse: true }),
    onAuthDone: () => {},
    inShell: true,
  });
  await tabs.startConnect({ id: "1", name: "A" });
  const detach = new SessionDetach(tabs, { selfId: () => "999", settle: () => Promise.resolve(), service: () => service });
  return { tabs, detach, sent };
}

describe("detaching a session tab", () => {
  test("hands over the session, its view and the own id; the home tab becomes active", async () => {
    const handed: DetachPayload[] = [];
    const { tabs, detach, sent } = await setup({ detach: async (p) => void handed.push(p), focus: () => {} });
    detach.mounted.set(0, { transferState: () => ({ zoom: 2 }) });
    await detach.detach(0);
    expect(handed).toHaveLength(1);
    expect(handed[0]).toMatchObject({ view: { zoom: 2 }, selfId: "999", session: { tabId: 0, playId: 40, detached: true } });
    expect(tabs.activeTab).toBe("home");
    expect(tabs.sessions[0].detached).toBe(true);
    expect(sent.at(-1)).toBe("panes 2");
  });

  test("a failed detach attaches the tab again and shows the error", async () => {
    const { tabs, detach } = await setup({ detach: () => Promise.reject("no window"), focus: () => {} });
    detach.mounted.set(0, { transferState: () => ({}) });
    await detach.detach(0);
    expect(tabs.sessions[0].detached).toBe(false);
    expect(tabs.activeTab).toBe(0);
    expect(detach.detachError).toBe("no window");
  });

  test("nothing happens without a view state, without the operation, or for a tab still connecting", async () => {
    const handed: unknown[] = [];
    const service = { detach: async (p: DetachPayload) => void handed.push(p), focus: () => {} };
    const { tabs, detach } = await setup(service);
    await detach.detach(0);
    expect(handed).toEqual([]);
    const none = await setup(null);
    none.detach.mounted.set(0, { transferState: () => ({}) });
    expect(none.detach.available).toBe(false);
    await none.detach.detach(0);
    expect(none.tabs.sessions[0].detached).toBe(false);
    expect(tabs.sessions[0].detached).toBe(false);
  });

  test("the view's hand-over is awaited; a refusal is shown in the main window and the tab stays", async () => {
    const handed: DetachPayload[] = [];
    const { tabs, detach } = await setup({ detach: async (p) => void handed.push(p), focus: () => {} });
    detach.mounted.set(0, { transferState: () => Promise.reject(new Error("Wait until the last change is done.")) });
    await detach.detach(0);
    expect(handed).toEqual([]);
    expect(tabs.sessions[0].detached).toBe(false);
    expect(tabs.activeTab).toBe(0);
    expect(detach.detachError).toBe("Wait until the last change is done.");
    detach.mounted.set(0, { transferState: async () => ({ fit: "cover" }) });
    await detach.detach(0);
    expect(handed[0].view).toEqual({ fit: "cover" });
    expect(detach.detachError).toBe("");
  });

  test("the operation's own listener brings sessions back and ends those whose window was closed", async () => {
    let back: (p: DetachPayload) => void = () => {};
    let closed: (id: number) => void = () => {};
    const service: DetachService = {
      detach: async () => {},
      focus: () => {},
      listen: (r, c) => ((back = r), (closed = c), () => {}),
    };
    const { tabs, detach } = await setup(service);
    detach.mounted.set(0, { transferState: () => ({}) });
    detach.listen({ add: () => {}, dispose: () => {} });
    await detach.detach(0);
    back({ session: { playId: 40 }, view: { b: 1 }, selfId: "999" });
    expect(tabs.sessions[0].detached).toBe(false);
    expect(detach.savedViews.get(0)).toEqual({ b: 1 });
    closed(40);
    expect(tabs.sessions).toEqual([]);
  });

  test("session-reattached leaves split mode, keeps the view and makes the tab active", async () => {
    const { tabs, detach } = await setup({ detach: async () => {}, focus: () => {} });
    detach.mounted.set(0, { transferState: () => ({ a: 1 }) });
    await detach.detach(0);
    tabs.enterSplit("h2");
    detach.reattached({ session: { playId: 40 }, view: { a: 2 } });
    expect(tabs.splitMode).toBe("off");
    expect(tabs.sessions[0].detached).toBe(false);
    expect(tabs.activeTab).toBe(0);
    expect(detach.savedViews.get(0)).toEqual({ a: 2 });
    detach.reattached({ session: { playId: 77 }, view: {} });
    expect(tabs.activeTab).toBe(0);
  });
});
