import adapter from "@sveltejs/adapter-static";
import { vitePreprocess } from "@sveltejs/vite-plugin-svelte";

// The build writes where the CMake step asks (its own tree), else ui/build.
const out = process.env.KESTRUNE_UI_OUT || "build";

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Every window loads "index.html"; the document doubles as the fallback.
    adapter: adapter({ pages: out, assets: out, fallback: "index.html", strict: true }),
    // Every asset is addressed from "/", whatever path the window was given.
    paths: { relative: false },
    router: { type: "pathname" },
    output: { preloadStrategy: "modulepreload" },
  },
};

export default config;
