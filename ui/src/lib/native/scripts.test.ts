import { describe, expect, it } from "vitest";
import {
  SCRIPT_BODY_MAX_CHARS, SCRIPT_TIMEOUTS_S, countResults, mixedShells, resultSummary, runActive, scriptTarget,
  scriptTargets, scriptTitle, scriptsApi, shellName,
} from "./scripts";

describe("scriptsApi", () => {
  const calls: unknown[][] = [];
  const answers: Record<string, unknown> = {
    scripts: [{ id: "s1" }], script: { id: "s2" }, runs: [{ id: "r1" }], run: { id: "r2" },
  };
  const api = scriptsApi(async (...args) => {
    calls.push(args);
    return answers;
  });
  it.each([
    ["list", [], ["GET", "/v1/scripts"], answers.scripts],
    ["create", ["n", "echo"], ["POST", "/v1/scripts", { name: "n", body: "echo" }], answers.script],
    ["update", ["s 1", { name: "m" }], ["PATCH", "/v1/scripts/s%201", { name: "m" }], answers.script],
    ["remove", ["s1"], ["DELETE", "/v1/scripts/s1"], undefined],
    ["runs", [], ["GET", "/v1/scripts/runs"], answers.runs],
    ["run", ["r1"], ["GET", "/v1/scripts/runs/r1"], answers.run],
    ["start", ["n", "ls", ["d1", "d2"], 60], ["POST", "/v1/scripts/runs", { name: "n", body: "ls", devices: ["d1", "d2"], timeout_seconds: 60 }], answers.run],
  ] as [string, unknown[], unknown[], unknown][])("%s", async (op, args, sent, want) => {
    const got = await (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[op](...args);
    expect(calls.at(-1)).toEqual(sent);
    expect(got).toEqual(want);
  });
  it("keeps the fixed limits", () => {
    expect(SCRIPT_BODY_MAX_CHARS).toBe(16000);
    expect([...SCRIPT_TIMEOUTS_S]).toEqual([30, 60, 300, 600]);
  });
});

const dev = (name: string, platform: string, online: boolean, allow_shell: boolean) => ({ id: name, name, platform, online, allow_shell });

describe("targets", () => {
  it.each([
    [dev("a", "nanokvm", false, false), "kvm"],
    [dev("a", "kvm", true, true), "kvm"],
    [dev("a", "linux", false, false), "commandsOff"],
    [dev("a", "linux", false, true), "offline"],
    [dev("a", "windows", true, true), null],
  ])("%j → %s", (d, want) => {
    expect(scriptTarget(d)).toBe(want);
  });

  it("drops KVMs and puts the ready ones first, then by name", () => {
    const list = [dev("zed", "linux", true, true), dev("kvm", "kvm", true, true), dev("amy", "linux", false, true),
      dev("bob", "windows", true, true), dev("al", "macos", true, false)];
    expect(scriptTargets(list).map((d) => d.name)).toEqual(["bob", "zed", "al", "amy"]);
  });

  it.each([["windows", "PowerShell"], ["linux", "bash"], ["macos", "bash"], ["", "bash"]])("%s runs %s", (p, want) => {
    expect(shellName(p)).toBe(want);
  });

  it("sees mixed shells", () => {
    expect(mixedShells([{ platform: "linux" }, { platform: "macos" }])).toBe(false);
    expect(mixedShells([{ platform: "linux" }, { platform: "windows" }])).toBe(true);
    expect(mixedShells([])).toBe(false);
  });
});

describe("results", () => {
  const results = ["done", "failed", "done", "running", "refused", "weird"].map((state) => ({ state }));
  it("counts per state and summarises the non-zero ones in order", () => {
    const counts = countResults(results);
    expect(counts).toEqual({ running: 1, done: 2, failed: 1, offline: 0, refused: 1 });
    expect(resultSummary(counts)).toEqual([
      { state: "done", n: 2 }, { state: "failed", n: 1 }, { state: "running", n: 1 }, { state: "refused", n: 1 },
    ]);
    expect(resultSummary(countResults([]))).toEqual([]);
  });
  it("is active while a result runs", () => {
    expect(runActive({ results })).toBe(true);
    expect(runActive({ results: [{ state: "done" }] })).toBe(false);
    expect(runActive({ results: [] })).toBe(false);
  });
});

describe("scriptTitle", () => {
  it.each([
    [{ name: "  Clean up  ", body: "rm -rf /tmp/x" }, "Clean up"],
    [{ name: "", body: "\n   \nthird line\nfourth" }, "third line"],
    [{ name: null, body: "\r\n\r\n  disk check  \r\n" }, "disk check"],
    [{ name: "", body: "" }, ""],
    [{ name: "a".repeat(60), body: "" }, "a".repeat(60)],
    [{ name: "a".repeat(61), body: "" }, `${"a".repeat(59)}…`],
    [{ name: "", body: "b".repeat(200) }, `${"b".repeat(59)}…`],
  ])("%j → %j", (script, want) => {
    expect(scriptTitle(script)).toBe(want);
  });
});
