// A rebuild after one component changed embeds only the new build's files:
// the page build runs twice, as the CMake step runs it, on a scratch copy of
// ui/ into one output folder, with a change to one component between; the
// table kestrune-ui-embed makes of the folder then holds exactly the second
// build's files, none of the first build's hashed names that the change
// replaced.
//
//   KESTRUNE_UI_EMBED=<kestrune-ui-embed> node rebuild_check.mjs <ui folder>
// Exit 77 (skipped) when ui/node_modules is missing.

import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";

const ui = process.argv[2];
const embed = process.env.KESTRUNE_UI_EMBED;
if (!ui || !embed) {
  console.error("usage: KESTRUNE_UI_EMBED=<kestrune-ui-embed> node rebuild_check.mjs <ui folder>");
  process.exit(2);
}
if (!existsSync(join(ui, "node_modules", "vite"))) {
  console.log("skipped: ui/node_modules is missing (scripts/setup or a build installs it)");
  process.exit(77);
}

const scratch = mkdtempSync(join(tmpdir(), "kestrune-ui-rebuild-"));
let failed = false;
const check = (ok, what) => {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failed = true;
};

try {
  const project = join(scratch, "ui");
  for (const part of ["src", "static", "package.json", "svelte.config.js", "vite.config.ts", "tsconfig.json"]) {
    cpSync(join(ui, part), join(project, part), { recursive: true });
  }
  symlinkSync(join(ui, "node_modules"), join(project, "node_modules"));
  const out = join(scratch, "build");
  // As cmake/KestruneUi.cmake runs it.
  const run = (args) =>
    execFileSync(process.execPath, args, {
      cwd: project,
      env: { ...process.env, KESTRUNE_UI_OUT: out },
      stdio: ["ignore", "ignore", "inherit"],
      timeout: 240_000,
    });
  const build = () => {
    run(["node_modules/@sveltejs/kit/svelte-kit.js", "sync"]);
    run(["node_modules/vite/bin/vite.js", "build", "--logLevel", "error"]);
  };
  const files = () =>
    readdirSync(out, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => "/" + relative(out, join(e.parentPath ?? e.path, e.name)))
      .sort();

  build();
  const first = files();
  // One component changes: its page node gets a new content hash.
  const root = join(project, "src", "lib", "root", "AppRoot.svelte");
  writeFileSync(root, readFileSync(root, "utf8").replace("</div>", "  <span hidden>changed</span>\n</div>"));
  build();
  const second = files();

  const gone = first.filter((f) => !second.includes(f));
  check(gone.some((f) => f.startsWith("/_app/immutable/")), `the change replaced hashed files (${gone.join(", ")})`);

  const table = join(scratch, "table.cpp");
  execFileSync(embed, [out, table], { stdio: "inherit", timeout: 60_000 });
  const text = readFileSync(table, "utf8");
  const embedded = [...text.matchAll(/^ {2}\{"([^"]+)", f\d+, /gm)].map((m) => m[1]).sort();
  check(JSON.stringify(embedded) === JSON.stringify(second), `the table holds exactly the second build's ${second.length} files`);
  check(gone.every((f) => !text.includes(`"${f}"`)), "no file of the first build is in the table");
  const scripts = second.filter((f) => f.endsWith(".js")).length;
  const hashes = (text.slice(text.indexOf("kScriptHashes[]"), text.indexOf("};", text.indexOf("kScriptHashes[]"))).match(/'sha256-/g) ?? []).length;
  check(hashes === scripts, `one script hash per built script (${hashes} of ${scripts})`);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
