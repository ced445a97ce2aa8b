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

const isRecord = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object';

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
  const answer = isRecord(data) ? data : {};
  // The proxy hands on the site's error page as contents; its status tells it from the page asked for.
  const httpCode = isRecord(answer.status) ? answer.status.http_code : undefined;
  if (typeof httpCode === 'number' && httpCode >= 400) {
    throw new Error(`the page answered ${httpCode}`);
  }
  const contents = answer.contents;
  if (typeof contents !== 'string' || contents === '') {
    throw new Error('Could not fetch page contents');
  }

  return pageText(contents);
}

/** The text a page's HTML shows in its body, cut to what the loader keeps. */
export function pageText(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  return doc.body ? bodyText(doc.body, MAX_TEXT_UNITS) : '';
}

// Elements the engine lays out as blocks by default: their text stands on lines of its own.
const BLOCKS = new Set(
  (
    'address article aside blockquote body caption center dd details dialog dir div dl dt fieldset ' +
    'figcaption figure footer form h1 h2 h3 h4 h5 h6 header hgroup hr legend li listing main menu ' +
    'nav ol p plaintext pre section summary table tbody tfoot thead tr ul xmp'
  ).split(' '),
);
const CELLS = new Set(['td', 'th']);
const PREFORMATTED = new Set(['pre', 'textarea', 'listing', 'plaintext', 'xmp']);
// Never laid out, so never read: code and styles, inert markup, the raw source inside an iframe,
// noembed or noframes, a title in the body (an SVG icon's tooltip, mostly).
const UNSEEN = new Set(['script', 'style', 'template', 'noscript', 'iframe', 'noembed', 'noframes', 'title', 'datalist']);
// Boxes of their own in a line: their words never run into the neighbours'.
const CONTROLS = new Set(['button', 'select', 'textarea']);

const TEXT_NODE = 3;
const ELEMENT_NODE = 1;
const CDATA_SECTION_NODE = 4;
const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml';

/**
 * Text written in document order, as the engine's rendered text has it. What it ends with is
 * kept beside it, so no step reads back over the text built so far: trailing blanks are held
 * until more text follows (a break or the end drops them), breaks asked for are held until
 * text follows (the end drops them), and the count of line breaks it ends with tells how many
 * a new break still needs.
 */
class TextOut {
  private readonly parts: string[] = [];
  /** Units written for good: they stay as they are whatever follows. */
  length = 0;
  private blanks = 0;
  private endBreaks = 0;
  private last = 0;
  private breaks = 0;

  wantBreaks(count: number): void {
    if (count > this.breaks) this.breaks = count;
  }

  dropBlanks(): void {
    this.blanks = 0;
  }

  write(text: string, preformatted: boolean): void {
    // A blank at the start of a line, or after another blank, shows as nothing.
    if (
      !preformatted &&
      text.charCodeAt(0) === 32 &&
      (this.breaks > 0 || this.blanks > 0 || this.length === 0 || this.last === 10 || this.last === 9)
    )
      text = text.slice(1);
    if (text === '') return;
    if (this.breaks > 0) {
      this.blanks = 0;
      // A br just before a block counts towards the block's breaks.
      if (this.length > 0 && this.breaks > this.endBreaks) this.append('\n'.repeat(this.breaks - this.endBreaks));
      this.breaks = 0;
    }
    this.append(text);
  }

  text(): string {
    return this.parts.join('');
  }

  private append(text: string): void {
    let end = text.length;
    while (end > 0 && text.charCodeAt(end - 1) === 32) end--;
    if (end === 0) {
      this.blanks += text.length;
      return;
    }
    if (this.blanks > 0) {
      this.parts.push(' '.repeat(this.blanks));
      this.length += this.blanks;
      this.endBreaks = 0;
    }
    const body = end === text.length ? text : text.slice(0, end);
    this.parts.push(body);
    this.length += end;
    let start = end;
    while (start > 0 && body.charCodeAt(start - 1) === 10) start--;
    this.endBreaks = start === 0 ? this.endBreaks + end : end - start;
    this.last = body.charCodeAt(end - 1);
    this.blanks = text.length - end;
  }
}

/**
 * The body's text in document order, with the breaks the engine's rendered text has: a line
 * break around blocks and list items, a blank line around paragraphs, one for each br, a tab
 * between table cells; runs of white space outside preformatted text shrink to one blank.
 * What is never shown (scripts, styles, hidden elements) gives nothing; a button's, select's
 * or textarea's words stand apart from their neighbours. The walk stops once `limit` units are
 * written for good, and answers the first `limit` units of the whole text.
 */
export function bodyText(body: Element, limit = Infinity): string {
  const out = new TextOut();
  let preformatted = 0;

  // What an element adds as the walk comes to it; false when its inside is not walked.
  const enter = (node: Node): boolean => {
    const type = node.nodeType;
    if (type === TEXT_NODE || type === CDATA_SECTION_NODE) {
      const data = (node as CharacterData).data;
      if (preformatted > 0) out.write(data, true);
      else out.write(data.replace(/[ \t\n\r\f]+/g, ' '), false);
      return false;
    }
    if (type !== ELEMENT_NODE) return false;
    const element = node as Element;
    const name = element.localName;
    if (UNSEEN.has(name) || element.hasAttribute('hidden') || (name === 'dialog' && !element.hasAttribute('open'))) return false;
    if (name === 'br') {
      out.dropBlanks();
      out.write('\n', true);
      return false;
    }
    if (CONTROLS.has(name)) out.write(' ', false);
    if (name === 'select' && element.namespaceURI === HTML_NAMESPACE) {
      // Its chosen options: a drop-down shows one, the others are a menu.
      for (const option of (element as HTMLSelectElement).selectedOptions) {
        const label = option.getAttribute('label');
        out.write((label || option.text).replace(/[ \t\n\r\f]+/g, ' '), false);
        out.write(' ', false);
      }
      return false;
    }
    out.wantBreaks(name === 'p' ? 2 : BLOCKS.has(name) ? 1 : 0);
    if (PREFORMATTED.has(name)) preformatted++;
    return true;
  };

  const leave = (element: Element) => {
    const name = element.localName;
    out.wantBreaks(name === 'p' ? 2 : BLOCKS.has(name) ? 1 : 0);
    if (PREFORMATTED.has(name)) preformatted--;
    if (CONTROLS.has(name)) out.write(' ', false);
    if (CELLS.has(name) && nextCell(element)) {
      out.dropBlanks();
      out.write('\t', true);
    }
  };

  // Without recursion: a page nested deeper than the stack allows is walked all the same.
  let node: Node = body;
  let inside = enter(node);
  while (out.length < limit) {
    const first = inside ? node.firstChild : null;
    if (first) {
      node = first;
      inside = enter(node);
      continue;
    }
    if (inside) leave(node as Element);
    while (node !== body && !node.nextSibling) {
      node = node.parentNode!;
      leave(node as Element);
    }
    if (node === body) break;
    node = node.nextSibling!;
    inside = enter(node);
  }
  const text = out.text();
  return text.length > limit ? text.slice(0, limit) : text;
}

const nextCell = (cell: Element): boolean => {
  for (let next = cell.nextElementSibling; next; next = next.nextElementSibling) {
    if (CELLS.has(next.localName)) return true;
  }
  return false;
};
