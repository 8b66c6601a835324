// What a page benchmark needs before it starts: anything missing skips it (exit 77) and says why.

import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";

import { CHROMIUM } from "../lib/harness.mjs";

export function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(77);
}

// Debian's Chromium and playwright-core.
export function needBrowser() {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (scripts/setup installs Debian's chromium)`);
  try {
    createRequire(import.meta.url).resolve("playwright-core");
  } catch {
    skip("tools/browser_tests/node_modules is missing (scripts/setup runs npm ci there)");
  }
}

// A pair of real instances: the browser, Xvfb, the tools named and the built programs the environment names.
export function needPair(programs, tools = ["pulseaudio"]) {
  needBrowser();
  if (!existsSync("/usr/bin/Xvfb")) skip("Xvfb is not installed (scripts/setup installs xvfb)");
  for (const tool of tools) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) skip(`${tool} is not installed (scripts/setup installs it)`);
  }
  for (const name of programs) if (!process.env[name] || !existsSync(process.env[name])) skip(`${name} names no built program`);
}
