import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { formatId, formatTarget, isAddress, linkStateText, parseSessionLink, validTarget } from "./target";

describe("the connect box's text", () => {
  const typing: [string, string][] = [
    ["123456789", "123 456 789"],
    ["1234", "123 4"],
    ["12 34 56", "123 456"],
    ["1234567890123", "123 456 789"],
    ["12a3b45x", "123 45"],
    ["10.0.0.5:5000", "10.0.0.5:5000"],
    ["host.example", "."],
    ["10.0.0.5 :50a00", "10.0.0.5:5000"],
    ["192.168.100.200:65535123456", "192.168.100.200:65535"],
    ["", ""],
  ];
  test.each(typing)("typing %j shows %j", (typed, shown) => {
    expect(formatTarget(typed)).toBe(shown);
  });

  test("a 30-character address is cut at 21", () => {
    const long = "111.222.333.444:55555666666";
    expect(long.length).toBeGreaterThan(21);
    expect(formatTarget(long)).toBe(long.slice(0, 21));
    expect(formatTarget("1".repeat(27) + ".123")).toHaveLength(21);
  });

  const validity: [string, boolean][] = [
    ["123 45", false],
    ["123 456", true],
    ["123 456 789", true],
    ["", false],
    ["10.0.0.5", true],
    ["10.0.0.5:5000", true],
    ["10.0.0.5:123456", false],
    ["10.0.0.5:", false],
    ["10.0.0", false],
    ["10.0.0.5.6", false],
    ["1000.0.0.5", false],
    [":5000", false],
  ];
  test.each(validity)("%j valid: %s", (text, valid) => {
    expect(validTarget(text)).toBe(valid);
  });

  test("an address is text with a dot or a colon", () => {
    expect(isAddress("10")).toBe(false);
    expect(isAddress("1.")).toBe(true);
    expect(isAddress(":1")).toBe(true);
  });

  test("ids from elsewhere are grouped, spaces or not", () => {
    expect(formatId("123456789")).toBe("123 456 789");
    expect(formatId("123 456 789")).toBe("123 456 789");
    expect(formatId("10.0.0.5:9000")).toBe("10.0.0.5:9000");
  });
});

describe("session links", () => {
  const ID = "AbCdEfGhIjKlMnOpQr_-12";
  const SECRET = "s3cr3t-s3cr3t_s3cr3t";
  const links: [string, string, { id: string; secret: string; origin: string } | null][] = [
    ["plain", `https://k.example/j/${ID}#${SECRET}`, { id: ID, secret: SECRET, origin: "https://k.example" }],
    ["trailing slash", `https://k.example/j/${ID}/#${SECRET}`, { id: ID, secret: SECRET, origin: "https://k.example" }],
    ["plain web with a port", `http://127.0.0.1:8080/j/${ID}#${SECRET}`, { id: ID, secret: SECRET, origin: "http://127.0.0.1:8080" }],
    ["with spaces around", `  https://k.example/j/${ID}#${SECRET} `, { id: ID, secret: SECRET, origin: "https://k.example" }],
    ["a 21-character id", `https://k.example/j/${ID.slice(1)}#${SECRET}`, null],
    ["a 23-character id", `https://k.example/j/${ID}x#${SECRET}`, null],
    ["a 15-character secret", `https://k.example/j/${ID}#${"a".repeat(15)}`, null],
    ["a 16-character secret", `https://k.example/j/${ID}#${"a".repeat(16)}`, { id: ID, secret: "a".repeat(16), origin: "https://k.example" }],
    ["a 128-character secret", `https://k.example/j/${ID}#${"b".repeat(128)}`, { id: ID, secret: "b".repeat(128), origin: "https://k.example" }],
    ["a 129-character secret", `https://k.example/j/${ID}#${"b".repeat(129)}`, null],
    ["no secret", `https://k.example/j/${ID}`, null],
    ["a secret with a dot", `https://k.example/j/${ID}#${SECRET}.x`, null],
    ["another path", `https://k.example/x/${ID}#${SECRET}`, null],
    ["a deeper path", `https://k.example/a/j/${ID}#${SECRET}`, null],
    ["another scheme", `ftp://k.example/j/${ID}#${SECRET}`, null],
    ["no scheme", `k.example/j/${ID}#${SECRET}`, null],
    ["an id", "123456789", null],
  ];
  test.each(links)("%s", (_name, text, parsed) => {
    expect(parseSessionLink(text)).toEqual(parsed);
  });

  test("link states word the unusable ones", () => {
    expect(linkStateText("used")).toBe(translate("link.errUsed"));
    expect(linkStateText("expired")).toBe(translate("link.errExpired"));
    expect(linkStateText("revoked")).toBe(translate("link.errRevoked"));
    expect(linkStateText("active")).toBe("");
    expect(linkStateText(undefined)).toBe("");
  });
});
