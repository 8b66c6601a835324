// The settings page in a stand-in shell: the frame and its tabs, the general,
// network and security rows against scripted answers, and the error banner.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;
const FAIL = Symbol("fails");

const SP_CONFIG = { relay: "r.example", network_mode: "auto", node_port: 0, device_name: "Kestrune Device", avatar_mode: "user", connect_password: "" };

beforeEach(() => localStorage.clear());
afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  vi.useRealTimers();
  history.replaceState(null, "", "/index.html");
  document.body.innerHTML = "";
});

async function sp_page(answers: Record<string, unknown> = {}, tab: string | null = null, props: Record<string, unknown> = {}) {
  const all: Record<string, unknown> = {
    get_config: SP_CONFIG,
    set_config: null,
    device_user_name: "ada",
    log_dir_path: "/home/ada/.kestrune/logs",
    open_log_dir: "/home/ada/.kestrune/logs/",
    default_ui_hwaccel: true,
    permissions_status: null,
    node_port: 40500,
    port_mapping_status: null,
    machine_access_status: { available: false },
    "plugin:app|version": "1.2.3",
    ...answers,
  };
  shell = fakeShell((cmd, args) => {
    const a = all[cmd];
    if (a === FAIL) throw "config.json: Is a directory";
    if (typeof a === "function") return (a as (x: unknown) => unknown)(args);
    return a ?? null;
  });
  vi.resetModules();
  svelte = await import("svelte");
  const req = await import("./tabRequest");
  if (tab) req.requestSettingsTab(tab as never);
  const Page = (await import("./SettingsPage.svelte")).default;
  app = svelte.mount(Page, { target: document.body, props });
  await settle(30);
  svelte.flushSync();
}

const sp_calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const sp_tab = async (id: string) => {
  document.querySelector<HTMLButtonElement>(`[data-tab="${id}"]`)!.click();
  await settle(30);
  svelte.flushSync();
};
const sp_change = async (sel: string, value: string) => {
  const input = document.querySelector<HTMLInputElement>(sel)!;
  input.value = value;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  await settle(30);
  svelte.flushSync();
};
// The accessible name a control gets from its row.
const sp_name = (el: Element) =>
  el.getAttribute("aria-label") ??
  (el.getAttribute("aria-labelledby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent?.trim()).join(" ");

describe("the settings page", () => {
  test("a rail of six tabs opens on display, or once on the tab asked for", async () => {
    await sp_page();
    const nav = document.querySelector("nav")!;
    expect(nav.getAttribute("aria-label")).toBe(translate("settings.title"));
    expect([...nav.querySelectorAll<HTMLElement>("[data-tab]")].map((b) => b.dataset.tab)).toEqual(["display", "network", "security", "controllers", "account", "general"]);
    expect(nav.querySelector('[aria-current="page"]')!.getAttribute("data-tab")).toBe("display");
    expect(document.querySelector('[data-pane="display"] [data-group="streaming"]')!.textContent).toContain(translate("settings.sectionStreaming"));
    expect(shell.calls.map((c) => c.cmd).indexOf("get_config")).toBeGreaterThan(-1);
    svelte.unmount(app!);
    app = null;
    await sp_page({}, "general");
    expect(document.querySelector('[aria-current="page"]')!.getAttribute("data-tab")).toBe("general");
  });

  test("every control of the general, network, security and display tabs is named by its row", async () => {
    await sp_page({ permissions_status: { screen: true } });
    for (const tab of ["general", "network", "security", "display"]) {
      await sp_tab(tab);
      const controls = [...document.querySelectorAll(".settings-pane input, .settings-pane [role=switch], .settings-pane .seg, .settings-pane .btn")];
      expect(controls.length).toBeGreaterThan(2);
      for (const c of controls) expect(sp_name(c), `${tab}: ${c.outerHTML}`).toMatch(/\S/);
    }
  });

  test("general: the default name shows empty, a typed name is saved trimmed and reconnects", async () => {
    const onReconnect = vi.fn();
    await sp_page({}, "general", { onReconnect });
    const input = document.querySelector<HTMLInputElement>('[data-row="displayName"]')!;
    expect(input.value).toBe("");
    expect(input.placeholder).toBe("ada");
    await sp_change('[data-row="displayName"]', "  Bar Host 42  ");
    expect(sp_calls("set_config").at(-1)!.args.config).toMatchObject({ device_name: "Bar Host 42" });
    expect(onReconnect).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".kr-toast")!.textContent).toContain(translate("settings.savedToast"));
  });

  test("general: hardware acceleration stores the inverse and asks for a restart; logs open and update the path", async () => {
    await sp_page({ default_ui_hwaccel: false }, "general");
    const row = [...document.querySelectorAll(".srow")].find((r) => r.textContent!.includes(translate("settings.uiHwaccel")))!;
    const toggle = row.querySelector<HTMLButtonElement>("[role=switch]")!;
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    toggle.click();
    await settle(30);
    svelte.flushSync();
    expect(sp_calls("set_config").at(-1)!.args.config).toMatchObject({ ui_hardware_accel: true });
    expect(row.querySelector(".srow-desc")!.textContent).toBe(`${translate("settings.uiHwaccelDesc")} · ${translate("settings.restartRequired")}`);
    expect(document.querySelector("[data-log-path]")!.textContent).toBe("/home/ada/.kestrune/logs");
    expect(document.querySelector(".srow:has([data-log-path])")).not.toBeNull();
    const open = [...document.querySelectorAll<HTMLButtonElement>(".btn")].find((b) => b.textContent!.includes(translate("settings.openLogs")))!;
    open.click();
    await settle(30);
    svelte.flushSync();
    expect(sp_calls("open_log_dir").length).toBe(1);
    expect(document.querySelector("[data-log-path]")!.textContent).toBe("/home/ada/.kestrune/logs/");
  });

  test("general: the permissions row, shown for an answer, asks for the walkthrough", async () => {
    await sp_page({ permissions_status: { screen: "granted" } }, "general");
    const { onboardingAsked } = await import("../stores/onboarding");
    const { get } = await import("svelte/store");
    const open = [...document.querySelectorAll<HTMLButtonElement>(".btn")].find((b) => b.textContent!.includes(translate("settings.permissionsOpen")))!;
    open.click();
    expect(get(onboardingAsked)).toEqual({ permission: null });
  });

  test("general: the tray preference is saved, then told to the shell; permissions hidden without an answer", async () => {
    await sp_page({}, "general");
    expect(document.body.textContent).not.toContain(translate("settings.permissions"));
    const row = [...document.querySelectorAll(".srow")].find((r) => r.querySelector(".srow-title")!.textContent === translate("settings.tray"))!;
    row.querySelector<HTMLButtonElement>("[role=switch]")!.click();
    await settle(30);
    expect(sp_calls("set_tray").map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(JSON.parse(localStorage.getItem("kestrune.ui.v1")!).tray).toBe(false);
  });

  test("network: a bad port is refused and described, an empty one means random", async () => {
    await sp_page({}, "network");
    const input = () => document.querySelector<HTMLInputElement>('[data-row="nodePort"]')!;
    expect(input().placeholder).toBe("40500");
    for (const bad of ["70000", "0", "1.5"]) {
      await sp_change('[data-row="nodePort"]', bad);
      expect(input().getAttribute("aria-invalid")).toBe("true");
      const note = document.getElementById(input().getAttribute("aria-describedby")!)!;
      expect(note.textContent).toBe(translate("settings.portInvalid"));
    }
    expect(sp_calls("set_config").length).toBe(0);
    await sp_change('[data-row="nodePort"]', "40123");
    expect(input().hasAttribute("aria-invalid")).toBe(false);
    expect(sp_calls("set_config").at(-1)!.args.config).toMatchObject({ node_port: 40123 });
    await sp_change('[data-row="nodePort"]', "");
    expect(sp_calls("set_config").at(-1)!.args.config).toMatchObject({ node_port: 0 });
  });

  test("network: the mapping label and its poll, which stops when the tab is left", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    await sp_page({ port_mapping_status: { external: "203.0.113.7:40123", method: "upnp" } }, "network");
    expect(document.querySelector("[data-mapping]")!.textContent).toBe(
      translate("settings.portMapping.mapped", { address: "203.0.113.7:40123", method: "UPnP" }),
    );
    const polled = sp_calls("port_mapping_status").length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(sp_calls("port_mapping_status").length).toBe(polled + 1);
    document.querySelector<HTMLButtonElement>('[data-value="relay-only"]')!.click();
    await vi.advanceTimersByTimeAsync(0);
    svelte.flushSync();
    expect(document.querySelector("[data-mapping]")!.textContent).toBe(translate("settings.portMapping.relayOnly"));
    document.querySelector<HTMLButtonElement>('[data-tab="security"]')!.click();
    svelte.flushSync();
    const left = sp_calls("port_mapping_status").length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sp_calls("port_mapping_status").length).toBe(left);
  });

  test("security: a short password is refused as an alert and nothing is saved; a stored short one is flagged", async () => {
    await sp_page({ get_config: { ...SP_CONFIG, connect_password: "abc" } }, "security");
    expect(document.querySelector("[data-pw-old-short]")).not.toBeNull();
    await sp_change('[data-row="connectPw"]', "abcdefg");
    expect(document.querySelector("[data-pw-short]")!.getAttribute("role")).toBe("alert");
    expect(document.querySelector("[data-pw-old-short]")).toBeNull();
    expect(sp_calls("set_config").length).toBe(0);
    await sp_change('[data-row="connectPw"]', "  abcdefgh1  ");
    expect(document.querySelector("[data-pw-short]")).toBeNull();
    expect(sp_calls("set_config").at(-1)!.args.config).toMatchObject({ connect_password: "abcdefgh1" });
  });

  test("security: machine access shows while available; a failing set shows its detail", async () => {
    let fail = false;
    await sp_page(
      {
        machine_access_status: { available: true, enrolled: false, user: "ada", machineIdentity: true },
        machine_access_set: (args: { on: boolean }) => {
          if (fail) throw { detail: "the account refused this machine" };
          return { available: true, enrolled: args.on, hosting: true, user: "ada", machineIdentity: true };
        },
      },
      "security",
    );
    const row = () => [...document.querySelectorAll(".srow")].find((r) => r.textContent!.includes(translate("settings.machineAccess")));
    row()!.querySelector<HTMLButtonElement>("[role=switch]")!.click();
    await settle(30);
    svelte.flushSync();
    expect(sp_calls("machine_access_set").map((c) => c.args)).toEqual([{ on: true }]);
    expect(row()!.querySelector("[data-access-note]")!.textContent).toBe(
      `${translate("settings.machineAccessOn", { user: "ada" })} ${translate("settings.machineAccessHosting")}`,
    );
    fail = true;
    row()!.querySelector<HTMLButtonElement>("[role=switch]")!.click();
    await settle(30);
    svelte.flushSync();
    expect(row()!.querySelector("[data-access-note]")!.textContent).toBe("the account refused this machine");
    expect(row()!.querySelector("[role=switch]")!.getAttribute("aria-checked")).toBe("true");
  });

  test("security: machine access and the background service are absent where not available", async () => {
    await sp_page({}, "security");
    expect(document.body.textContent).not.toContain(translate("settings.machineAccess"));
    expect(document.body.textContent).not.toContain(translate("settings.macService"));
    expect(document.body.textContent).not.toContain(translate("settings.requestAdmin"));
  });

  test("security on macOS: the background service row polls while waiting for approval and opens the settings", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    history.replaceState(null, "", "/index.html?platform=macos");
    let state = "requiresApproval";
    await sp_page(
      {
        machine_access_status: () => ({ available: false, macService: state, service: false, machineIdentity: true }),
        mac_service_set: (args: { on: boolean }) => ({ available: false, macService: args.on ? "requiresApproval" : "notRegistered", machineIdentity: true }),
      },
      "security",
    );
    const row = () => [...document.querySelectorAll(".srow")].find((r) => r.textContent!.includes(translate("settings.macService")));
    expect(row()!.querySelector("[data-service-note]")!.textContent).toContain(translate("settings.macServiceApprove"));
    const before = sp_calls("machine_access_status").length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(sp_calls("machine_access_status").length).toBe(before + 1);
    state = "enabled";
    await vi.advanceTimersByTimeAsync(2000);
    svelte.flushSync();
    expect(row()!.querySelector("[data-service-note]")!.textContent!.trim()).toBe(translate("settings.macServiceStarting"));
    row()!.querySelector<HTMLButtonElement>("[role=switch]")!.click();
    await settle(30);
    svelte.flushSync();
    expect(sp_calls("mac_service_set").map((c) => c.args)).toEqual([{ on: false }]);
    expect(row()!.querySelector("[role=switch]")!.getAttribute("aria-checked")).toBe("false");
    row()!.querySelector<HTMLButtonElement>("[role=switch]")!.click();
    await settle(30);
    // Asking to turn it on that needs approval opens the system's settings.
    expect(sp_calls("mac_service_open_settings").length).toBe(1);
    // Not polled once it is off.
    state = "notRegistered";
    await vi.advanceTimersByTimeAsync(2000);
    svelte.flushSync();
    const off = sp_calls("machine_access_status").length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(sp_calls("machine_access_status").length).toBe(off);
  });

  test("a preference that cannot be stored shows the second banner until its retry succeeds; no toast meanwhile", async () => {
    const storage = fakeStorage();
    await sp_page({}, "general");
    storage.full = true;
    const row = [...document.querySelectorAll(".srow")].find((r) => r.querySelector(".srow-title")!.textContent === translate("settings.debug"))!;
    row.querySelector<HTMLButtonElement>("[role=switch]")!.click();
    await settle(30);
    svelte.flushSync();
    const banner = () => document.querySelector('[data-banner="local"]');
    expect(banner()!.textContent).toContain(translate("settings.saveFailed"));
    expect(document.querySelector(".kr-toast")).toBeNull();
    banner()!.querySelector("button")!.click();
    svelte.flushSync();
    expect(banner()).not.toBeNull();
    storage.full = false;
    banner()!.querySelector("button")!.click();
    svelte.flushSync();
    expect(banner()).toBeNull();
    expect(JSON.parse(storage.data.get("kestrune.ui.v1")!).debug).toBe(true);
    expect(document.querySelector(".kr-toast")!.textContent).toContain(translate("settings.savedToast"));
  });

  test("a failed save shows the banner, keeps the value, and the retry sends the record on screen", async () => {
    let fail = true;
    await sp_page({ set_config: () => { if (fail) throw "config.json: Is a directory"; return null; } }, "general");
    await sp_change('[data-row="displayName"]', "Bar Host 42");
    const banner = document.querySelector('[data-banner="config"]')!;
    expect(banner.textContent).toContain(`${translate("settings.saveFailed")} · config.json: Is a directory`);
    expect(document.querySelector<HTMLInputElement>('[data-row="displayName"]')!.value).toBe("Bar Host 42");
    expect(document.querySelector(".kr-toast")).toBeNull();
    fail = false;
    banner.querySelector("button")!.click();
    await settle(30);
    svelte.flushSync();
    expect(sp_calls("set_config").at(-1)!.args.config).toMatchObject({ device_name: "Bar Host 42" });
    expect(document.querySelector('[data-banner="config"]')).toBeNull();
  });
});
