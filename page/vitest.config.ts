import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath } from 'node:url';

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
    // Limits for a hung test only: every wait inside a test runs on fake time, and on a shared
    // machine the first test of a file also pays for importing its module tree.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
