import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import {
  formatBytes,
  forwardBadge,
  nameProblem,
  nameToSend,
  normalizeTarget,
  rowBadge,
  rowState,
  shownTarget,
  tunnelErrorText,
  usageLevel,
  usageShare,
} from "./tunnelRules";

describe("the target check gives what is sent", () => {
  test.each([
    ["ftp://camera", null],
    ["8123", "http://localhost:8123"],
    ["[fe80::1]:8443", "http://[fe80::1]:8443"],
    ["[::1]", "http://[::1]:80"],
    ["https://[fe80::1]", "https://[fe80::1]:443"],
    ["https://Cam.Local/x?y", "https://cam.local:443"],
    ["HTTP://nas:5000#top", "http://nas:5000"],
    ["localhost:8080", "http://localhost:8080"],
    ["my_host-1.lan", "http://my_host-1.lan:80"],
    ["  127.0.0.1:3000/app  ", "http://127.0.0.1:3000"],
    ["user@host:80", null],
    ["", null],
    ["http://", null],
    ["/path", null],
    ["host:0", null],
    ["host:65536", null],
    ["host:", null],
    ["host:80x", null],
    ["0", null],
    ["65536", null],
    ["ho st", null],
    ["[fe80::1", null],
    ["[fe80::1]x", null],
    ["[]:80", null],
    ["a".repeat(253), `http://${"a".repeat(253)}:80`],
    ["a".repeat(254), null],
  ])("%j → %j", (input, sent) => {
    expect(normalizeTarget(input)).toBe(sent);
  });

  test("every sent target passes the check again unchanged", () => {
    for (const t of ["8123", "https://Cam.Local/x", "[fe80::1]:8443", "nas"]) {
      const once = normalizeTarget(t)!;
      expect(normalizeTarget(once)).toBe(once);
    }
  });

  test.each([
    ["http://localhost:8123", "localhost:8123"],
    ["https://cam.local:443", "https://cam.local:443"],
    [null, ""],
  ])("the form shows %j as %j", (target, shown) => {
    expect(shownTarget(target)).toBe(shown);
  });
});

describe("the public name check", () => {
  test.each([
    ["www", "reserved"],
    ["kes", "reserved"],
    ["kestrune", "reserved"],
    ["localhost", "reserved"],
    ["ab", "format"],
    ["-ab", "format"],
    ["ab-", "format"],
    ["a--b", "format"],
    ["Ab", "format"],
    ["cam_1", "format"],
    ["a".repeat(41), "format"],
    ["a".repeat(40), null],
    ["cam-1", null],
    ["abc", null],
    ["123", null],
  ])("%j → %j", (name, problem) => {
    expect(nameProblem(name)).toBe(problem);
  });

  test.each([
    // typed, current, sent
    ["cam", "cam", null],
    ["  CAM ", "cam", null],
    ["", "cam", null],
    ["   ", null, null],
    ["Cam-2", "cam", "cam-2"],
    ["cam", null, "cam"],
  ])("typed %j over %j sends %j", (typed, current, sent) => {
    expect(nameToSend(typed, current)).toBe(sent);
  });
});

describe("the row states and badges", () => {
  const base = { enabled: true, detached: false, this_device: true, online: false, target: "http://localhost:80" };
  test.each([
    [{ ...base, enabled: false }, "online", "off", "off"],
    [{ ...base, detached: true }, "online", "signedOut", "off"],
    [{ ...base, target: null }, "online", "noTarget", "wait"],
    [{ ...base }, "online", "online", "ok"],
    [{ ...base }, "connecting", "connecting", "wait"],
    [{ ...base }, "off", "connecting", "wait"],
    [{ ...base, this_device: false, target: undefined, online: true }, "off", "online", "ok"],
    [{ ...base, this_device: false, target: undefined, online: false }, "online", "offline", "off"],
  ])("%j with socket %j is %j (%j)", (t, socket, state, badge) => {
    const s = rowState(t, socket);
    expect(s).toBe(state);
    expect(rowBadge(s)).toBe(badge);
  });

  test.each([
    ["direct", "ok"],
    ["relay", "wait"],
    ["connecting", "wait"],
    ["idle", "off"],
    ["error", "bad"],
  ])("forward %j is %j", (state, badge) => {
    expect(forwardBadge(state)).toBe(badge);
  });
});

describe("the allowance", () => {
  test.each([
    [0, 0, 1, "full"],
    [5, -1, 1, "full"],
    [0, 100, 0, "normal"],
    [79, 100, 0.79, "normal"],
    [80, 100, 0.8, "high"],
    [100, 100, 1, "full"],
    [250, 100, 1, "full"],
    [-5, 100, 0, "normal"],
  ])("%j of %j is %j (%j)", (used, cap, share, level) => {
    expect(usageShare(used, cap)).toBeCloseTo(share);
    expect(usageLevel(usageShare(used, cap))).toBe(level);
  });
});

describe("sizes are decimal", () => {
  test.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1550, "1.6 KB"],
    [100_000, "100.0 KB"],
    [150_000, "150 KB"],
    [999_999, "1000 KB"],
    [1_000_000, "1.0 MB"],
    [2_500_000_000, "2.5 GB"],
    [3e15, "3000 TB"],
  ])("%j → %j", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("error wording", () => {
  test("a refused target reads as the target help, others as account errors", () => {
    expect(tunnelErrorText({ status: 422, detail: "bad", error: "bad_target" })).toBe(translate("tunnels.badTarget"));
    expect(tunnelErrorText({ status: 500, detail: "boom" })).toBe("boom");
    expect(tunnelErrorText({ status: null, detail: "x" })).toBe(translate("account.err.network"));
  });
});
