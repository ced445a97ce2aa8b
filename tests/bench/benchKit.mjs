// What the benchmarks share: the page's own modules bundled into one script to run in an engine's
// page (so the page as shipped carries no hooks of the benchmarks), and their tables.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'vite';
import { BUILD_DIR } from '../e2e/harness.mjs';

/**
 * Bundles `entryLines` (TypeScript importing the page's modules) as `bench.js` into
 * build/<name>/out, built as the page is for release; answers that folder.
 */
export async function bundleForBench(name, entryLines) {
  const base = join(BUILD_DIR, name);
  const src = join(base, 'src');
  const out = join(base, 'out');
  rmSync(base, { recursive: true, force: true });
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, 'entry.ts'), entryLines.join('\n'));
  await build({
    root: src,
    configFile: false,
    logLevel: 'warn',
    define: {
      __ACCOUNT_SERVER_URL__: JSON.stringify('http://127.0.0.1:9'),
      __WEB_CLIENT_URL__: JSON.stringify('http://127.0.0.1:9'),
      __FETCH_PROXY_URL__: JSON.stringify('http://127.0.0.1:9'),
      'process.env.NODE_ENV': JSON.stringify('production'),
    },
    build: {
      outDir: out,
      emptyOutDir: true,
      minify: true,
      lib: { entry: join(src, 'entry.ts'), formats: ['es'], fileName: () => 'bench.js' },
      rollupOptions: { output: { codeSplitting: false } },
    },
  });
  return out;
}

/** Prints rows of texts as columns, each as wide as its widest cell. */
export function printTable(table) {
  const widths = table[0].map((_, k) => Math.max(...table.map((r) => r[k].length)));
  for (const r of table)
    console.log(
      r
        .map((cell, k) => cell.padEnd(widths[k]))
        .join('  ')
        .trimEnd(),
    );
}
