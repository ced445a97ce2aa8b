declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

// Endpoints fixed at build time (see vite.config.ts).
declare const __ACCOUNT_SERVER_URL__: string;
declare const __WEB_CLIENT_URL__: string;
declare const __FETCH_PROXY_URL__: string;
