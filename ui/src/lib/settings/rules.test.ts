import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { displayNameValue, hwaccelOn, newestOfKind, updateButton, updateStatus, updatesWhen } from "./generalRows";
import { mappingLabel, nodePortPlaceholder, parseNodePort, PortInUse } from "./networkRules";
import {
  asMachineAccess, connectPasswordChange, machineAccessNotes, macServiceNotes, macServicePolls, macServiceShown, oldPasswordShort,
} from "./securityRules";
import { takeSettingsTab, requestSettingsTab } from "./tabRequest";
import type { UpdateState } from "../stores/update";

const rules_update = (p: Partial<UpdateState> = {}): UpdateState => ({
  available: false, from: "1.0.0", to: "", notes: "", installable: true, phase: "idle", received: 0, total: 0, error: "",
  open: false, checking: false, lastCheck: 0, lastResult: "none", seen: "", ...p,
});

describe("the general tab", () => {
  test.each([
    ["ada", "ada", ""],
    ["Kestrune Device", "ada", ""],
    ["Kestrune Cihazı", "ada", ""],
    ["Kestrune device", "ada", "Kestrune device"],
    ["Bar Host 42", "ada", "Bar Host 42"],
    [undefined, "ada", ""],
  ])("device name %j with user %j shows %j", (name, user, shown) => {
    expect(displayNameValue(name, user)).toBe(shown);
  });

  test.each([
    [{ ui_hardware_accel: false }, true, false],
    [{ ui_hardware_accel: true }, false, true],
    [{}, null, true],
    [{}, false, false],
    [null, null, true],
  ])("hardware acceleration of %j with default %j is %j", (config, def, on) => {
    expect(hwaccelOn(config, def)).toBe(on);
  });

  test("the last check reads as relative time, or never", () => {
    expect(updatesWhen(0, 1_000_000)).toBe(translate("settings.updatesNever"));
    expect(updatesWhen(1_000_000, 1_000_000 + 59_000)).toBe("just now");
    expect(updatesWhen(1_000_000, 1_000_000 + 5 * 60_000)).toBe("5 minutes ago");
  });

  test.each([
    [{ checking: true }, "settings.checking", false, "settings.checking", true],
    [{ available: true, to: "2.0.0", phase: "downloading" as const }, "settings.updateDownloading", true, "settings.viewUpdate", false],
    [{ available: true, to: "2.0.0", phase: "ready" as const }, "settings.updateReady", true, "update.restart", false],
    [{ available: true, to: "2.0.0" }, "settings.updateFound", true, "settings.viewUpdate", false],
    [{ lastResult: "error" as const }, "settings.checkFailed", false, "settings.checkNow", false],
    [{ lastResult: "upToDate" as const }, "settings.upToDate", false, "settings.checkNow", false],
  ])("updates row for %j", (p, status, found, button, disabled) => {
    const u = rules_update(p);
    expect(updateStatus(u)).toEqual({ text: translate(status, { version: "2.0.0" }), found });
    expect(updateButton(u)).toMatchObject({ label: translate(button), disabled });
  });

  test("only the newest answer of a kind is applied, errors ignored", async () => {
    const ask = newestOfKind();
    const seen: string[] = [];
    let first!: (v: string) => void;
    ask("path", () => new Promise<string>((r) => (first = r)), (v) => seen.push(v));
    ask("path", () => Promise.resolve("/new"), (v) => seen.push(v));
    ask("user", () => Promise.reject(new Error("x")), (v) => seen.push(String(v)));
    first("/old");
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(["/new"]);
  });

  test("a requested tab is used once", () => {
    requestSettingsTab("account");
    expect(takeSettingsTab()).toBe("account");
    expect(takeSettingsTab()).toBe("display");
  });
});

describe("the network tab", () => {
  test.each([
    ["", false, { ok: true, port: 0 }],
    ["0", false, { ok: false }],
    ["65536", false, { ok: false }],
    ["1.5", false, { ok: false }],
    ["-1", false, { ok: false }],
    ["", true, { ok: false }],
    ["40123", false, { ok: true, port: 40123 }],
    ["65535", false, { ok: true, port: 65535 }],
  ])("node port input %j (bad input %j)", (text, bad, result) => {
    expect(parseNodePort(text, bad)).toEqual(result);
  });

  const upnp = { external: "203.0.113.7:40123", method: "upnp" };
  test.each([
    ["relay-only", upnp, "settings.portMapping.relayOnly", false],
    ["auto", upnp, "settings.portMapping.mapped", true],
    ["p2p-only", { external: "203.0.113.7:1", method: "nat-pmp" }, "settings.portMapping.mapped", true],
    ["auto", null, "settings.portMapping.none", false],
  ])("mapping label with mode %j and %j", (mode, mapping, key, ok) => {
    const label = mappingLabel(mode, mapping);
    expect(label.ok).toBe(ok);
    const method = mapping?.method === "upnp" ? "UPnP" : "NAT-PMP";
    expect(label.text).toBe(translate(key, { address: mapping?.external, method }));
  });

  test("the mapping label names each method as users know it", () => {
    expect(mappingLabel("auto", { external: "a", method: "pcp" }).text).toContain("PCP");
    expect(mappingLabel("auto", { external: "a", method: "nat-pmp" }).text).toContain("NAT-PMP");
    expect(mappingLabel("auto", upnp).text).toContain("UPnP");
  });

  test("the port in use: answers of 0 say nothing, an event wins over later answers", () => {
    const p = new PortInUse();
    p.answer(0);
    expect(p.port).toBe(0);
    expect(nodePortPlaceholder(p.port)).toBe(translate("settings.portRandom"));
    p.answer(5000);
    p.event(0);
    expect(p.port).toBe(5000);
    p.event(40123);
    p.answer(5000);
    expect(p.port).toBe(40123);
    expect(nodePortPlaceholder(p.port)).toBe("40123");
  });
});

describe("the security tab", () => {
  test.each([
    ["abcdefg", { save: false, short: true }],
    ["  abcdefgh  ", { save: true, value: "abcdefgh" }],
    ["", { save: true, value: "" }],
    ["   ", { save: true, value: "" }],
  ])("connection password %j", (typed, change) => {
    expect(connectPasswordChange(typed)).toEqual(change);
  });

  test.each([
    ["abc", false, true],
    ["abc", true, false],
    ["abcdefgh", false, false],
    ["", false, false],
    [undefined, false, false],
  ])("stored password %j with the short note %j: old-short note %j", (stored, shown, note) => {
    expect(oldPasswordShort(stored, shown)).toBe(note);
  });

  const m = (p: Record<string, unknown>) => asMachineAccess({ available: true, user: "ada", machineIdentity: true, ...p })!;
  test.each([
    [{ enrolled: false }, "", []],
    [{ enrolled: true }, "", [[translate("settings.machineAccessOn", { user: "ada" }), false]]],
    [{ enrolled: true, hosting: true }, "", [[`${translate("settings.machineAccessOn", { user: "ada" })} ${translate("settings.machineAccessHosting")}`, false]]],
    [{ enrolled: true, machineIdentity: false }, "", [[translate("settings.machineAccessOn", { user: "ada" }), false], [translate("settings.machineAccessRestart"), true]]],
    [{ enrolled: true }, "not allowed", [["not allowed", true]]],
  ])("machine access notes for %j, error %j", (p, err, notes) => {
    expect(machineAccessNotes(m(p), err).map((n) => [n.text, n.bad])).toEqual(notes);
  });

  test("an unreadable status is no machine access", () => {
    expect(asMachineAccess(null)).toBeNull();
    expect(asMachineAccess({ available: false })?.available).toBe(false);
  });

  test.each([
    ["", false, false, []],
    ["notRegistered", false, false, []],
    ["requiresApproval", false, true, ["settings.macServiceApprove"]],
    ["enabled", false, true, ["settings.macServiceStarting"]],
    ["enabled", true, false, ["settings.macServiceOn"]],
  ])("background service %j running %j: polls %j", (macService, service, polls, notes) => {
    const s = m({ macService, service });
    expect(macServiceShown(s)).toBe(macService !== "");
    expect(macServicePolls(s)).toBe(polls);
    expect(macServiceNotes(s, "").map((n) => n.text)).toEqual(notes.map((k) => translate(k)));
  });
});
