import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { avatarLetter, deviceLine, InlineRename, linkBadgeClass, linkState, passwordProblem, renameToSend, thisDeviceText } from "./accountRules";

describe("the password change checks, first failing wins", () => {
  test.each([
    // current, new, confirm, words
    ["", "short", "other", translate("profile.pwCurrentMissing")],
    ["old-secret", "123456789", "123456789", translate("profile.pwShort", { n: 10 })],
    ["old-secret", "123456789", "different", translate("profile.pwShort", { n: 10 })],
    ["old-secret", "1234567890", "1234567899", translate("profile.pwMismatch")],
    ["1234567890", "1234567890", "1234567890", translate("profile.pwSame")],
    ["old-secret", "1234567890", "1234567890", ""],
    // Ten characters, not ten bytes.
    ["old-secret", "ééééééééé", "ééééééééé", translate("profile.pwShort", { n: 10 })],
    ["old-secret", "éééééééééé", "éééééééééé", ""],
  ])("%j → %j (confirm %j) reads %j", (current, next, confirm, words) => {
    expect(passwordProblem(current, next, confirm)).toBe(words);
  });
});

describe("the inline rename", () => {
  test.each([
    ["Desk", "Desk", null],
    ["Desk", "  Desk  ", null],
    ["Desk", "   ", null],
    ["Desk", "", null],
    ["Desk", " Study ", "Study"],
  ])("from %j typing %j sends %j", (current, typed, sent) => {
    expect(renameToSend(current, typed)).toBe(sent);
  });

  test("Enter commits once, the blur that follows sends nothing more", () => {
    const sent: [string, string][] = [];
    const r = new InlineRename((id, name) => sent.push([id, name]));
    r.start("d1", "Desk");
    expect(r.key("Enter", "Study")).toBe("Study");
    r.blur("Study");
    expect(sent).toEqual([["d1", "Study"]]);
    expect(r.editing).toBeNull();
  });

  test("Escape restores the name and sends nothing, not even on the blur after it", () => {
    const sent: [string, string][] = [];
    const r = new InlineRename((id, name) => sent.push([id, name]));
    r.start("d1", "Desk");
    expect(r.key("Escape", "Half typed")).toBe("Desk");
    r.blur("Half typed");
    expect(sent).toEqual([]);
  });

  test("leaving the input commits; other keys do nothing", () => {
    const sent: [string, string][] = [];
    const r = new InlineRename((id, name) => sent.push([id, name]));
    r.start("d2", "Laptop");
    expect(r.key("a", "Laptopa")).toBeNull();
    r.blur("Lap");
    expect(sent).toEqual([["d2", "Lap"]]);
  });
});

test.each([
  [{ name: "ada", email: "x@y" }, "A"],
  [{ name: "", email: "bob@example.test" }, "B"],
  [{ name: null, email: "  carol@example.test" }, "C"],
  [{ name: "", email: "" }, "?"],
  [null, "?"],
  [{ name: "émile", email: "" }, "É"],
])("the avatar letter of %j is %j", (user, letter) => {
  expect(avatarLetter(user)).toBe(letter);
});

test.each([
  [{ id: "a", platform: "linux", relay_id: "123456789" }, "Linux · 123 456 789"],
  [{ id: "a", platform: "macos", allow_agent: true }, `macOS · ${translate("account.agentOn")}`],
  [{ id: "a", platform: "Haiku", relay_id: "" }, "Haiku"],
  [{ id: "a" }, ""],
])("the device line of %j", (device, line) => {
  expect(deviceLine(device)).toBe(line);
});

test.each([
  [{ name: "Desk", relay_id: "123456789" }, "Desk · 123 456 789"],
  [{ name: "Desk" }, "Desk"],
  [{ name: "", relay_id: null }, "—"],
  [null, "—"],
])("this device reads %j as %j", (device, text) => {
  expect(thisDeviceText(device)).toBe(text);
});

test.each([
  ["online", "online"],
  ["connecting", "pending"],
  ["offline", "off"],
  [undefined, "off"],
])("the link %j has the badge %j", (link, badge) => {
  expect(linkBadgeClass(linkState(link))).toBe(badge);
});
