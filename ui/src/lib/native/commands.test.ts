import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { withShell, type Recorded } from "../testing/shell";
import methods from "../testing/native-methods.json";

type Param = { name: string; default?: boolean | null; merge?: boolean };
type Method = { method: string; command: string; params: Param[] };
const cases = methods as Method[];

// The dispatcher's rows: command name to its argument keys, in order.
function commandRows(): Map<string, string[]> {
  const src = readFileSync(join(__dirname, "..", "..", "..", "..", "app", "commands", "table.hpp"), "utf8");
  const rows = new Map<string, string[]>();
  for (const m of src.matchAll(/= Row<"(\w+)", Kind::\w+, \w+((?:, [^;]*)?)>;/g)) {
    rows.set(m[1], [...m[2].matchAll(/(?:Arg|Opt)<"(\w+)"/g)].map((a) => a[1]));
  }
  return rows;
}

let shell: ReturnType<typeof withShell>;
let answer: (cmd: string) => Promise<unknown> = () => Promise.resolve(null);
let api: typeof import("./commands");

beforeAll(async () => {
  shell = withShell((cmd) => answer(cmd));
  vi.resetModules();
  api = await import("./commands");
});
afterAll(() => shell.restore());

const last = (): Recorded => shell.calls[shell.calls.length - 1];

describe("nativeApi against the command table", () => {
  const rows = commandRows();

  it("reads the whole table", () => {
    expect(rows.size).toBe(206);
  });

  it("has exactly the fixed methods", () => {
    expect(Object.keys(api.nativeApi).sort()).toEqual(cases.map((c) => c.method).sort());
    expect(cases.length).toBe(166);
  });

  it("names each command in snake case but for the two fixed ones", () => {
    const odd = cases.filter((c) => c.command !== c.method.replace(/[A-Z]/g, (ch) => `_${ch.toLowerCase()}`));
    expect(odd.map((c) => [c.method, c.command])).toEqual([
      ["sharedDevices", "account_shared_devices"],
      ["scriptsCall", "account_scripts_call"],
    ]);
  });

  // Distinct values per parameter, so a swapped pair shows.
  const sample = (method: string, i: number) => `${method}#${i}`;

  it.each(cases)("$method sends $command with its defaults", async ({ method, command, params }) => {
    const fn = (api.nativeApi as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
    const given: unknown[] = [];
    const want: Record<string, unknown> = {};
    params.forEach((p, i) => {
      if (p.merge) {
        const extra = method === "setDragAreas" ? { areas: [sample(method, i)], holes: [] } : { offline: true, disk: false };
        given.push(extra);
        Object.assign(want, extra);
      } else if ("default" in p) {
        want[p.name] = p.default;
      } else {
        given.push(sample(method, i));
        want[p.name] = sample(method, i);
      }
    });
    await fn(...given);
    const sent = last();
    expect(sent.cmd).toBe(command);
    expect(Object.keys(sent.args)).toEqual(Object.keys(want));
    expect(sent.args).toEqual(want);
    const declared = rows.get(command);
    expect(declared, `${command} is a row of the table`).toBeDefined();
    expect(Object.keys(sent.args).filter((k) => !declared!.includes(k))).toEqual([]);
  });

  it.each(cases.filter((c) => c.params.some((p) => "default" in p)))(
    "$method sends given values over its defaults",
    async ({ method, params }) => {
      const fn = (api.nativeApi as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
      const given = params.map((p, i) => (p.default === false ? true : p.default === true ? false : sample(method, i)));
      await fn(...given);
      expect(Object.values(last().args)).toEqual(given);
    },
  );

  it.each([
    ["respondRequest", [7, true], { id: 7, allow: true, viewOnly: false }],
    ["kbdCaptureStart", [3], { id: 3, mouse: false }],
    ["kvmAdd", ["10.0.0.2", "admin", "pw", "Rack"], { address: "10.0.0.2", user: "admin", password: "pw", name: "Rack", allowAgent: false }],
    ["accountChangePassword", ["old", "fresh"], { current: "old", new: "fresh" }],
    ["accountDataPut", ["k", { a: 1 }], { key: "k", value: { a: 1 }, baseVersion: null }],
    ["scriptsCall", ["GET", "/v1/scripts"], { method: "GET", path: "/v1/scripts", body: null }],
    ["accountDeviceAlerts", ["dev", { disk: true }], { id: "dev", disk: true }],
    ["setDragAreas", [{ areas: [{ x: 1, y: 2, w: 3, h: 4 }], holes: [] }], { areas: [{ x: 1, y: 2, w: 3, h: 4 }], holes: [] }],
    [
      "startRemotePlay",
      ["123456789", 0, "auto", "auto", true],
      {
        target: "123456789", port: 0, codec: "auto", encoder: "auto", gamepad: true, gameMode: false, quality: null,
        touchpadAsMouse: true, displayIdx: null, windowHwnd: null, password: null, linkId: null,
      },
    ],
    ["startRemotePlay", ["t", 1, "h264", "nvenc", false, undefined, "fast"], {
      target: "t", port: 1, codec: "h264", encoder: "nvenc", gamepad: false, gameMode: false, quality: "fast",
      touchpadAsMouse: true, displayIdx: null, windowHwnd: null, password: null, linkId: null,
    }],
    ["goOnline", [], {}],
  ] as [string, unknown[], Record<string, unknown>][])("%s(%j)", async (method, given, want) => {
    await (api.nativeApi as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method](...given);
    expect(last().args).toEqual(want);
    expect(Object.keys(last().args)).toEqual(Object.keys(want));
  });
});

describe("answers and rejections", () => {
  it("passes the answer through", async () => {
    const value = { id: 5, list: [1, 2] };
    answer = () => Promise.resolve(value);
    await expect(api.nativeApi.localCaps()).resolves.toBe(value);
  });

  it("passes an account error through as the same object", async () => {
    const failure = { status: 403, detail: "forbidden", error: "sso_required" };
    answer = () => Promise.reject(failure);
    await expect(api.nativeApi.accountStatus()).rejects.toBe(failure);
  });

  it("passes a text rejection through", async () => {
    answer = () => Promise.reject("not available in this build");
    await expect(api.invokeCommand("go_online")).rejects.toBe("not available in this build");
    answer = () => Promise.resolve(null);
  });
});

describe("outside the shell", () => {
  it("asks the preview, which answers what it simulates and refuses a command it does not know", async () => {
    shell.restore();
    vi.resetModules();
    const outside = await import("./commands");
    await expect(outside.nativeApi.goOnline()).resolves.toMatch(/^[0-9]{3} [0-9]{3} [0-9]{3}$/);
    await expect(outside.invokeCommand("no_such_command")).rejects.toBe("unknown command: no_such_command");
    shell = withShell((cmd) => answer(cmd));
  });

  it("never loads the preview inside the shell", async () => {
    vi.resetModules();
    const inside = await import("./commands");
    answer = () => Promise.resolve("from the shell");
    await expect(inside.invokeCommand("go_online")).resolves.toBe("from the shell");
    const src = readFileSync(join(__dirname, "commands.ts"), "utf8");
    // A static import would put the simulation into the shell's pages.
    expect(src).not.toMatch(/^import[^;]*preview/m);
    answer = () => Promise.resolve(null);
  });
});
