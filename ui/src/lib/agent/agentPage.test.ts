// The agent page's state against scripted answers: one consent change at a
// time and the walkthrough it may open, the instructions' conflict and
// reloads, and the connected applications' loads and removals.

import { afterEach, describe, expect, it, vi } from "vitest";
import { get } from "svelte/store";
import { translate } from "../texts";
import { createAccess, createConsent, createInstructions, createUnlock, type AgentDeps } from "./agentPage";
import { ACCESS_POLL_MS, BAD_AGENTS_TEXT, INSTRUCTIONS_KEY } from "./agentRules";

afterEach(() => vi.useRealTimers());

function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function depsWith(over: Partial<AgentDeps> = {}): AgentDeps & { applied: unknown[]; opened: string[] } {
  const applied: unknown[] = [];
  const opened: string[] = [];
  return {
    setAllowAgent: async (allow) => ({ allow_agent: allow, allow_shell: false }),
    setAllowShell: async (allow) => ({ allow_agent: true, allow_shell: allow }),
    setUnlockPassword: async () => ({ unlock_password: true }),
    forgetUnlockPassword: async () => ({ unlock_password: false }),
    dataGet: async () => null,
    dataPut: async () => ({ version: 1 }),
    agents: async () => [],
    activity: async () => [],
    revoke: async () => null,
    applyStatus: (s) => applied.push(s),
    statusMark: () => 0,
    missingAgentPermission: async () => null,
    openOnboarding: (k) => opened.push(k),
    ...over,
    applied,
    opened,
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("consent", () => {
  it("runs one change at a time and applies its status", async () => {
    const answer = deferred();
    const setAllowAgent = vi.fn(() => answer.promise);
    const deps = depsWith({ setAllowAgent });
    const c = createConsent(deps);
    const first = c.setAgent(true);
    expect(get(c.state).busy).toBe(true);
    await c.setShell(true);
    await c.setAgent(false);
    expect(setAllowAgent).toHaveBeenCalledTimes(1);
    answer.resolve({ allow_agent: true, allow_shell: false });
    await first;
    expect(get(c.state)).toEqual({ busy: false, error: "" });
    expect(deps.applied).toEqual([{ allow_agent: true, allow_shell: false }]);
  });

  it.each([
    ["both allowed with files missing", { allow_agent: true, allow_shell: true }, "files", ["files"]],
    ["both allowed, nothing known missing", { allow_agent: true, allow_shell: true }, null, []],
    ["only the agent allowed", { allow_agent: true, allow_shell: false }, "files", []],
  ] as const)("%s", async (_what, status, missing, opened) => {
    const deps = depsWith({ setAllowShell: async () => status, missingAgentPermission: async () => missing });
    await createConsent(deps).setShell(true);
    expect(deps.opened).toEqual(opened);
  });

  it.each([
    [{ status: null, detail: "refused" }, translate("account.err.network")],
    [{ status: 403, detail: "Not on this plan." }, "Not on this plan."],
  ])("a failure %j shows its words and applies nothing", async (err, text) => {
    const deps = depsWith({ setAllowShell: () => Promise.reject(err) });
    const c = createConsent(deps);
    await c.setShell(true);
    expect(get(c.state)).toEqual({ busy: false, error: text });
    expect(deps.applied).toEqual([]);
  });
});

describe("the unlock password", () => {
  it("keeps the typed password after a refusal and shows the detail", async () => {
    const setUnlockPassword = vi.fn(() => Promise.reject("This computer cannot unlock its screen for an AI agent."));
    const u = createUnlock(depsWith({ setUnlockPassword }));
    u.type("hunter22");
    await u.save();
    expect(setUnlockPassword).toHaveBeenCalledWith("hunter22");
    expect(get(u.state)).toMatchObject({ password: "hunter22", error: "This computer cannot unlock its screen for an AI agent." });
  });
  it("clears the field once stored, and sends nothing for an empty one", async () => {
    const setUnlockPassword = vi.fn(async () => ({ unlock_password: true }));
    const deps = depsWith({ setUnlockPassword });
    const u = createUnlock(deps);
    await u.save();
    expect(setUnlockPassword).not.toHaveBeenCalled();
    u.startChange();
    u.type("pw");
    await u.save();
    expect(get(u.state)).toMatchObject({ password: "", changing: false, error: "" });
    expect(deps.applied).toEqual([{ unlock_password: true }]);
  });
});

describe("the instructions", () => {
  it("a conflicting save keeps the text, shows the conflict and saves again with the newer version", async () => {
    const puts: unknown[][] = [];
    let refuse = true;
    const deps = depsWith({
      dataGet: async () => ({ key: INSTRUCTIONS_KEY, value: "old", version: 3 }),
      dataPut: async (key, value, base) => {
        puts.push([key, value, base]);
        if (refuse) {
          refuse = false;
          throw { status: 409, detail: "conflict", conflict: { key, value: "theirs", version: 5 } };
        }
        return { key, value, version: 6 };
      },
    });
    const ins = createInstructions(deps);
    await ins.load();
    ins.edit("  mine  ");
    await ins.save();
    expect(ins.get()).toMatchObject({ text: "  mine  ", stored: "old", version: 5, error: translate("account.instructions.conflict"), saved: false });
    await ins.save();
    expect(puts).toEqual([
      [INSTRUCTIONS_KEY, "mine", 3],
      [INSTRUCTIONS_KEY, "mine", 5],
    ]);
    expect(ins.get()).toMatchObject({ text: "mine", stored: "mine", version: 6, error: "", saved: true });
  });

  it("a missing entry reads as empty at version 0; other failures show their detail", async () => {
    const ins = createInstructions(depsWith({ dataPut: () => Promise.reject({ status: 500, detail: "Disk full." }) }));
    await ins.load();
    expect(ins.get()).toMatchObject({ loaded: true, text: "", version: 0 });
    ins.edit("x");
    await ins.save();
    expect(ins.get()).toMatchObject({ text: "x", error: "Disk full." });
  });

  it("cuts typed text at 4000 characters", async () => {
    const ins = createInstructions(depsWith());
    await ins.load();
    ins.edit("a".repeat(4100));
    expect(ins.get().text).toHaveLength(4000);
  });

  it.each([
    ["a newer version, no edits", { key: INSTRUCTIONS_KEY, version: 4 }, false, 2],
    ["the same version", { key: INSTRUCTIONS_KEY, version: 3 }, false, 1],
    ["another key", { key: "ui", version: 9 }, false, 1],
    ["a newer version over edits", { key: INSTRUCTIONS_KEY, version: 4 }, true, 1],
  ])("a change event with %s", async (_what, payload, edit, reads) => {
    const dataGet = vi.fn(async () => ({ value: "old", version: 3 }));
    const ins = createInstructions(depsWith({ dataGet }));
    await ins.load();
    if (edit) ins.edit("typed");
    ins.changed(payload);
    await flush();
    expect(dataGet).toHaveBeenCalledTimes(reads);
    if (edit) expect(ins.get().text).toBe("typed");
  });
});

describe("the connected applications", () => {
  const good = [{ id: "a1", client_id: "c1", client_name: "Tool", scopes: [], created_at: null, last_used_at: null, expires_at: null }];

  it("loads both lists together and every 30 s, but not over a running load", async () => {
    vi.useFakeTimers();
    let pending = deferred();
    const agents = vi.fn(() => pending.promise);
    const activity = vi.fn(async () => []);
    const a = createAccess(depsWith({ agents, activity }));
    a.start();
    expect(agents).toHaveBeenCalledTimes(1);
    expect(activity).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(ACCESS_POLL_MS);
    expect(agents).toHaveBeenCalledTimes(1);
    pending.resolve(good);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.get()).toMatchObject({ loading: false, loaded: true });
    pending = deferred();
    pending.resolve(good);
    await vi.advanceTimersByTimeAsync(ACCESS_POLL_MS);
    expect(agents).toHaveBeenCalledTimes(2);
    a.stop();
  });

  it.each([
    ["a 404 says the server keeps none", { status: 404, detail: "Not found." }, { activityUnsupported: true, activityError: "" }],
    ["another failure shows its detail", { status: 500, detail: "Broken." }, { activityUnsupported: false, activityError: "Broken." }],
  ])("activity: %s", async (_what, err, expected) => {
    const a = createAccess(depsWith({ agents: async () => good, activity: () => Promise.reject(err) }));
    await a.load();
    expect(a.get()).toMatchObject({ ...expected, error: "" });
    expect(a.get().apps.map((x) => x.id)).toEqual(["a1"]);
  });

  it("refuses a bad list with its text", async () => {
    const a = createAccess(depsWith({ agents: async () => [...good, ...good] }));
    await a.load();
    expect(a.get().error).toBe(BAD_AGENTS_TEXT);
  });

  it("ignores a removal while loading or removing, and loads again after one", async () => {
    const gate = deferred();
    const revoke = vi.fn(() => gate.promise);
    const agents = vi.fn(async () => good);
    const a = createAccess(depsWith({ revoke, agents }));
    await a.load();
    const app = a.get().apps[0];
    const removing = a.remove(app, "Tool");
    expect(a.get().removing).toBe("a1");
    await a.remove(app, "Tool");
    await a.load();
    expect(revoke).toHaveBeenCalledTimes(1);
    expect(agents).toHaveBeenCalledTimes(1);
    gate.resolve(null);
    await removing;
    expect(agents).toHaveBeenCalledTimes(2);
    expect(a.get()).toMatchObject({ removing: null, removed: "Tool" });
  });
});

describe("the instructions' first read", () => {
  it("a failed read can be tried again and then edited", async () => {
    let fail = true;
    const ins = createInstructions(depsWith({ dataGet: async () => {
      if (fail) throw { status: null, detail: "unreachable" };
      return { value: "kept", version: 2 };
    } }));
    await ins.load();
    expect(ins.get()).toMatchObject({ loaded: false, error: "unreachable" });
    fail = false;
    await ins.load();
    expect(ins.get()).toMatchObject({ loaded: true, error: "", text: "kept", version: 2 });
  });
});
