// The update dialog over a stand-in shell's updater: offered, downloading
// without a known length, a failed download and its retry, ready while a
// session is live, and a build that cannot update itself.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;
let downloads: { resolve: () => void; reject: (e: unknown) => void }[] = [];

beforeEach(() => {
  localStorage.clear();
  downloads = [];
});
afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  document.body.innerHTML = "";
});

async function upd_dialog(selfUpdate = true) {
  shell = fakeShell((cmd) => {
    if (cmd === "plugin:updater|check") return { rid: 4, version: "2.0.0", currentVersion: "1.2.3", body: "Faster start." };
    if (cmd === "self_update_possible") return selfUpdate;
    if (cmd === "plugin:updater|download") return new Promise<void>((resolve, reject) => downloads.push({ resolve, reject }));
    return null;
  });
  vi.resetModules();
  svelte = await import("svelte");
  const update = await import("../stores/update");
  const Dialog = (await import("./UpdateDialog.svelte")).default;
  app = svelte.mount(Dialog, { target: document.body });
  await update.check();
  update.show();
  await settle();
  svelte.flushSync();
  return update;
}

const upd_buttons = () => [...document.querySelectorAll<HTMLButtonElement>(".modal-foot button")].map((b) => [b.textContent!.trim(), b.disabled]);
const upd_refresh = async () => {
  await settle(20);
  svelte.flushSync();
};

describe("the update dialog", () => {
  test("offered, downloading without a length, failed, retried from zero, then ready with a session live", async () => {
    const update = await upd_dialog();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-label")).toBe(translate("update.available"));
    expect(dialog.querySelector("[data-versions]")!.textContent!.replace(/\s+/g, "")).toBe("v1.2.3→v2.0.0");
    expect(upd_buttons()).toEqual([[translate("update.later"), false], [translate("update.download"), false]]);

    document.querySelector<HTMLButtonElement>("[data-primary]")!.click();
    await upd_refresh();
    shell.fire("updater-download-progress", { rid: 4, event: "Started", data: {} });
    shell.fire("updater-download-progress", { rid: 4, event: "Progress", data: { chunkLength: 12.3 * 1048576 } });
    await upd_refresh();
    expect(document.querySelector("[data-update-progress]")!.textContent).toBe(`${translate("update.downloading")} 12.3 MB`);
    expect(document.querySelector(".update-bar")!.getAttribute("data-bar")).toBe("animated");
    expect(upd_buttons()).toEqual([[translate("update.close"), false], [translate("update.download"), true]]);

    downloads[0].reject("connection reset");
    await upd_refresh();
    expect(document.querySelector("[data-update-error]")!.textContent).toBe(`${translate("update.error")}: connection reset`);
    expect(upd_buttons()[1]).toEqual([translate("update.retry"), false]);

    document.querySelector<HTMLButtonElement>("[data-primary]")!.click();
    await upd_refresh();
    expect(downloads.length).toBe(2);
    expect(document.querySelector("[data-update-progress]")!.textContent).toBe(`${translate("update.downloading")} 0.0 MB`);

    // A session is live from here on: the dialog warns but still restarts.
    const stop = update.schedule({ isBusy: () => true, firstDelayMs: 1e9 });
    downloads[1].resolve();
    await upd_refresh();
    expect(document.querySelector("[data-ready-busy]")!.textContent).toBe(translate("update.readyBusy"));
    expect(upd_buttons()).toEqual([[translate("update.later"), false], [translate("update.restart"), false]]);
    document.querySelector<HTMLButtonElement>("[data-primary]")!.click();
    await upd_refresh();
    expect(shell.calls.some((c) => c.cmd === "plugin:updater|install")).toBe(true);
    stop();
  });

  test("a build that cannot update itself names the download site and offers no download", async () => {
    await upd_dialog(false);
    const { downloadPage } = await import("../build-settings");
    expect(downloadPage).toBe("https://download.kestrune.net/");
    expect(document.querySelector("[data-no-self-update]")!.textContent).toBe(`${translate("update.noSelfUpdate")} ${downloadPage}`);
    expect(upd_buttons()[1]).toEqual([translate("update.download"), true]);
  });

  test("later closes it", async () => {
    const update = await upd_dialog();
    document.querySelector<HTMLButtonElement>(".modal-foot button")!.click();
    await upd_refresh();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    let open = true;
    update.updateState.subscribe((s) => (open = s.open))();
    expect(open).toBe(false);
  });
});
