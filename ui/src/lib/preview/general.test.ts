import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { previewCommand, resetPreview } from "./index";
import methods from "../testing/native-methods.json";
import { DEFAULT_CONFIG } from "./state";

const call = (name: string, args: Record<string, unknown> = {}) => previewCommand(name, args);
const rejection = (p: Promise<unknown>) => p.then(() => "resolved", (e) => e);

beforeEach(() => {
  vi.useFakeTimers();
  resetPreview("");
});
afterEach(() => vi.useRealTimers());

describe("preview routing", () => {
  it("refuses a name of neither table with the name in the text", async () => {
    expect(await rejection(call("no_such_thing"))).toBe("unknown command: no_such_thing");
    // A name inherited by every object is no command either.
    expect(await rejection(call("toString"))).toBe("unknown command: toString");
  });

  it.each(["connect", "start_remote_play"])("refuses %s in guest mode, and answers it otherwise", async (name) => {
    resetPreview("?guest");
    expect(await rejection(call(name, { target: "123456789" }))).toEqual({ status: null, detail: "Sign in to connect to other computers." });
    resetPreview("?ai");
    expect(await rejection(call(name, { target: "123456789" }))).toMatchObject({ detail: "Sign in to connect to other computers." });
    resetPreview("");
    await expect(call(name, { target: "123456789" })).resolves.toBeTruthy();
  });
});

describe("preview coverage", () => {
  it.each([[""], ["?guest"], ["?orgs"]])("answers every command of the page's command layer (query %j)", async (search) => {
    resetPreview(search);
    const unknown: string[] = [];
    for (const { command } of methods as { command: string }[]) {
      const pending = call(command, {}).then(() => null, (e) => e);
      await vi.runAllTimersAsync();
      const outcome = await pending;
      if (typeof outcome === "string" && outcome.startsWith("unknown command")) unknown.push(command);
    }
    expect(unknown).toEqual([]);
  });
});

describe("preview general commands", () => {
  it("starts with the listed settings and replaces them on set_config", async () => {
    const cfg = (await call("get_config")) as Record<string, unknown>;
    expect(cfg).toEqual(DEFAULT_CONFIG);
    expect(cfg).toMatchObject({ network_mode: "auto", device_name: "This computer", request_admin: true, port_mapping: true, node_port: 0 });
    cfg.device_name = "Renamed";
    // The answer is a copy: changing it changes nothing.
    expect(await call("get_config")).toMatchObject({ device_name: "This computer" });
    await call("set_config", { config: cfg });
    expect(await call("get_config")).toMatchObject({ device_name: "Renamed" });
  });

  it.each([
    ["", null],
    ["?onboarding", "record"],
  ])("permissions_status with query %j", async (search, shape) => {
    resetPreview(search);
    const status = (await call("permissions_status")) as Record<string, string> | null;
    if (shape === null) return expect(status).toBeNull();
    expect(status).toMatchObject({
      microphone: "unknown", automation: "unknown", systemAudio: "unknown",
      accessibility: "missing", screen: "missing", micDriver: "missing", cameraExt: "missing", files: "missing",
    });
    expect(typeof status!.appPath).toBe("string");
  });

  it("grants a requested permission 2.5 s later, the screen as restart", async () => {
    resetPreview("?onboarding");
    await expect(call("request_permission", { kind: "accessibility" })).resolves.toBeNull();
    await call("request_permission", { kind: "screen" });
    vi.advanceTimersByTime(2_499);
    expect(await call("permissions_status")).toMatchObject({ accessibility: "missing", screen: "missing" });
    vi.advanceTimersByTime(1);
    expect(await call("permissions_status")).toMatchObject({ accessibility: "granted", screen: "restart" });
  });

  it.each([
    ["123 456 789", "123456789"],
    [" 123\t456 789 ", "123456789"],
    ["  my-host  ", "my-host"],
    ["12345678", "12345678"],
    ["1234 56789 0", "1234 56789 0"],
  ])("stores the peer id %j as %j", async (given, stored) => {
    await call("peer_password_set", { id: given, password: "secret" });
    expect(await call("peer_password_ids")).toEqual([stored]);
  });

  it("removes a peer password on an empty one and moves one between ids", async () => {
    await call("peer_password_set", { id: "111 222 333", password: "a" });
    await call("peer_password_set", { id: "444555666", password: "b" });
    await call("peer_password_set", { id: "444 555 666", password: "" });
    expect(await call("peer_password_ids")).toEqual(["111222333"]);
    await call("peer_password_move", { from: "111 222 333", to: "777 888 999" });
    expect(await call("peer_password_ids")).toEqual(["777888999"]);
    await call("peer_password_remove", { id: "777888999" });
    expect(await call("peer_password_ids")).toEqual([]);
  });

  it.each([
    ["", "short", "Guest mode is off."],
    ["?guest", "seven77", "The default password must have 8 characters or more."],
    ["?guest", "eight888", null],
    ["?guest", "", null],
  ])("account_guest_set_password (query %j, %j)", async (search, password, refusal) => {
    resetPreview(search);
    const outcome = await rejection(call("account_guest_set_password", { password }));
    if (refusal) {
      expect(outcome).toEqual({ status: null, detail: refusal });
      expect(await call("get_config")).toMatchObject({ connect_password: "" });
    } else {
      expect(outcome).toBe("resolved");
      expect(await call("get_config")).toMatchObject({ connect_password: password });
    }
  });

  it("creates session links newest first, with an expiry, and revokes them", async () => {
    vi.setSystemTime(new Date("2026-03-01T00:00:00Z"));
    resetPreview("");
    const a = (await call("session_link_create", { ask: true })) as any;
    const b = (await call("session_link_create", { expiresIn: 600, ask: false })) as any;
    expect(a.id).toMatch(/^Mock[0-9]{18}$/);
    expect(b.id).not.toBe(a.id);
    expect(a).toMatchObject({ ask: true, expires_at: "2026-03-02T00:00:00.000Z" });
    expect(b).toMatchObject({ ask: false, expires_at: "2026-03-01T00:10:00.000Z" });
    expect(((await call("session_link_list")) as any[]).map((l) => l.id)).toEqual([b.id, a.id]);
    await call("session_link_revoke", { id: b.id });
    expect(((await call("session_link_list")) as any[]).map((l) => l.id)).toEqual([a.id]);
    const resolved = (await call("session_link_resolve", { id: a.id })) as any;
    expect(resolved).toMatchObject({ state: "live", relay_id: expect.stringMatching(/^[0-9]{9}$/), host_name: expect.any(String), platform: "macos" });
    expect(Date.parse(resolved.expires_at) - Date.now()).toBe(3_600_000);
  });

  it.each([
    ["?deeplink=kestrune://connect/123456789", { kind: "connect", id: "123456789" }],
    ["?deeplink=kestrune://connect/12345", null],
    ["", null],
  ])("deep_link_take with %j answers once", async (search, first) => {
    resetPreview(search);
    expect(await call("deep_link_take")).toEqual(first);
    expect(await call("deep_link_take")).toBeNull();
  });

  it.each([
    [{}, "", { method: "upnp", external: expect.stringMatching(/:21118$/) }],
    [{ port_mapping: false }, "", null],
    [{ network_mode: "relay-only" }, "", null],
    [{}, "?portmap=none", null],
  ])("port_mapping_status with settings %j and query %j", async (changes, search, expected) => {
    resetPreview(search);
    await call("set_config", { config: { ...(await call("get_config") as object), ...changes } });
    expect(await call("port_mapping_status")).toEqual(expected);
  });

  it("connects relayed only in relay-only mode", async () => {
    expect(await call("connect", { target: "111222333" })).toEqual({ transport: "direct", peer: "111222333" });
    await call("set_config", { config: { ...(await call("get_config") as object), network_mode: "relay-only" } });
    expect(await call("connect", { target: "111222333" })).toEqual({ transport: "relay", peer: "111222333" });
  });

  it("starts remote play with the preview's start record", async () => {
    const info = (await call("start_remote_play", { target: "111222333" })) as any;
    expect(info).toMatchObject({ id: 0, transport: "direct", ws_port: 0, audio_ws_port: 0, native: false, embedded: false, mac_layer: false });
    expect(info.host_displays.map((d: any) => [d.width, d.height, d.primary])).toEqual([[2560, 1440, true], [1920, 1080, false]]);
    expect(info.host_features).toEqual(["mos", "nack", "terminal"]);
    expect(info.client_codecs).toEqual(["h264", "h265"]);
  });

  it.each([
    ["linux", "vaapi"],
    ["windows", "nvenc"],
    ["macos", "videotoolbox"],
  ])("local_caps on %s names %s", async (platform, hw) => {
    resetPreview(`?platform=${platform}`);
    const caps = (await call("local_caps")) as any;
    expect(caps.platform).toBe(platform);
    expect(caps.encoders).toEqual([
      { name: hw, backend: "ffmpeg", codecs: ["h264", "h265"] },
      { name: "software", backend: "ffmpeg", codecs: ["h264", "h265", "av1"] },
    ]);
  });

  it("reports a memory figure between 180 and 200 MiB", async () => {
    for (let i = 0; i < 20; i++) {
      const bytes = (await call("app_memory")) as number;
      expect(Number.isInteger(bytes)).toBe(true);
      expect(bytes).toBeGreaterThanOrEqual(180 * 1_048_576);
      expect(bytes).toBeLessThanOrEqual(200 * 1_048_576);
    }
  });

  it.each([
    ["", 0, 0, 0],
    ["?conns", 2, 2, 3],
  ])("connections, picked files and box with query %j", async (search, conns, picked, theirs) => {
    resetPreview(search);
    expect(await call("list_connections")).toHaveLength(conns);
    expect(await call("pick_files")).toHaveLength(picked);
    expect(((await call("box_state", { host: true, id: 1 })) as any).theirs).toHaveLength(theirs);
    expect(((await call("box_state", { host: false, id: 1 })) as any).theirs).toHaveLength(0);
  });

  it("adds share box items by the paths' last names, ids from 101, and removes one", async () => {
    const added = (await call("box_add", { host: true, id: 7, paths: ["/home/a/report.pdf", "C:\\Users\\b\\photo.jpg", "/tmp/dir/"] })) as any;
    expect(added.skipped).toBe(0);
    expect(added.box.mine.map((i: any) => [i.id, i.name])).toEqual([[101, "report.pdf"], [102, "photo.jpg"], [103, "dir"]]);
    // The other side's box with the same id is a box of its own.
    expect(((await call("box_state", { host: false, id: 7 })) as any).mine).toEqual([]);
    await call("box_remove", { host: true, id: 7, item: 102 });
    expect(((await call("box_state", { host: true, id: 7 })) as any).mine.map((i: any) => i.id)).toEqual([101, 103]);
  });

  it.each([
    ["", []],
    ["?draw", [1]],
  ])("annot_sessions with %j", async (search, sessions) => {
    resetPreview(search);
    expect(await call("annot_sessions")).toEqual(sessions);
  });

  it("starts the camera after 0.8 s", async () => {
    let done = false;
    const started = call("camera_start", { id: 0 }).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(799);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await started;
    expect(done).toBe(true);
  });

  it("lists the root of the local files and nothing below", async () => {
    expect(await call("local_ls", { path: "/" })).toHaveLength(3);
    expect(await call("local_ls", { path: "/Documents" })).toEqual([]);
  });

  it.each([
    ["window_button_layout", ""],
    ["lan_devices", expect.arrayContaining([expect.objectContaining({ has_id: true })])],
    ["controllers", []],
    ["list_input_devices", []],
    ["clip_take", []],
    ["node_port", 21118],
    ["self_avatar", null],
    ["available_encoders", ["software"]],
    ["auto_connect_target", null],
    ["self_update_possible", true],
    ["drag_caps", { dragOut: false }],
    ["drag_out", false],
    ["set_app_drag_area", null],
    ["open_permission_settings", null],
    ["respond_request", null],
    ["mac_service_open_settings", null],
    ["set_tray", false],
    ["input_pointer", false],
    ["mic_start", false],
    ["fs_list", false],
  ])("%s answers %j", async (name, expected) => {
    expect(await call(name)).toEqual(expected);
  });

  it.each(["go_online", "session_password", "new_password", "local_ip", "device_user_name", "open_received_dir"])(
    "%s answers a fixed text",
    async (name) => {
      const first = await call(name);
      expect(typeof first).toBe("string");
      expect(await call(name)).toBe(first);
    },
  );
});
