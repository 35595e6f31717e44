/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The build lands wherever the C++ build asks (VLX_DIST_DIR), so that several build trees never write one folder.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.VLX_DIST_DIR ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every file is served from the embedded table: inlining assets as data: URLs would only grow the scripts.
    assetsInlineLimit: 0,
    sourcemap: false,
    // The entry is named "main", so the page loads /assets/main-<hash>.js and /assets/main-<hash>.css.
    rollupOptions: { input: { main: 'index.html' } },
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
