import { sveltekit } from "@sveltejs/kit/vite";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [sveltekit()],
  // Every font stays a file of its own (the policy loads fonts from the page's origin only).
  build: { assetsInlineLimit: (file: string) => (file.endsWith(".woff2") ? false : undefined) },
  // Components mount in the unit tests: the client build of svelte, not the server one.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    restoreMocks: true,
    // A test file's first fresh load of the page's modules compiles them; on
    // a busy machine that alone can take seconds.
    testTimeout: 20_000,
  },
});
