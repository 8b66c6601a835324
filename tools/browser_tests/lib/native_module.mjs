// The page's shared module (ui/src/lib/native) for a page under test: the
// built page carries it in hashed chunks with minified exports, so the tests
// bundle the same sources with the page project's own esbuild and evaluate
// them in the page after its served attach, as window.__kestruneNative.

import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "ui");

// Why the module cannot be bundled here, or null.
export function nativeModuleMissing() {
  if (!existsSync(join(UI, "node_modules", "esbuild"))) return "ui/node_modules is missing (scripts/setup runs npm ci there)";
  return null;
}

let source;
export async function nativeModuleSource() {
  if (source) return source;
  const esbuild = createRequire(join(UI, "package.json"))("esbuild");
  const out = await esbuild.build({
    entryPoints: [join(UI, "src", "lib", "native", "index.ts")],
    bundle: true,
    write: false,
    format: "iife",
    globalName: "__kestruneNativeModule",
    platform: "browser",
    target: "es2022",
    logLevel: "silent",
  });
  source = `${out.outputFiles[0].text}\nwindow.__kestruneNative = __kestruneNativeModule;`;
  return source;
}

// Loads the module into `page`, whose shell internals already exist.
export async function loadNative(page) {
  await page.evaluate(await nativeModuleSource());
  return page.evaluate(() => window.__kestruneNative.isShell);
}
