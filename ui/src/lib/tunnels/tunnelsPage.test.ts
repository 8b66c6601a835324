import { afterEach, describe, expect, test, vi } from "vitest";
import { translate } from "../texts";
import { isFull, TunnelsPage, type TunnelsApi } from "./tunnelsPage";
import type { Tunnel, TunnelList } from "./tunnelRules";

function tunnel(over: Partial<Tunnel> = {}): Tunnel {
  return {
    id: "t1", name: "cam", url: "https://cam.tunnels.test", label: "Camera", host_header: null, enabled: true,
    device_id: "d1", device_name: "Desk", this_device: true, detached: false, online: true, created_at: null,
    last_used_at: null, month_bytes: 0, target: "http://localhost:8123", ...over,
  };
}

function listOf(tunnels: Tunnel[], max = 5): TunnelList {
  return {
    available: true, domain: "tunnels.test", usage: { month_bytes: 0, cap_bytes: 100, blocked: false }, max_per_device: max,
    service: { available: false, on: false, online: false }, socket: "online", tunnels,
  };
}

function rig(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const sent: { name: string; args: Record<string, unknown> }[] = [];
  const copied: string[] = [];
  const api: TunnelsApi = {
    call: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      sent.push({ name, args });
      const answer = answers[name];
      if (!answer) throw new Error(`no answer for ${name}`);
      return (await answer(args)) as T;
    },
    listen: async () => () => {},
    copy: async (text) => {
      copied.push(text);
      return true;
    },
  };
  const page = new TunnelsPage(api);
  return { page, sent, copied };
}

const input = (over = {}) => ({ label: "Camera", target: "8123", name: "", rewrite: false, ...over });

afterEach(() => vi.useRealTimers());

describe("saving the tunnel form", () => {
  test("renaming to the current name sends no name", async () => {
    const r = rig({ tunnel_edit: () => listOf([tunnel()]) });
    const out = await r.page.save(input({ name: " CAM " }), tunnel());
    expect(out?.ok).toBe(true);
    expect(r.sent).toEqual([{ name: "tunnel_edit", args: { id: "t1", label: "Camera", target: "http://localhost:8123", rewriteHost: false, name: null } }]);
  });

  test.each([
    // input, form error, name error
    [{ target: "ftp://camera" }, translate("tunnels.badTarget"), ""],
    [{ name: "www" }, "", translate("tunnels.nameReserved")],
    [{ name: "a--b" }, "", translate("tunnels.nameFormat")],
  ])("%j is refused before anything is sent", async (over, formError, nameError) => {
    const r = rig({});
    expect(await r.page.save(input(over), null)).toEqual({ ok: false, formError, nameError });
    expect(r.sent).toEqual([]);
  });

  test.each([
    [{ status: 409, detail: "taken" }, "", "taken"],
    [{ status: 422, detail: "no", error: "bad_name" }, "", translate("account.err.invalid", { detail: "no" })],
    [{ status: 422, detail: "no", error: "bad_target" }, translate("tunnels.badTarget"), ""],
    [{ status: 500, detail: "down" }, "down", ""],
  ])("a refusal %j shows at the form (%j) or under the name (%j)", async (err, formError, nameError) => {
    const r = rig({
      tunnel_add: () => {
        throw err;
      },
    });
    expect(await r.page.save(input({ name: "cam-1" }), null)).toEqual({ ok: false, formError, nameError });
  });

  test("a new tunnel's address is copied and marked copied for a moment", async () => {
    vi.useFakeTimers();
    const made = tunnel({ id: "t2", url: "https://new.tunnels.test" });
    const r = rig({ tunnel_add: () => listOf([tunnel(), made]), tunnels_list: () => listOf([tunnel()]), forwards_list: () => ({ forwards: [] }) });
    r.page.start();
    await vi.advanceTimersByTimeAsync(0);
    const out = await r.page.save(input(), null);
    expect(out?.ok).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.copied).toEqual(["https://new.tunnels.test"]);
    let copied: Record<string, boolean> = {};
    const off = r.page.subscribe((s) => (copied = s.copied));
    expect(copied).toEqual({ t2: true });
    await vi.advanceTimersByTimeAsync(1400);
    expect(copied).toEqual({});
    off();
    r.page.stop();
  });

  test("a second save while one runs is ignored", async () => {
    let release: (v: unknown) => void = () => {};
    const r = rig({ tunnel_add: () => new Promise((res) => (release = res)) });
    const first = r.page.save(input(), null);
    expect(await r.page.save(input(), null)).toBeNull();
    release(listOf([]));
    await first;
    expect(r.sent.filter((s) => s.name === "tunnel_add")).toHaveLength(1);
  });
});

describe("the page's list", () => {
  test.each([
    [0, 0, true],
    [1, 2, false],
    [2, 2, true],
  ])("%j tunnels here of at most %j is full: %j", (n, max, full) => {
    const tunnels = Array.from({ length: n }, (_, i) => tunnel({ id: `t${i}` }));
    expect(isFull(listOf([...tunnels, tunnel({ id: "x", this_device: false })], max))).toBe(full);
  });

  test("forwards are asked for every few seconds only while one exists", async () => {
    vi.useFakeTimers();
    let forwards: unknown[] = [{ key: "d1/t1" }];
    const r = rig({ tunnels_list: () => listOf([]), forwards_list: () => ({ forwards }) });
    r.page.start();
    await vi.advanceTimersByTimeAsync(0);
    const count = () => r.sent.filter((s) => s.name === "forwards_list").length;
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(count()).toBe(2);
    forwards = [];
    await vi.advanceTimersByTimeAsync(3000);
    expect(count()).toBe(3);
    await vi.advanceTimersByTimeAsync(9000);
    expect(count()).toBe(3);
    r.page.stop();
  });

  test("a failed action shows its error and frees the row", async () => {
    const r = rig({
      tunnel_set_enabled: () => {
        throw { status: 500, detail: "refused" };
      },
    });
    r.page.start();
    expect(await r.page.setEnabled(tunnel())).toBe(false);
    let state = { actionError: "", busy: {} as Record<string, boolean> };
    r.page.subscribe((s) => (state = s))();
    expect(state.actionError).toBe("refused");
    expect(state.busy).toEqual({});
    expect(r.sent.find((s) => s.name === "tunnel_set_enabled")?.args).toEqual({ id: "t1", enabled: false });
    r.page.stop();
  });

  test("open here asks for a forward of the tunnel's computer", async () => {
    const r = rig({ forward_start: () => ({ forwards: [] }) });
    r.page.start();
    await r.page.openHere(tunnel({ this_device: false, label: "", name: "cam" }));
    expect(r.sent.find((s) => s.name === "forward_start")?.args).toEqual({ deviceId: "d1", service: "t1", label: "cam" });
    r.page.stop();
  });
});
