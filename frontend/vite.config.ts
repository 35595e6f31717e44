/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';

// Vite prints a failed build's stack after its message: this one has no frames, the message says all there is.
function buildStop(reason: string): Error {
  const error = new Error(`the front-end build stops on warnings: ${reason}`);
  error.stack = `${error.name}: ${error.message}\n`;
  return error;
}

// A warning while building is a fault in the sources (a style sheet the minifier had to guess at drops every rule
// after the fault; an import the bundler cannot honour), so the build stops on it. Vite prints its own warnings (the
// CSS minifier's among them) through its logger rather than as Rollup warnings: they are kept as they are printed,
// and the build fails before it writes the bundle, or after it when the warning came later.
function stopOnWarnings(): Plugin {
  const warnings = new Set<string>();
  let stopped = false;
  const check = () => {
    if (warnings.size === 0 || stopped) return;
    stopped = true;
    const noun = warnings.size === 1 ? 'a warning' : `${warnings.size} warnings`;
    throw buildStop(`it printed ${noun}, shown above`);
  };
  return {
    name: 'vlx:stop-on-warnings',
    apply: 'build',
    enforce: 'post',
    configResolved({ logger }) {
      const { warn, warnOnce } = logger;
      logger.warn = (msg, options) => {
        warnings.add(msg);
        warn(msg, options);
      };
      logger.warnOnce = (msg, options) => {
        warnings.add(msg);
        warnOnce(msg, options);
      };
    },
    generateBundle: check,
    closeBundle: check,
  };
}

// The build lands wherever the C++ build asks (VLX_DIST_DIR), so that several build trees never write one folder.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [stopOnWarnings()],
  build: {
    outDir: process.env.VLX_DIST_DIR ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every file is served from the embedded table: inlining assets as data: URLs would only grow the scripts.
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      // The entry is named "main", so the page loads /assets/main-<hash>.js and /assets/main-<hash>.css.
      input: { main: 'index.html' },
      // Rollup's warnings (a circular import, a dynamic import of a module also imported statically, ...) fail the
      // build where they arise.
      onwarn(warning) {
        throw buildStop(warning.message);
      },
      output: {
        // Each language but English (which the main script carries) travels as one script, fetched when chosen,
        // rather than one per catalogue file.
        manualChunks(id) {
          const found = /\/src\/i18n\/(?:locales\/([^/]+)\/|portal\/messages\/([^/]+)\/|portal\/data\/locales\/([^/]+)\.json$)/.exec(id);
          const tag = found ? (found[1] ?? found[2] ?? found[3]) : undefined;
          return tag && tag !== 'en-US' ? `lang-${tag}` : undefined;
        },
      },
    },
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
