import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { readStored, removeStored, resetStorageState, writeStored } from "./storage";
import { resetErrorCount } from "../native/log";
import { fakeShell, fakeStorage, settle } from "../testing/fakeShell";

let shell: ReturnType<typeof fakeShell>;
let storage: ReturnType<typeof fakeStorage>;
beforeEach(() => {
  storage = fakeStorage();
  resetStorageState();
  resetErrorCount();
  shell = fakeShell();
});
afterEach(() => shell.restore());

const logs = () => shell.calls.filter((c) => c.cmd === "ui_log");

describe("storage helper", () => {
  test("keys carry the prefix", () => {
    expect(writeStored("x.v1", "1")).toEqual({ ok: true });
    expect(localStorage.getItem("kestrune.x.v1")).toBe("1");
    expect(readStored("x.v1")).toBe("1");
    removeStored("x.v1");
    expect(localStorage.getItem("kestrune.x.v1")).toBeNull();
  });

  test("a full quota: the caller runs on, the stored text stays, one log per key until a write works again", async () => {
    localStorage.setItem("kestrune.a", "old");
    storage.full = true;
    const r = writeStored("a", "new");
    expect(r.ok).toBe(false);
    expect(localStorage.getItem("kestrune.a")).toBe("old");
    // The change stands in memory for this window.
    expect(readStored("a")).toBe("new");
    writeStored("a", "newer");
    await settle();
    expect(logs()).toHaveLength(1);
    expect(logs()[0].args.level).toBe("error");
    expect(String(logs()[0].args.msg)).toContain("kestrune.a");

    // Another key has its own report.
    writeStored("b", "1");
    await settle();
    expect(logs()).toHaveLength(2);

    storage.full = false;
    expect(writeStored("a", "saved").ok).toBe(true);
    expect(localStorage.getItem("kestrune.a")).toBe("saved");
    storage.full = true;
    writeStored("a", "again");
    await settle();
    expect(logs()).toHaveLength(3);
    expect(localStorage.getItem("kestrune.a")).toBe("saved");
  });

  test("storage that cannot be read gives nothing, never a throw", () => {
    storage.unreadable = true;
    expect(readStored("a")).toBeNull();
  });
});
