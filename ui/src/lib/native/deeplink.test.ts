import { describe, expect, it } from "vitest";
import { checkDeepLink, parseDeepLink } from "./deeplink";

const ID = "AbCdEfGhIjKlMnOpQr_-12";
const SECRET16 = "s3cr3t-_s3cr3t-_";
const connect = { kind: "connect", id: "123456789" };
const join = (secret = SECRET16) => ({ kind: "join", id: ID, secret });

describe("parseDeepLink", () => {
  it.each([
    ["kestrune://connect/123456789", connect],
    ["kestrune:connect/123456789", connect],
    ["KESTRUNE://connect/123456789/", connect],
    ["KeStRuNe:connect/123456789/", connect],
    ["  kestrune://connect/123456789  ", connect],
    ["kestrune://connect/123456789//", null],
    ["kestrune://connect/123456789?x=1", null],
    ["kestrune://connect/123456789?", null],
    ["kestrune://connect/123456789#frag", null],
    ["kestrune://connect/12345678", null],
    ["kestrune://connect/1234567890", null],
    ["kestrune://connect/12345678a", null],
    ["kestrune://connect", null],
    ["kestrune://Connect/123456789", null],
    ["kestrun://connect/123456789", null],
    ["https://connect/123456789", null],
    [`kestrune://j/${ID}#${SECRET16}`, join()],
    [`kestrune:j/${ID}#${SECRET16}`, join()],
    [`kestrune://j/${ID}/#${SECRET16}`, join()],
    [`kestrune://j/${ID}?s=${SECRET16}`, join()],
    [`kestrune://j/${ID}?k=${SECRET16}`, join()],
    [`kestrune://j/${ID}/?k=${SECRET16}`, join()],
    [`kestrune://j/${ID}?s=${SECRET16}#${SECRET16}`, null],
    [`kestrune://j/${ID}?x=${SECRET16}`, null],
    [`kestrune://j/${ID}?k=${SECRET16}&s=1`, null],
    [`kestrune://j/${ID}#${SECRET16.slice(1)}`, null],
    [`kestrune://j/${ID}#${"a".repeat(128)}`, join("a".repeat(128))],
    [`kestrune://j/${ID}#${"a".repeat(129)}`, null],
    [`kestrune://j/${ID}#${SECRET16.slice(0, 15)}+`, null],
    [`kestrune://j/${ID.slice(1)}#${SECRET16}`, null],
    [`kestrune://j/${ID}x#${SECRET16}`, null],
    [`kestrune://j/${ID}`, null],
    [`kestrune://join/${ID}#${SECRET16}`, null],
    ["", null],
  ])("%s", (text, want) => {
    expect(parseDeepLink(text)).toEqual(want);
  });

  it("refuses a text of 257 characters but takes one of 256", () => {
    const base = `kestrune://connect/123456789`;
    const pad = (n: number) => " ".repeat(n - base.length) + base;
    expect(pad(256).length).toBe(256);
    expect(parseDeepLink(pad(256))).toEqual(connect);
    expect(parseDeepLink(pad(257))).toBeNull();
  });

  it.each([null, undefined, 123456789, {}, ["kestrune://connect/123456789"]])("refuses %j", (v) => {
    expect(parseDeepLink(v)).toBeNull();
  });
});

describe("checkDeepLink", () => {
  it.each([
    [{ kind: "connect", id: "123456789" }, connect],
    [{ kind: "connect", id: "123456789", secret: "x", extra: 1 }, connect],
    [{ kind: "join", id: ID, secret: SECRET16, more: true }, join()],
    [{ kind: "join", id: ID, secret: "short" }, null],
    [{ kind: "join", id: ID }, null],
    [{ kind: "connect", id: 123456789 }, null],
    [{ kind: "connect", id: "12345678" }, null],
    [{ kind: "wipe", id: "123456789" }, null],
    [{ id: "123456789" }, null],
    ["kestrune://connect/123456789", null],
    [null, null],
    [undefined, null],
    [42, null],
  ])("%j", (value, want) => {
    expect(checkDeepLink(value)).toEqual(want);
  });
});
