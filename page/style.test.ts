// @vitest-environment node
// The stylesheet as the build makes it: page/style.css through the project's PostCSS
// plugins and Tailwind config. The theme's values are what the screens look like, so
// they are read off the generated rules, not off the config.
import { beforeAll, describe, expect, it } from 'vitest';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import postcss, { type AcceptedPlugin, type Rule } from 'postcss';

const require = createRequire(import.meta.url);
const here = fileURLToPath(new URL('.', import.meta.url));

// Each palette's shades from 50 to 950, '-' where it has none.
const SHADES = ['50', '100', '200', '300', '400', '500', '600', '700', '800', '900', '950'];
const PALETTES: Record<string, string[]> = {
  primary: ['#f0f9ff', '#e0f2fe', '#bae6fd', '#7dd3fc', '#38bdf8', '#0ea5e9', '#0284c7', '#0369a1', '#075985', '#0c3d66', '-'],
  slate: ['#f8fafc', '#f1f5f9', '#e2e8f0', '#cbd5e1', '#94a3b8', '#64748b', '#475569', '#334155', '#1e293b', '#0f172a', '#020617'],
  red: ['#fef2f2', '#fee2e2', '#fecaca', '#fca5a5', '#f87171', '#ef4444', '#dc2626', '#b91c1c', '#991b1b', '#7f1d1d', '#450a0a'],
  green: ['#f0fdf4', '#dcfce7', '#bbf7d0', '-', '-', '-', '#16a34a', '#15803d', '#166534', '#14532d', '-'],
  yellow: ['#fefce8', '#fef9c3', '#fef08a', '-', '-', '-', '-', '#a16207', '#854d0e', '#713f12', '-'],
  blue: ['#eff6ff', '#dbeafe', '#bfdbfe', '-', '#60a5fa', '-', '#2563eb', '#1d4ed8', '#1e40af', '#1e3a8a', '-'],
  purple: ['-', '-', '-', '-', '#c084fc', '-', '#9333ea', '-', '-', '-', '-'],
  orange: ['-', '-', '-', '-', '-', '-', '#ea580c', '-', '-', '-', '-'],
};
const paletteCases = Object.entries(PALETTES).flatMap(([palette, hexes]) =>
  hexes.flatMap((hex, i) => (hex === '-' ? [] : [[`bg-${palette}-${SHADES[i]}`, hex] as const])),
);

const SANS = 'ui-sans-serif, system-ui, sans-serif, "Apple Color Emoji", "Segoe UI Emoji", "Segoe UI Symbol", "Noto Color Emoji"';
const MONO = 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace';
const EASE = 'cubic-bezier(0.4, 0, 0.2, 1)';

// Utility classes: class, property, value (sizes in px or rem; both are compared in px at 16 px a rem).
const UTILITIES: [string, string, string][] = [
  ['text-xs', 'font-size', '12px'],
  ['text-xs', 'line-height', '1.25rem'],
  ['text-sm', 'font-size', '14px'],
  ['text-sm', 'line-height', '1.5rem'],
  ['text-base', 'font-size', '14px'],
  ['text-base', 'line-height', '1.5rem'],
  ['text-lg', 'font-size', '16px'],
  ['text-lg', 'line-height', '1.75rem'],
  ['text-xl', 'font-size', '18px'],
  ['text-xl', 'line-height', '1.75rem'],
  ['text-2xl', 'font-size', '20px'],
  ['text-2xl', 'line-height', '2rem'],
  ['text-3xl', 'font-size', '1.875rem'],
  ['text-3xl', 'line-height', '2.25rem'],
  ['font-medium', 'font-weight', '500'],
  ['font-semibold', 'font-weight', '600'],
  ['font-bold', 'font-weight', '700'],
  ['font-black', 'font-weight', '900'],
  ['leading-tight', 'line-height', '1.25'],
  ['font-sans', 'font-family', SANS],
  ['p-0', 'padding', '0px'],
  ['p-1', 'padding', '4px'],
  ['p-1.5', 'padding', '0.375rem'],
  ['p-2', 'padding', '8px'],
  ['p-3', 'padding', '12px'],
  ['p-4', 'padding', '16px'],
  ['p-5', 'padding', '20px'],
  ['p-6', 'padding', '24px'],
  ['p-8', 'padding', '32px'],
  ['p-12', 'padding', '48px'],
  ['p-16', 'padding', '4rem'],
  ['pr-8', 'padding-right', '32px'],
  ['rounded', 'border-radius', '0.25rem'],
  ['rounded-lg', 'border-radius', '0.5rem'],
  ['rounded-xl', 'border-radius', '0.75rem'],
  ['rounded-full', 'border-radius', '9999px'],
  ['shadow-sm', '--tw-shadow', '0 1px 2px 0 rgb(0 0 0 / 0.05)'],
  ['shadow-lg', '--tw-shadow', '0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)'],
  ['shadow-2xl', '--tw-shadow', '0 25px 50px -12px rgb(0 0 0 / 0.25)'],
  ['max-w-lg', 'max-width', '32rem'],
  ['max-w-2xl', 'max-width', '42rem'],
  ['max-w-7xl', 'max-width', '80rem'],
  ['min-h-touch', 'min-height', '44px'],
  ['transition', 'transition-duration', '150ms'],
  ['transition', 'transition-timing-function', EASE],
  ['duration-200', 'transition-duration', '200ms'],
  ['duration-300', 'transition-duration', '300ms'],
  ['bg-white', 'background-color', '#ffffff'],
  ['bg-slate-950/90', 'background-color', 'rgb(2 6 23 / 0.9)'],
];

// Rules of the stylesheet's own and of the variants: selector, property, value.
const RULES: [string, string, string][] = [
  ['.dark\\:shadow-md:is(.dark *)', '--tw-shadow', '0 4px 6px -1px rgb(0 0 0 / 0.1), 0 2px 4px -2px rgb(0 0 0 / 0.1)'],
  ['@media (min-width: 640px) .sm\\:text-3xl', 'font-size', '1.875rem'],
  ['@media (min-width: 1024px) .lg\\:grid-cols-3', 'grid-template-columns', 'repeat(3, minmax(0, 1fr))'],
  ['*', 'border-color', '#e5e7eb'],
  ['input::placeholder', 'color', '#9ca3af'],
  ['html', 'line-height', '1.5'],
  ['html', 'font-family', SANS],
  ['code', 'font-family', MONO],
  ['code', 'font-size', '14px'],
  ['body', 'color', '#0f172a'],
  ['body', 'background-color', '#ffffff'],
  ['body', 'transition-duration', '150ms'],
  ['.dark body', 'color', '#f8fafc'],
  ['.dark body', 'background-color', '#020617'],
  ['a', 'color', '#0284c7'],
  ['a:where(:hover)', 'color', '#0369a1'],
  [':where(.dark) a', 'color', '#38bdf8'],
  [':where(.dark) a:where(:hover)', 'color', '#7dd3fc'],
  ['.btn-primary', 'background-color', '#0ea5e9'],
  ['.btn-primary:hover', 'background-color', '#0284c7'],
  ['.card', 'border-color', '#e2e8f0'],
  ['.status-error', 'background-color', '#fef2f2'],
  ['.status-error', 'color', '#991b1b'],
  // The engine would otherwise draw a select with the toolkit's own face instead of the field's.
  ['select.input-base', 'appearance', 'none'],
  ['select.input-base', '-webkit-appearance', 'none'],
];

/** `0.875rem` as `14px`, `rgb(2 132 199 / var(--tw-bg-opacity))` and `#fff` as `#0284c7` and `#ffffff`. */
function normal(value: string): string {
  return value
    .replace(/(\d*\.?\d+)rem\b/g, (_, n) => `${Number(n) * 16}px`)
    .replace(
      /rgb\((\d+) (\d+) (\d+) \/ var\(--tw-[a-z-]+opacity\)\)/g,
      (_, ...rgb: string[]) =>
        `#${rgb
          .slice(0, 3)
          .map((c) => Number(c).toString(16).padStart(2, '0'))
          .join('')}`,
    )
    .replace(/#([0-9a-f])([0-9a-f])([0-9a-f])\b/gi, '#$1$1$2$2$3$3')
    .replace(/\s+/g, ' ')
    .toLowerCase();
}

const selectorOf = (name: string) => '.' + name.replace(/[.:/[\]]/g, '\\$&');

// selector (after "@media ... " when inside one) -> property -> the value of its last declaration
let rules: Map<string, Map<string, string>>;

beforeAll(async () => {
  // The project's PostCSS plugins; Tailwind also sees the checked classes, which not every screen uses.
  const { plugins } = require('./postcss.config.cjs') as { plugins: Record<string, { config: string }> };
  const tailwindConfig = require(plugins.tailwindcss.config);
  const seen = [
    ...UTILITIES.map(([name]) => name),
    'dark:shadow-md',
    'sm:text-3xl',
    'lg:grid-cols-3',
    ...paletteCases.map(([name]) => name),
  ];
  const chain: AcceptedPlugin[] = Object.entries(plugins).map(([name, options]) => {
    const plugin = require(require.resolve(name, { paths: [here] }));
    if (name !== 'tailwindcss') return plugin(options);
    return plugin({ config: { ...tailwindConfig, content: [...tailwindConfig.content, { raw: seen.join(' '), extension: 'html' }] } });
  });
  const from = `${here}style.css`;
  const result = await postcss(chain).process(readFileSync(from, 'utf8'), { from });
  rules = new Map();
  result.root.walkRules((rule: Rule) => {
    const media = rule.parent?.type === 'atrule' ? `@media ${(rule.parent as unknown as { params: string }).params} ` : '';
    for (const selector of rule.selectors) {
      const key = media + selector.replace(/\s+/g, ' ');
      const props = rules.get(key) ?? new Map<string, string>();
      rule.walkDecls((decl) => void props.set(decl.prop, decl.value));
      rules.set(key, props);
    }
  });
}, 60_000);

const valueAt = (selector: string, property: string) => {
  const value = rules.get(selector)?.get(property);
  return value === undefined ? `no ${property} on ${selector}` : normal(value);
};

describe('the generated stylesheet', () => {
  it.each(paletteCases)('%s paints %s', (name, hex) => {
    expect(valueAt(selectorOf(name), 'background-color')).toBe(hex);
  });

  it.each(UTILITIES)('%s sets %s to %s', (name, property, value) => {
    expect(valueAt(selectorOf(name), property)).toBe(normal(value));
  });

  it.each(RULES)('%s sets %s to %s', (selector, property, value) => {
    expect(valueAt(selector, property)).toBe(normal(value));
  });
});
