import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath } from 'node:url';
import { resolve } from 'node:path';

const here = fileURLToPath(new URL('.', import.meta.url));
const env = process.env;

// Release endpoints; test builds override them through the environment of the build only.
const endpoints = {
  __ACCOUNT_SERVER_URL__: JSON.stringify(env.LUMENO_ACCOUNT_SERVER_URL || 'https://bsky.social'),
  __WEB_CLIENT_URL__: JSON.stringify(env.LUMENO_WEB_CLIENT_URL || 'https://bsky.app'),
  __FETCH_PROXY_URL__: JSON.stringify(env.LUMENO_FETCH_PROXY_URL || 'https://api.allorigins.win'),
};

export default defineConfig({
  root: here,
  base: '/',
  plugins: [vue()],
  define: endpoints,
  css: { postcss: resolve(here, 'postcss.config.cjs') },
  build: {
    outDir: env.LUMENO_OUT_DIR ? resolve(env.LUMENO_OUT_DIR) : resolve(here, '../dist'),
    emptyOutDir: true,
    assetsDir: '',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: '[name].[hash].js',
        chunkFileNames: '[name].[hash].js',
        assetFileNames: '[name].[hash][extname]',
        manualChunks(id: string) {
          if (/node_modules\/(@vue|vue)\//.test(id)) return 'vue';
          return undefined;
        },
      },
    },
  },
});
