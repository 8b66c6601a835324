// The agent page's rules: the endpoint and whether it is private, the exact
// values each application copies, the label tables and the list checks.

import { describe, expect, it } from "vitest";
import { translate } from "../texts";
import {
  BAD_ACTIVITY_TEXT, BAD_AGENTS_TEXT, checkActivity, checkAgents, connectionState, consentErrorText, endpointOf, isPrivateEndpoint,
  needsAllowHttp, scopeLabel, stepsOf, toolLabel, type AgentApp,
} from "./agentRules";

describe("the tool endpoint", () => {
  it.each([
    ["https://acct.example.com/", "https://acct.example.com/mcp", false, false],
    ["https://acct.example.com///", "https://acct.example.com/mcp", false, false],
    ["http://192.168.1.5:8080", "http://192.168.1.5:8080/mcp", true, true],
    ["http://127.0.0.1:9", "http://127.0.0.1:9/mcp", true, false],
    ["http://localhost:8080", "http://localhost:8080/mcp", true, false],
    ["http://[::1]:8443", "http://[::1]:8443/mcp", true, false],
    ["https://[fd00::1]", "https://[fd00::1]/mcp", true, false],
    ["https://[fc12::5]:1", "https://[fc12::5]:1/mcp", true, false],
    ["https://[2001:db8::1]", "https://[2001:db8::1]/mcp", false, false],
    ["https://box.local", "https://box.local/mcp", true, false],
    ["https://10.1.2.3", "https://10.1.2.3/mcp", true, false],
    ["http://172.16.0.1", "http://172.16.0.1/mcp", true, true],
    ["https://172.31.255.1", "https://172.31.255.1/mcp", true, false],
    ["https://172.32.0.1", "https://172.32.0.1/mcp", false, false],
    ["https://172.15.0.1", "https://172.15.0.1/mcp", false, false],
    ["https://fdexample.com", "https://fdexample.com/mcp", false, false],
    ["not a url", "not a url/mcp", true, false],
  ])("%s → %s (private %s, --allow-http %s)", (server, endpoint, priv, allowHttp) => {
    expect(endpointOf(server)).toBe(endpoint);
    expect(isPrivateEndpoint(endpoint)).toBe(priv);
    expect(needsAllowHttp(endpoint)).toBe(allowHttp);
  });
});

const copies = (app: AgentApp, server: string, device = "Desk") =>
  stepsOf(app, server, device).map((s) => (s.copy ? [s.copy.kind, s.copy.value] : null));

describe("what each application copies", () => {
  const pub = "https://acct.example.com/";
  const ep = "https://acct.example.com/mcp";
  const msg = translate("agent.acc.testMsg", { name: "Desk" });
  it.each<[AgentApp, string, unknown[]]>([
    ["claudeCode", pub, [null, ["command", `claude mcp add --scope user --transport http kestrune ${ep}`], null, ["message", msg]]],
    ["codex", pub, [null, ["command", `codex mcp add kestrune --url ${ep}`], ["command", "codex mcp login kestrune"], ["message", msg]]],
    ["cursor", pub, [null, ["config", `{\n  "mcpServers": {\n    "kestrune": {\n      "url": "${ep}"\n    }\n  }\n}`], null, ["message", msg]]],
    ["claudeDesktop", pub, [null, ["url", ep], null, ["message", msg]]],
    ["other", pub, [null, ["url", ep], null, ["message", msg]]],
  ])("%s", (app, server, expected) => {
    expect(copies(app, server)).toEqual(expected);
  });

  it.each([
    ["http://192.168.1.5:8080", ["-y", "mcp-remote", "http://192.168.1.5:8080/mcp", "--allow-http"]],
    ["http://127.0.0.1:9/", ["-y", "mcp-remote", "http://127.0.0.1:9/mcp"]],
    ["https://[fd00::1]", ["-y", "mcp-remote", "https://[fd00::1]/mcp"]],
  ])("a private %s gives the desktop app the bridge", (server, args) => {
    const steps = stepsOf("claudeDesktop", server, "Desk");
    expect(steps.map((s) => s.text).slice(0, 3)).toEqual(
      ["bridge1", "bridge2", "bridge3"].map((k) => translate(`agent.acc.claudeDesktop.${k}`, { server })),
    );
    expect(steps[1].copy?.kind).toBe("config");
    expect(JSON.parse(steps[1].copy!.value)).toEqual({ mcpServers: { kestrune: { command: "npx", args } } });
    expect(steps[1].copy!.value).toBe(JSON.stringify({ mcpServers: { kestrune: { command: "npx", args } } }, null, 2));
  });

  it("a public server gives the desktop app the connector steps", () => {
    expect(stepsOf("claudeDesktop", "https://a.example", "").map((s) => s.text).slice(0, 3)).toEqual(
      ["connector1", "connector2", "connector3"].map((k) => translate(`agent.acc.claudeDesktop.${k}`)),
    );
  });

  it("the test message names this computer when the device has no name", () => {
    const last = stepsOf("other", "https://a.example", "  ").at(-1)!;
    expect(last.text).toBe(translate("agent.test"));
    expect(last.copy?.value).toBe(translate("agent.acc.testMsg", { name: translate("agent.acc.thisComputer") }));
  });
});

describe("labels", () => {
  it.each([
    ["devices:read", "List computers"],
    ["devices:control", "Control permitted computers"],
    ["files:write", "files:write"],
  ])("scope %s", (scope, label) => expect(scopeLabel(scope)).toBe(label));

  it.each([
    ["screenshot", "Screenshot"],
    ["ui_elements", "Read window elements"],
    ["move_mouse", "Move pointer"],
    ["run_command", "Run command"],
    ["create_upload_url", "Prepare upload"],
    ["list_devices", "List computers"],
    ["teleport", "teleport"],
  ])("tool %s", (tool, label) => expect(toolLabel(tool)).toBe(label));

  it.each([
    [false, "online", "disabled"],
    [true, "online", "online"],
    [true, "connecting", "connecting"],
    [true, "offline", "offline"],
    [true, undefined, "offline"],
  ])("agent allowed %s, link %s → %s", (allow, link, state) => expect(connectionState(allow as boolean, link)).toBe(state));

  it.each([
    [{ status: null, detail: "connect refused" }, translate("account.err.network")],
    [{ status: 500, detail: "Server broke." }, "Server broke."],
    [{ status: 429, detail: "Slow down." }, "Slow down."],
    ["You are signed out. Sign in again.", "You are signed out. Sign in again."],
  ])("consent failure %j", (err, text) => expect(consentErrorText(err)).toBe(text));
});

const app = (over: Record<string, unknown> = {}) => ({
  id: "a1", client_id: "c1", client_name: "Tool", scopes: ["devices:read"],
  created_at: "2026-01-02T03:04:05Z", last_used_at: null, expires_at: "2026-02-02T03:04:05Z", ...over,
});
const entry = (over: Record<string, unknown> = {}) => ({
  id: "e1", client_id: "c1", client_name: "Tool", device_name: "Desk", tool: "click", ok: true, created_at: "2026-01-02T03:04:05Z", ...over,
});

describe("the connected-app list", () => {
  it("takes a good list, missing times as null", () => {
    const r = checkAgents([app(), app({ id: "a2", client_name: null, last_used_at: "2026-01-03T00:00:00Z", expires_at: undefined })]);
    expect(r.ok).toBe(true);
    if (r.ok) expect(r.value.map((a) => [a.id, a.client_name, a.expires_at])).toEqual([["a1", "Tool", "2026-02-02T03:04:05Z"], ["a2", null, null]]);
  });
  it.each([
    ["a duplicate id", [app(), app()]],
    ["an empty id", [app({ id: "" })]],
    ["a numeric id", [app({ id: 7 })]],
    ["a bad time", [app({ created_at: "yesterday" })]],
    ["an empty time", [app({ last_used_at: "" })]],
    ["scopes that are not texts", [app({ scopes: [1] })]],
    ["no client id", [app({ client_id: undefined })]],
    ["a name that is no text", [app({ client_name: 5 })]],
    ["an entry that is no object", [null]],
    ["no list", { agents: [] }],
    ["null", null],
  ])("refuses %s", (_what, answer) => expect(checkAgents(answer)).toEqual({ ok: false, error: BAD_AGENTS_TEXT }));
});

describe("the activity", () => {
  it("keeps at most 50 entries and a member's name", () => {
    const list = Array.from({ length: 60 }, (_, i) => entry({ id: `e${i}`, member_name: i === 0 ? "Ana" : undefined, device_name: i === 1 ? null : "Desk" }));
    const r = checkActivity(list);
    expect(r.ok).toBe(true);
    if (r.ok) {
      expect(r.value).toHaveLength(50);
      expect(r.value[0].member_name).toBe("Ana");
      expect(r.value[1].device_name).toBeNull();
      expect("member_name" in r.value[1]).toBe(false);
    }
  });
  it.each([
    ["a duplicate id", [entry(), entry()]],
    ["an ok that is no boolean", [entry({ ok: "yes" })]],
    ["no time", [entry({ created_at: null })]],
    ["a bad time", [entry({ created_at: "soon" })]],
    ["no tool", [entry({ tool: undefined })]],
    ["a member name that is no text", [entry({ member_name: 3 })]],
    ["no list", "[]"],
  ])("refuses %s", (_what, answer) => expect(checkActivity(answer)).toEqual({ ok: false, error: BAD_ACTIVITY_TEXT }));
});
