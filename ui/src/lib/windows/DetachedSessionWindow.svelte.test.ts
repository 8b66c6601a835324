// The detached session window's page under happy-dom, outside the
// application: its header, the session view it hands the payload to, the
// way back with "moving", and a refusal that keeps the session here.

import { afterEach, describe, expect, test, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { translate } from "../texts";
import { views } from "../root/views";
import { stubView, type Seen } from "../testing/stubs";
import type { DetachPayload } from "../root/services";

const fake = vi.hoisted(() => ({
  fetch: (_id: number): Promise<unknown> => Promise.resolve(null),
  reattach: (_p: unknown): Promise<void> => Promise.resolve(),
}));
vi.mock("./detach", () => ({ detachOps: () => ({ fetch: (id: number) => fake.fetch(id), reattach: (p: unknown) => fake.reattach(p) }) }));

const { default: DetachedSessionWindow } = await import("./DetachedSessionWindow.svelte");

const handed: DetachPayload = { session: { playId: 7, label: "Desk" }, view: { fit: "contain" }, selfId: "999" };
const saved = { ...views };
let app: Record<string, unknown> | null = null;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  Object.assign(views, saved);
  document.body.innerHTML = "";
});

async function show(seen: Seen, state: () => unknown) {
  views.session = stubView("session", seen, state) as any;
  app = mount(DetachedSessionWindow, { target: document.body, props: { id: 7 } });
  await vi.waitFor(() => {
    flushSync();
    expect(document.querySelector("[data-stub=session]")).not.toBeNull();
  });
}
const part = (name: string) => document.querySelector(`[data-part=${name}]`) as HTMLElement | null;

describe("the detached session window's page", () => {
  test("shows the title, hands the payload to the session view, and goes back through moving", async () => {
    fake.fetch = async () => structuredClone(handed);
    const back: unknown[] = [];
    let release = () => {};
    fake.reattach = (p) => (back.push(p), new Promise<void>((r) => (release = r)));
    const seen: Seen = {};
    await show(seen, () => ({ fit: "cover" }));
    expect(part("title")?.textContent).toBe("Desk");
    // Outside the application the page draws its own close button.
    expect(part("close")?.textContent).toBe(translate("tab.close"));
    expect(seen.session).toMatchObject({ session: handed.session, initialView: { fit: "contain" }, selfId: "999", active: true });
    const ret = part("returnMain") as HTMLButtonElement;
    expect(ret.title).toBe(translate("tab.reattach"));
    expect(ret.disabled).toBe(false);
    ret.click();
    await vi.waitFor(() => {
      flushSync();
      expect(part("moving")?.textContent).toBe(translate("tab.moving"));
    });
    expect(document.querySelector("[data-stub=session]")).toBeNull();
    await vi.waitFor(() => expect(back).toEqual([{ ...handed, view: { fit: "cover" } }]));
    release();
  });

  test("a refused return shows its text in the window and the session stays", async () => {
    fake.fetch = async () => structuredClone(handed);
    fake.reattach = () => Promise.reject("not available in this build");
    await show({}, () => ({ fit: "fill" }));
    (part("returnMain") as HTMLButtonElement).click();
    await vi.waitFor(() => {
      flushSync();
      expect(part("error")?.textContent).toBe("not available in this build");
    });
    expect(document.querySelector("[data-stub=session]")).not.toBeNull();
    expect(part("moving")).toBeNull();
  });

  test("a payload that cannot be fetched is shown and the way back stays off", async () => {
    fake.fetch = () => Promise.reject("Session window has closed");
    views.session = stubView("session", {}, () => null) as any;
    app = mount(DetachedSessionWindow, { target: document.body, props: { id: 7 } });
    await vi.waitFor(() => {
      flushSync();
      expect(part("error")?.textContent).toBe("Session window has closed");
    });
    expect((part("returnMain") as HTMLButtonElement).disabled).toBe(true);
    expect(part("title")?.textContent).toBe("Kestrune");
  });
});
