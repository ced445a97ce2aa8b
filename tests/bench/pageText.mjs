// Figures of the web page loader's text step in the shell (not a test), run by `make bench` after
// storage.mjs:
//
//   page text    the loader's own module (page/loadPageText.ts, bundled here and imported into
//                the automation binary's page), on generated pages of about 1 MB and 50,000
//                text nodes: DOMParser's parse alone, the loader's step (parse and the body's
//                text up to its cut), and the walk of the whole body without the cut. The
//                documentation page twice as long shows how the whole walk grows with the page.
// Each figure is the median of BENCH_TEXT_RUNS runs in the page (default 15), parse and text
// taken in turn.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, launchApp } from '../e2e/harness.mjs';
import { bundleForBench, printTable } from './benchKit.mjs';

const RUNS = Number(process.env.BENCH_TEXT_RUNS || 15);
const MB = 1024 * 1024;

async function bundleLoader() {
  const out = await bundleForBench('bench-page-text', [
    `import { bodyText, pageText } from '${ROOT}/page/loadPageText.ts';`,
    `(window as any).pageTextBench = { bodyText, pageText };`,
  ]);
  return readFileSync(join(out, 'bench.js'), 'utf8');
}

// ---------------------------------------------------------------- generated pages

function words(seed) {
  const pool = 'the grid storage battery solar inverter charge peak load cell module power home roof panel rate'.split(' ');
  let state = seed;
  return (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      out.push(pool[(state >>> 16) % pool.length]);
    }
    return out.join(' ');
  };
}

// Paragraphs of inline markup, six text nodes each with the line break between them.
function paragraphsPage(bytes) {
  const w = words(7);
  const parts = ['<!doctype html><html><head><title>Paragraphs</title></head><body>\n'];
  let size = parts[0].length;
  for (let i = 0; size < bytes; i++) {
    const p = `<p>${w(5)} <a href="/p/${i}">${w(2)}</a> ${w(3)} <code>${w(1)}</code> ${w(3)}.</p>\n`;
    parts.push(p);
    size += p.length;
  }
  parts.push('</body></html>');
  return parts.join('');
}

// A long documentation page: navigation of nested lists, sections with paragraphs, nested
// lists, tables, highlighted code blocks, copy buttons with icons, scripts and styles.
function documentationPage(bytes) {
  const w = words(11);
  const out = [];
  let size = 0;
  const add = (s) => {
    out.push(s);
    size += s.length;
  };
  add('<!doctype html><html><head><title>Reference</title>');
  add(`<style>${'.doc .k{color:#a626a4}.doc .s{color:#50a14f} '.repeat(50)}</style>`);
  add(`<script>${'window.dataLayer=window.dataLayer||[];dataLayer.push({event:"view"}); '.repeat(30)}</script></head>\n<body>\n`);
  add('<header>\n  <nav>\n    <ul>\n');
  for (let i = 0; i < 40; i++) {
    add(`      <li><a href="/docs/${i}">${w(2)}</a>\n        <ul>\n`);
    for (let j = 0; j < 4; j++) add(`          <li><a href="/docs/${i}/${j}">${w(3)}</a></li>\n`);
    add('        </ul>\n      </li>\n');
  }
  add('    </ul>\n  </nav>\n  <button class="search">Search</button>\n</header>\n<main>\n');
  for (let s = 0; size < bytes; s++) {
    add(`<section id="s${s}">\n  <h2>${w(3)} <a class="anchor" href="#s${s}" aria-hidden="true">#</a></h2>\n`);
    for (let p = 0; p < 3; p++)
      add(`  <p>${w(8)} <code>${w(1)}()</code> ${w(6)} <a href="/docs/${s}">${w(2)}</a>, <em>${w(2)}</em> ${w(5)}.</p>\n`);
    add('  <ul>\n');
    for (let i = 0; i < 3; i++)
      add(`    <li>${w(4)} <code>${w(1)}</code>\n      <ul><li>${w(5)}</li><li>${w(3)} <a href="#">${w(1)}</a></li></ul>\n    </li>\n`);
    add('  </ul>\n  <table>\n    <thead><tr><th>Name</th><th>Type</th><th>Default</th><th>Description</th></tr></thead>\n    <tbody>\n');
    for (let r = 0; r < 4; r++) add(`      <tr><td><code>${w(1)}</code></td><td>number</td><td>${r}</td><td>${w(7)}</td></tr>\n`);
    add('    </tbody>\n  </table>\n  <div class="code">\n');
    add('    <button class="copy"><svg viewBox="0 0 16 16"><title>Copy</title><path d="M0 0h8v8H0z"/></svg></button>\n');
    add('    <pre><code class="language-js">');
    for (let l = 0; l < 6; l++)
      add(
        `${'  '.repeat(l % 3)}<span class="k">const</span> ${w(1)} = <span class="f">${w(1)}</span>(<span class="s">"${w(1)}"</span>, <span class="n">${l}</span>);\n`,
      );
    add('</code></pre>\n  </div>\n  <div class="toast" hidden>Copied!</div>\n</section>\n');
  }
  add('</main>\n<footer><p>' + w(6) + '</p></footer>\n<script>document.body.classList.add("ready")</script>\n</body></html>');
  return out.join('');
}

// ---------------------------------------------------------------- in the page

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function measure(app, html, runs) {
  return app.runAsync(
    async (page, count) => {
      const { bodyText, pageText } = window.pageTextBench;
      const parse = [];
      const text = [];
      const walk = [];
      let length = 0;
      for (let i = 0; i < count; i++) {
        let t0 = performance.now();
        const doc = new DOMParser().parseFromString(page, 'text/html');
        parse.push(performance.now() - t0);
        t0 = performance.now();
        length = bodyText(doc.body).length;
        walk.push(performance.now() - t0);
        t0 = performance.now();
        pageText(page);
        text.push(performance.now() - t0);
      }
      const doc = new DOMParser().parseFromString(page, 'text/html');
      const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
      let textNodes = 0;
      while (walker.nextNode()) textNodes++;
      return { parse, text, walk, length, textNodes, cut: pageText(page).length };
    },
    html,
    runs,
  );
}

const code = await bundleLoader();
const pages = [
  ['generated paragraphs', paragraphsPage(MB)],
  ['generated documentation', documentationPage(MB)],
  ['generated documentation, twice as long', documentationPage(2 * MB)],
];

const app = await launchApp({ timeouts: { script: 600000, pageLoad: 30000 } });
const rows = [];
try {
  await app.runAsync(async (source) => {
    await import(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  }, code);
  for (const [label, html] of pages) {
    console.error(`page text: ${label}`);
    const f = await measure(app, html, RUNS);
    const parse = median(f.parse);
    const text = median(f.text);
    const walk = median(f.walk);
    rows.push([
      label,
      `${(html.length / MB).toFixed(2)} MB`,
      f.textNodes.toLocaleString('en'),
      `${parse.toFixed(1)} ms`,
      `${text.toFixed(1)} ms (${f.cut} units)`,
      `${(text / parse).toFixed(2)}x`,
      `${walk.toFixed(1)} ms (${f.length.toLocaleString('en')} units)`,
      `${((parse + walk) / parse).toFixed(2)}x`,
    ]);
  }
} finally {
  await app.quit();
}

console.log(`\nweb page text in the shell (WebKitGTK), medians of ${RUNS} runs; goal: the loader's step at most 1.5x the parse`);
const table = [
  [
    'page',
    'HTML',
    'text nodes',
    'parse',
    "loader's step: parse, text to the cut",
    'step / parse',
    'whole body, no cut: walk',
    '(parse + walk) / parse',
  ],
  ...rows,
];
printTable(table);
