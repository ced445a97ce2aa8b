import { FETCH_PROXY_URL, LOOPBACK_HOST } from './config';

const HEAD_DEADLINE_MS = 10_000;
const MAX_TEXT_UNITS = 15_000;

// Plain substring tests on the parsed host name: the proxy would fetch these from its own side.
const REFUSED_HOST_PARTS: readonly string[] = [
  LOOPBACK_HOST,
  '127.0.0.1',
  '192.168',
  '10.',
  ...Array.from({ length: 16 }, (_, i) => `172.${16 + i}`),
  'internal',
  '.local',
  '.internal',
];

export function isRefusedHost(hostname: string): boolean {
  return REFUSED_HOST_PARTS.some((part) => hostname.includes(part));
}

/** Text of a web page's body, fetched through the cross-origin proxy. */
export async function loadPageText(address: string): Promise<string> {
  const url = new URL(address);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error('Only HTTP(S) URLs are allowed');
  }
  if (isRefusedHost(url.hostname)) {
    throw new Error('Local/private domains are not allowed');
  }

  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, HEAD_DEADLINE_MS);

  let response: Response;
  try {
    // The address goes out as typed, not in the parser's normalised form.
    response = await fetch(`${FETCH_PROXY_URL}/get?url=${encodeURIComponent(address)}`, {
      signal: controller.signal,
    });
  } catch (error) {
    if (timedOut) throw new Error('Request timeout - URL took too long to load');
    throw error;
  } finally {
    // Only the head is bounded; a slow body is read to its end.
    clearTimeout(timer);
  }

  const data: unknown = JSON.parse(await response.text());
  const contents = data !== null && typeof data === 'object' ? (data as { contents?: unknown }).contents : undefined;
  if (typeof contents !== 'string' || contents === '') {
    throw new Error('Could not fetch page contents');
  }

  const doc = new DOMParser().parseFromString(contents, 'text/html');
  return (doc.body?.textContent ?? '').slice(0, MAX_TEXT_UNITS);
}
