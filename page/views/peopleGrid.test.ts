import { describe, expect, it } from 'vitest';
import { anchorAt, blockRows, gridColumns, gridGap, rowCount, rowItems, rowsToDraw } from './peopleGrid';

describe('the People grid by viewport width', () => {
  it.each([
    // width, columns, gap
    [320, 1, 16],
    [639, 1, 16],
    [640, 2, 20],
    [1023, 2, 20],
    [1024, 3, 20],
    [1920, 3, 20],
  ])('at %i px: %i columns, %i px apart', (width, columns, gap) => {
    expect([gridColumns(width), gridGap(width)]).toEqual([columns, gap]);
  });
});

describe('rows of the list', () => {
  const list = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];

  it.each([
    // columns, rows, every row in order
    [1, 7, [['a'], ['b'], ['c'], ['d'], ['e'], ['f'], ['g']]],
    [2, 4, [['a', 'b'], ['c', 'd'], ['e', 'f'], ['g']]],
    [3, 3, [['a', 'b', 'c'], ['d', 'e', 'f'], ['g']]],
  ])('in %i columns: %i rows, the last one short', (columns, rows, cut) => {
    expect(rowCount(list.length, columns)).toBe(rows);
    expect(Array.from({ length: rows }, (_, r) => rowItems(list, columns, r))).toEqual(cut);
  });

  it('an empty list has no row', () => {
    expect(rowCount(0, 3)).toBe(0);
  });
});

describe('the rows drawn', () => {
  it.each([
    // first and last row in view, rows in all, block -> rows drawn
    [0, 2, 100, 4, [0, 1, 2, 3]],
    [3, 4, 100, 4, [0, 1, 2, 3, 4, 5, 6, 7]],
    [5, 6, 100, 4, [4, 5, 6, 7]],
    [96, 99, 100, 4, [96, 97, 98, 99]],
    [8, 9, 10, 4, [8, 9]],
    [0, 0, 1, 4, [0]],
  ])('rows %i to %i of %i in blocks of %i: %j', (first, last, count, block, rows) => {
    expect(blockRows(first, last, count, block)).toEqual(rows);
  });

  it.each([
    // first and last row in view, rows in all -> rows drawn, at most 5 rows drawn whole
    [0, 1, 5, [0, 1, 2, 3, 4]],
    [3, 4, 5, [0, 1, 2, 3, 4]],
    [0, 1, 6, [0, 1, 2, 3]],
    [4, 5, 6, [4, 5]],
    [0, 0, 0, []],
  ])('a short list is drawn whole: rows %i to %i of %i: %j', (first, last, count, rows) => {
    expect(rowsToDraw(first, last, count, 4, 5)).toEqual(rows);
  });
});

describe('the place of the reader', () => {
  // Rows 100 px high and 20 px apart, the grid 300 px down the page.
  const rows = [4, 5, 6, 7].map((index) => ({ index, start: 300 + index * 120, end: 400 + index * 120 }));
  const top = [0, 1, 2].map((index) => ({ index, start: 300 + index * 120, end: 400 + index * 120 }));

  it.each([
    // rows drawn, the view's top, columns -> first card of the row at the top, its top against the view's
    [rows, 800, 3, { card: 12, offset: -20 }],
    [rows, 780, 2, { card: 8, offset: 0 }],
    [rows, 890, 3, { card: 15, offset: 10 }],
    [top, 350, 3, { card: 0, offset: -50 }],
    [top, 200, 3, null],
    [[], 200, 3, null],
  ])('%#: view top %i in %i columns: %j', (drawn, viewTop, columns, anchor) => {
    expect(anchorAt(drawn, viewTop, columns)).toEqual(anchor);
  });
});
