// The display tab inside the settings page in a stand-in shell: the stored
// choices as the controls show them, and what each change stores.

import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { fakeShell, settle } from "../testing/fakeShell";
import { translate } from "../texts";

let svelte: typeof import("svelte");
let app: Record<string, unknown> | null = null;
let shell: ReturnType<typeof fakeShell>;

beforeEach(() => localStorage.clear());
afterEach(() => {
  if (app) svelte.unmount(app);
  app = null;
  shell?.restore();
  document.body.innerHTML = "";
});

async function dt_page(answers: Record<string, unknown>) {
  const all: Record<string, unknown> = {
    get_config: { relay: "r.example", device_name: "Desk", audio_input: "" },
    set_config: null,
    list_audio_sources: ["a.monitor"],
    ...answers,
  };
  shell = fakeShell((cmd) => all[cmd] ?? null);
  vi.resetModules();
  svelte = await import("svelte");
  const caps = await import("../stores/caps");
  caps.startCaps();
  const Page = (await import("./SettingsPage.svelte")).default;
  app = svelte.mount(Page, { target: document.body, props: {} });
  await dt_settle();
}
async function dt_settle() {
  await settle(30);
  svelte.flushSync();
}
const dt_calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const dt_el = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
async function dt_change(sel: string, value: string) {
  const el = dt_el<HTMLInputElement>(sel);
  el.value = value;
  el.dispatchEvent(new Event("change", { bubbles: true }));
  await dt_settle();
}

test("a stored 75 fps opens as custom with 75; 29 is refused, 120 from the list is stored", async () => {
  localStorage.setItem("kestrune.stream.v1", JSON.stringify({ resolution: "4K", fps: 75, bitrate: 40 }));
  await dt_page({});
  expect(dt_el<HTMLSelectElement>('[data-row="fps"]').value).toBe("custom");
  expect(dt_el<HTMLInputElement>('[data-row="customFps"]').value).toBe("75");
  await dt_change('[data-row="customFps"]', "29");
  expect(dt_el<HTMLInputElement>('[data-row="customFps"]').value).toBe("75");
  expect(JSON.parse(localStorage.getItem("kestrune.stream.v1")!).fps).toBe(75);
  await dt_change('[data-row="fps"]', "120");
  expect(JSON.parse(localStorage.getItem("kestrune.stream.v1")!)).toEqual({ resolution: "4K", fps: 120, bitrate: 40 });
  expect(document.querySelector('[data-row="customFps"]')).toBeNull();
  expect(dt_el(".settings-toast").textContent).toContain(translate("settings.savedToast"));
});

test("a stored encoder the probe did not find shows as current, its entry disabled", async () => {
  localStorage.setItem("kestrune.ui.v1", JSON.stringify({ encoder: "nvenc" }));
  await dt_page({ local_caps: { platform: "linux", encoders: [{ id: "vaapi" }], decoders: [{ codec: "h264", ok: true }] } });
  const select = dt_el<HTMLSelectElement>('[data-row="encoder"]');
  expect(select.value).toBe("nvenc");
  expect(select.selectedOptions[0].disabled).toBe(true);
  expect(select.selectedOptions[0].textContent).toContain(translate("settings.notAvailable"));
  expect(dt_el("[data-encoder-note]").textContent).toBe(translate("settings.probedEncoders", { list: "VA-API (Linux)" }));
  const h265 = dt_el<HTMLButtonElement>('[data-row="codec"] [data-value="h265"]');
  expect([h265.disabled, h265.title]).toEqual([true, translate("settings.notAvailable")]);
});

test("without caps the encoder note says it is still looking", async () => {
  await dt_page({});
  expect(dt_el("[data-encoder-note]").textContent).toBe(translate("settings.probingEncoders"));
});

test("the virtual display stores off and auto; the sound source is stored as chosen", async () => {
  await dt_page({ list_audio_sources: ["a.monitor", "b.monitor"] });
  const row = [...document.querySelectorAll(".srow")].find((r) => r.textContent!.includes(translate("settings.virtualDisplay")))!;
  row.querySelector<HTMLButtonElement>("[role=switch]")!.click();
  await dt_settle();
  expect(dt_calls("set_config").at(-1)!.args.config).toMatchObject({ virtual_display: "off" });
  row.querySelector<HTMLButtonElement>("[role=switch]")!.click();
  await dt_settle();
  expect(dt_calls("set_config").at(-1)!.args.config).toMatchObject({ virtual_display: "auto" });
  expect([...document.querySelectorAll('[data-row="audioInput"] option')].map((o) => (o as HTMLOptionElement).value)).toEqual(["", "a.monitor", "b.monitor"]);
  await dt_change('[data-row="audioInput"]', "b.monitor");
  expect(dt_calls("set_config").at(-1)!.args.config).toMatchObject({ audio_input: "b.monitor" });
});
