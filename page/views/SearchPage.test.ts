import { describe, expect, it } from 'vitest';
import { appendKeyword, chunk, distinctHandles } from './searchHelpers';

describe('adding a suggested keyword', () => {
  it.each([
    ['', 'climate', 'climate'],
    ['   ', 'climate', 'climate'],
    ['  solar  ', 'climate', 'solar climate'],
    ['solar wind', 'climate', 'solar wind climate'],
    ['climate', 'climate', 'climate climate'],
  ])('%j + %j -> %j', (query, keyword, next) => {
    expect(appendKeyword(query, keyword)).toBe(next);
  });
});

describe('author harvest', () => {
  it('takes distinct non-empty handles in order of first appearance', () => {
    const posts = [
      { author: { handle: 'b.test' } },
      { author: { handle: 'a.test' } },
      { author: { handle: 'b.test' } },
      { author: { handle: '' } },
      { author: {} },
      { author: { handle: 'c.test' } },
    ];
    expect(distinctHandles(posts)).toEqual(['b.test', 'a.test', 'c.test']);
  });

  it.each([
    [0, []],
    [25, [25]],
    [26, [25, 1]],
    [51, [25, 25, 1]],
  ])('%d handles go out in lookups of %j', (count, sizes) => {
    const handles = Array.from({ length: count }, (_, i) => `u${i}.test`);
    const chunks = chunk(handles, 25);
    expect(chunks.map((c) => c.length)).toEqual(sizes);
    expect(chunks.flat()).toEqual(handles);
  });
});
