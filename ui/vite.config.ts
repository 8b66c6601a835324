import { sveltekit } from "@sveltejs/kit/vite";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [sveltekit()],
  // The build's own addresses (the CMake cache can point them elsewhere).
  define: {
    __KESTRUNE_DOWNLOAD_PAGE__: JSON.stringify(process.env.KESTRUNE_DOWNLOAD_PAGE || "https://download.kestrune.net/"),
    __KESTRUNE_PROFILE_PAGE__: JSON.stringify(process.env.KESTRUNE_PROFILE_PAGE || "https://account.kestrune.net/profile"),
  },
  // Every font stays a file of its own (the policy loads fonts from the page's origin only).
  build: { assetsInlineLimit: (file: string) => (file.endsWith(".woff2") ? false : undefined) },
  // Components mount in the unit tests: the client build of svelte, not the server one.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  test: {
    environment: "happy-dom",
    // Worker threads start each test file sooner than child processes: the
    // whole set takes about a quarter less time on two cores.
    pool: "threads",
    include: ["src/**/*.test.ts"],
    restoreMocks: true,
    // A test file's first fresh load of the page's modules compiles them; on
    // a busy machine (every worker compiling at once) that alone took over 20 s.
    testTimeout: 60_000,
  },
});
