import { defineConfig } from "vite";

// The modules that keep their own file under a fixed name (see below).
const MODULES: Record<string, string> = {
  backend: "src/bridge/backend.ts",
  exec: "src/bridge/exec.ts",
  files: "src/bridge/files.ts",
  timeline: "src/timeline/store.ts",
  git: "src/git/gitLayer.ts",
  search: "src/search/projectSearch.ts",
  devcontainer: "src/projects/devcontainer.ts",
  api: "src/api/index.ts",
  ports: "src/services/ports.ts",
  lsp: "src/editor/lsp/client.ts",
};

// The page is served by the program from its embedded table, so every file
// keeps a content hash in its name and nothing is inlined into index.html.
export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    // The facade and its two helpers, the page's one timeline store, the
    // Git command layer (whose write queues every Git view shares) and the
    // dev-container resolver, project search, the API client's request layer,
    // port discovery and the language server client are modules of their own with their
    // export names kept, so a feature (or a test or benchmark driving the real
    // program) can load them on demand.
    rollupOptions: {
      input: { index: "index.html", ...MODULES },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: (chunk: { name: string }) =>
          Object.hasOwn(MODULES, chunk.name) ? "assets/[name].js" : "assets/[name]-[hash].js",
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    projects: [
      // Logic, in Node.
      // The limit only tells a hung test from a slow one on a loaded machine.
      {
        extends: true,
        test: { name: "unit", include: ["src/**/*.test.ts", "src/**/*.test.tsx"], environment: "node", testTimeout: 60000 },
      },
      // Components, in Debian's Chromium against the built page.
      {
        extends: true,
        test: {
          name: "page",
          include: ["tests/page/**/*.test.ts"],
          environment: "node",
          testTimeout: 60000,
          hookTimeout: 60000,
          // A loaded machine draws late: polls wait up to 10 s, not 1 s.
          expect: { poll: { timeout: 10000 } },
          fileParallelism: false,
        },
      },
    ],
  },
} as any);
