import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath } from 'node:url';
import { availableParallelism } from 'node:os';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: here,
  plugins: [vue()],
  define: {
    __ACCOUNT_SERVER_URL__: JSON.stringify('https://bsky.social'),
    __WEB_CLIENT_URL__: JSON.stringify('https://bsky.app'),
    __FETCH_PROXY_URL__: JSON.stringify('https://api.allorigins.win'),
  },
  test: {
    include: ['**/*.test.ts'],
    exclude: ['**/node_modules/**'],
    environment: 'happy-dom',
    // Each file gets a fresh process whose start must answer within vitest's fixed minute. On a
    // busy machine more workers mostly slow each other's start, so a few run at once.
    pool: 'forks',
    maxWorkers: Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2))),
    reporters: ['default', './filesNotRunReporter.ts'],
    // Limits for a hung test only: every wait inside a test runs on fake time, and on a shared
    // machine the first test of a file also pays for importing its module tree.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
