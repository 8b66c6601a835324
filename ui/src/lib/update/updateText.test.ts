import { describe, expect, test } from "vitest";
import { translate } from "../texts";
import type { UpdateState } from "../stores/update";
import { barFill, dialogButtons, dialogTitle, progressText } from "./updateText";

const upd_state = (p: Partial<UpdateState> = {}): UpdateState => ({
  available: true, from: "1.0.0", to: "2.0.0", notes: "", installable: true, phase: "idle", received: 0, total: 0, error: "",
  open: true, checking: false, lastCheck: 0, lastResult: "available", seen: "", ...p,
});

describe("the update dialog", () => {
  test.each([
    [12.3 * 1048576, 40 * 1048576, "12.3 / 40.0 MB (31%)"],
    [12.3 * 1048576, 41 * 1048576, "12.3 / 41.0 MB (30%)"],
    [12.3 * 1048576, 0, "12.3 MB"],
    [0, 0, "0.0 MB"],
    [1048576, 1048576, "1.0 / 1.0 MB (100%)"],
  ])("%d of %d bytes reads %j", (received, total, text) => {
    expect(progressText(received, total)).toBe(text);
  });

  test.each([
    // phase, installable, secondary, primary, primary disabled, bar
    ["idle", true, "update.later", "update.download", false, 0],
    ["downloading", true, "update.close", "update.download", true, 25],
    ["ready", true, "update.later", "update.restart", false, 0],
    ["installing", true, "update.close", "update.download", true, null],
    ["restarting", true, "update.close", "update.download", true, null],
    ["error", true, "update.close", "update.retry", false, 0],
    ["idle", false, "update.later", "update.download", true, 0],
  ] as const)("phase %s, installable %s", (phase, installable, secondary, primary, disabled, bar) => {
    const u = upd_state({ phase, installable, received: 10, total: 40 });
    const b = dialogButtons(u);
    expect(b.secondary).toEqual({ label: translate(secondary), disabled: phase === "restarting" });
    expect(b.primary).toMatchObject({ label: translate(primary), disabled });
    expect(barFill(u)).toBe(bar);
  });

  test("an unknown length downloads under a full animated bar", () => {
    expect(barFill(upd_state({ phase: "downloading", received: 5, total: 0 }))).toBeNull();
  });

  test("the title says ready only when ready", () => {
    expect(dialogTitle(upd_state({ phase: "ready" }))).toBe(translate("update.ready"));
    expect(dialogTitle(upd_state({ phase: "error" }))).toBe(translate("update.available"));
  });
});
