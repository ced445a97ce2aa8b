// Outside endpoints, fixed when the page is built. Test builds point them at loopback fakes.
export const ACCOUNT_SERVER_URL: string = __ACCOUNT_SERVER_URL__;
export const WEB_CLIENT_URL: string = __WEB_CLIENT_URL__;
export const FETCH_PROXY_URL: string = __FETCH_PROXY_URL__;

/** The local machine's loopback name, used for the model server's default address. */
export const LOOPBACK_HOST = 'localhost';
export const DEFAULT_OLLAMA_PORT = 11434;

/** Domain of the network's default personal data server (handle placeholder). */
export const DEFAULT_PDS_DOMAIN = 'bsky.social';
