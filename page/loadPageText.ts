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
  return doc.body ? bodyText(doc.body).slice(0, MAX_TEXT_UNITS) : '';
}

// Elements the engine lays out as blocks by default: their text stands on lines of its own.
const BLOCKS = new Set(
  (
    'ADDRESS ARTICLE ASIDE BLOCKQUOTE BODY CAPTION CENTER DD DETAILS DIALOG DIR DIV DL DT FIELDSET ' +
    'FIGCAPTION FIGURE FOOTER FORM H1 H2 H3 H4 H5 H6 HEADER HGROUP HR LEGEND LI LISTING MAIN MENU ' +
    'NAV OL P PLAINTEXT PRE SECTION SUMMARY TABLE TBODY TFOOT THEAD TR UL XMP'
  ).split(' '),
);
const CELLS = new Set(['TD', 'TH']);
const PREFORMATTED = new Set(['PRE', 'TEXTAREA', 'LISTING', 'PLAINTEXT', 'XMP']);

/**
 * The body's text in document order, with the breaks the engine's rendered text has: a line
 * break around blocks and list items, a blank line around paragraphs, one for each br, a tab
 * between table cells; runs of white space outside preformatted text shrink to one blank.
 */
function bodyText(body: HTMLElement): string {
  let out = '';
  let pendingBreaks = 0;
  const wantBreaks = (count: number) => {
    pendingBreaks = Math.max(pendingBreaks, count);
  };
  const write = (text: string, preformatted: boolean) => {
    // A blank at the start of a line, or after another blank, shows as nothing.
    if (!preformatted && (pendingBreaks > 0 || out === '' || /[ \n\t]$/.test(out))) text = text.replace(/^ /, '');
    if (text === '') return;
    if (pendingBreaks > 0) {
      out = out.replace(/ +$/, '');
      // A br just before a block counts towards the block's breaks.
      const ending = /\n*$/.exec(out)![0].length;
      if (out !== '') out += '\n'.repeat(Math.max(0, pendingBreaks - ending));
      pendingBreaks = 0;
    }
    out += text;
  };
  const walk = (node: Node, preformatted: boolean) => {
    if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
      const data = (node as CharacterData).data;
      write(preformatted ? data : data.replace(/[ \t\n\r\f]+/g, ' '), preformatted);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const tag = (node as Element).tagName.toUpperCase();
    if (tag === 'BR') {
      out = out.replace(/ +$/, '');
      write('\n', true);
      return;
    }
    const breaks = tag === 'P' ? 2 : BLOCKS.has(tag) ? 1 : 0;
    const inner = preformatted || PREFORMATTED.has(tag);
    wantBreaks(breaks);
    for (let child = node.firstChild; child; child = child.nextSibling) walk(child, inner);
    wantBreaks(breaks);
    if (CELLS.has(tag) && nextCell(node as Element)) {
      out = out.replace(/ +$/, '');
      write('\t', true);
    }
  };
  walk(body, false);
  return out.replace(/ +$/, '');
}

const nextCell = (cell: Element): boolean => {
  for (let next = cell.nextElementSibling; next; next = next.nextElementSibling) {
    if (CELLS.has(next.tagName.toUpperCase())) return true;
  }
  return false;
};
