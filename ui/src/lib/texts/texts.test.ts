import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { translate, uiTexts } from "./index";
import expectedKeys from "../testing/text-keys.json";
import givenTexts from "../testing/given-texts.json";

const table = uiTexts as Record<string, string>;

describe("the text table", () => {
  it("holds exactly the fixed key set", () => {
    const keys = Object.keys(table);
    expect(keys.length).toBe(1562);
    expect(new Set(keys).size).toBe(keys.length);
    expect([...keys].sort()).toEqual([...(expectedKeys as string[])].sort());
  });

  it("keys are dotted camelCase paths of two to four parts", () => {
    const bad = Object.keys(table).filter((k) => {
      const parts = k.split(".");
      return parts.length < 2 || parts.length > 4 || parts.some((p) => !/^[A-Za-z0-9_-]+$/.test(p));
    });
    expect(bad).toEqual([]);
  });

  it("copies the given texts verbatim", () => {
    const given = givenTexts as Record<string, string>;
    expect(Object.keys(given).length).toBe(252);
    const differ = Object.entries(given).filter(([k, v]) => table[k] !== v);
    expect(differ).toEqual([]);
  });

  it("uses each placeholder name as often as fixed", () => {
    const uses: Record<string, number> = {};
    let texts = 0;
    for (const text of Object.values(table)) {
      const names = [...text.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]);
      if (names.length > 0) texts++;
      for (const n of names) uses[n] = (uses[n] ?? 0) + 1;
    }
    expect(texts).toBe(194);
    expect(uses).toEqual({
      name: 54, n: 44, peer: 20, who: 18, error: 9, group: 8, total: 6, role: 6, path: 5, pct: 5,
      id: 4, detail: 4, size: 4, version: 4, pane: 4, member: 4,
      reason: 3, fps: 3, when: 3, ago: 3, date: 3, from: 3, to: 3,
      h: 2, list: 2, email: 2, device: 2, domain: 2,
      code: 1, w: 1, free: 1, mount: 1, v: 1, m: 1, i: 1, got: 1, address: 1, method: 1, user: 1,
      conn: 1, names: 1, info: 1, server: 1, host: 1, used: 1, cap: 1, org: 1, level: 1, kind: 1,
    });
    // No brace that is not a whole placeholder.
    const stray = Object.entries(table).filter(([, v]) => /[{}]/.test(v.replace(/\{[A-Za-z]+\}/g, "")));
    expect(stray).toEqual([]);
  });

  it("has markup only in pw.lead", () => {
    expect(Object.keys(table).filter((k) => table[k].includes("<"))).toEqual(["pw.lead"]);
    expect(table["pw.lead"]).toContain("<b>Allow</b>");
  });

  it("has no empty text", () => {
    expect(Object.keys(table).filter((k) => table[k].trim() === "")).toEqual([]);
  });

  it("writes the described texts as described", () => {
    expect(table["tunnels.badTarget"]).toMatch(/\b(localhost|127\.0\.0\.1):8123\b/);
    expect(table["tunnels.badTarget"]).not.toContain("\n");
    expect(table["sso.err.domain"]).toMatch(/\bexample\.(com|org|net)\b/);
    expect(table["sso.err.domain"]).not.toContain("\n");
  });

  const patterns: [string, string[], string][] = [
    ["org.role.", ["owner", "admin", "member"], ""],
    ["org.level.", ["view", "control", "full"], ""],
    ["org.group.", ["view", "control", "full"], "Help"],
    ["org.event.", ["created", "renamed", "invite_created", "invite_cancelled", "member_joined", "member_left",
      "member_removed", "role_changed", "group_created", "group_renamed", "group_deleted", "group_agents_on",
      "group_agents_off", "device_shared", "device_unshared", "access_set", "access_removed", "other"], ""],
    ["terminal.reason.", ["closed", "view-only", "off", "limit", "game", "lost", "no-answer", "session", "not-allowed", "other"], ""],
    ["terminalOnly.state.", ["connecting", "password", "closed"], ""],
    ["scripts.state.", ["running", "done", "failed", "offline", "refused"], ""],
    ["scripts.count.", ["running", "done", "failed", "offline", "refused"], ""],
    ["scripts.why.", ["kvm", "offline", "commandsOff"], ""],
    ["sso.state.", ["off", "on", "required"], ""],
    ["sso.provider.", ["google", "microsoft", "oidc"], ""],
    ["kvm.step.", ["signin", "package", "install", "account", "start"], ""],
    ["onb.hintBody.", ["automation", "systemAudio"], ""],
    ["onb.dialogTitle", ["", ".automation", ".systemAudio"], ""],
    ["onb.dialogBody", ["", ".automation", ".systemAudio"], ""],
    ["agent.app.", ["claudeCode", "claudeDesktop", "cursor", "codex", "other"], ""],
    ["agent.label.", ["command", "config", "message", "url"], ""],
    ["agent.connection.", ["online", "connecting", "offline", "disabled"], ""],
    ["agent.connection.", ["online", "connecting", "offline", "disabled"], ".desc"],
    ["agent.tool.", ["elements", "batch", "files", "screenshot", "click", "move", "drag", "scroll", "type", "keys",
      "clipboard", "devices", "shell", "unlock", "windows"], ""],
  ];
  const kinds = ["microphone", "accessibility", "screen", "files", "automation", "systemAudio", "micDriver", "cameraExt"];
  for (const p of ["onb.step.", "onb.stepDesc.", "onb.allow.", "onb.why.", "onb.pane."]) patterns.push([p, kinds, ""]);
  const apps = ["claudeCode", "codex", "cursor", "other"];
  for (const app of apps) patterns.push([`agent.acc.${app}.`, ["1", "2", "3"], ""]);
  patterns.push(["agent.acc.claudeDesktop.", ["bridge1", "bridge2", "bridge3", "connector1", "connector2", "connector3"], ""]);

  it.each(patterns)("has every run-time key %s… %s", (prefix, values, suffix) => {
    const missing = values.map((v) => prefix + v + suffix).filter((k) => !(k in table));
    expect(missing).toEqual([]);
  });
});

describe("translate", () => {
  it.each([
    ["nav.home", undefined, "Connect"],
    ["no.such.key", undefined, "no.such.key"],
    ["no.such.key", { n: 1 }, "no.such.key"],
    ["org.inMin", { n: 5 }, "in 5 min"],
    ["org.inMin", undefined, "in {n} min"],
    ["org.inMin", {}, "in {n} min"],
    ["org.inMin", { other: 3 }, "in {n} min"],
    ["conns.kickerLive", { n: 0 }, "0 live"],
    ["conns.kickerLive", { n: null }, "null live"],
    ["conns.kickerLive", { n: undefined }, "undefined live"],
    ["conns.kickerLive", { n: 1.5 }, "1.5 live"],
    ["box.sub", { name: "Ada" }, "Put files here for Ada, and download the files that Ada puts here."],
    ["host.elapsedHour", { h: 2, m: 7 }, "2h 7m"],
    ["host.elapsedHour", { h: 2 }, "2h {m}m"],
  ] as [string, Record<string, unknown> | undefined, string][])("%s with %j", (key, params, want) => {
    expect(translate(key, params)).toBe(want);
  });

  it("fills a value holding a later placeholder again, in the parameters' order", () => {
    expect(translate("host.elapsedHour", { h: "{m}", m: 3 })).toBe("3h 3m");
    expect(translate("host.elapsedHour", { m: 3, h: "{m}" })).toBe("{m}h 3m");
  });

  it("inserts values as they are, without escaping", () => {
    expect(translate("session.fileSent", { name: "<i>a&b</i>" })).toBe("<i>a&b</i> sent");
    expect(translate("session.fileSent", { name: "$&$1" })).toBe("$&$1 sent");
  });

  it("never throws", () => {
    const nasty = { toString: () => { throw new Error("no"); } };
    expect(() => translate("session.fileSent", { name: nasty })).not.toThrow();
    expect(translate("toString")).toBe("toString");
    expect(translate("__proto__")).toBe("__proto__");
  });
});

describe("the page sources", () => {
  it("insert markup only where pw.lead is shown", () => {
    const root = join(__dirname, "..", "..");
    const hits: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (name.endsWith(".svelte")) {
          for (const m of readFileSync(path, "utf8").matchAll(/\{@html\s+([^}]*)\}/g)) hits.push(`${path}: ${m[1].trim()}`);
        }
      }
    };
    walk(root);
    expect(hits.filter((h) => !/translate\(\s*["']pw\.lead["']\s*\)$/.test(h))).toEqual([]);
  });
});
