import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import { accountErrorText, type AccountErrorContext } from "./accountErrorText";

const err = (status: number | null, detail = "server words") => ({ status, detail });

describe("accountErrorText", () => {
  const cases: [string, unknown, AccountErrorContext | undefined, string][] = [
    ["plain text passes through", "not available in this build", "login", "not available in this build"],
    ["an object without a detail reads as text", { status: 401 }, "login", "[object Object]"],
    ["a detail that is not text reads as text", { status: 500, detail: 5 }, undefined, "[object Object]"],
    ["an Error reads as its message", new Error("boom"), undefined, "boom"],
    ["no status is the network", err(null), "login", translate("account.err.network")],
    ["401 while signing in", err(401), "login", translate("account.err.credentials")],
    ["401 while signing up is the detail", err(401), "signup", "server words"],
    ["409 while signing up", err(409), "signup", translate("account.err.emailTaken")],
    ["409 while signing in is the detail", err(409), "login", "server words"],
    ["429 anywhere", err(429), "other", translate("account.err.tooMany")],
    ["422 carries the detail", err(422, "email: bad"), "signup", translate("account.err.invalid", { detail: "email: bad" })],
    ["500 is the detail", err(500, "database down"), undefined, "database down"],
  ];
  test.each(cases)("%s", (_name, input, context, expected) => {
    expect(accountErrorText(input, context)).toBe(expected);
  });

  test("the texts the rules name exist", () => {
    for (const key of ["account.err.network", "account.err.credentials", "account.err.emailTaken", "account.err.tooMany", "account.err.invalid"])
      expect(translate(key)).not.toBe(key);
  });
});
