import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { withShell } from "../testing/shell";

const src = (path: string) => readFileSync(join(__dirname, "..", "..", path), "utf8");
const imports = (text: string) => [...text.matchAll(/^\s*import\s[^;]*?from\s+["']([^"']+)["']/gm)].map((m) => m[1]);

let restore: (() => void) | undefined;
afterEach(() => restore?.());

describe("isShell", () => {
  it.each([
    [true, true],
    [false, false],
  ])("is fixed when the module loads (shell present: %s)", async (present, want) => {
    if (present) restore = withShell().restore;
    vi.resetModules();
    const { isShell } = await import("./shell");
    expect(isShell).toBe(want);
  });

  // The served attach defines the internals in the client's `init`; the
  // shared module must load only after it, so nothing loaded before the
  // attach may import it.
  it("is not loaded before the served attach", () => {
    expect(imports(src("hooks.client.ts"))).toEqual(["@sveltejs/kit", "$lib/shell/served"]);
    expect(imports(src("lib/shell/served.ts"))).toEqual(["./ipc"]);
    expect(imports(src("lib/shell/ipc.ts"))).toEqual([]);
  });
});
