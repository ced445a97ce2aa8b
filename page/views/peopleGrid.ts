// The People grid drawn row by row: its columns follow the stylesheet's breakpoints (sm, lg).

const SM = 640;
const LG = 1024;

/** Cards side by side at a viewport width: one, two from 640 px, three from 1024 px. */
export function gridColumns(width: number): number {
  if (width >= LG) return 3;
  return width >= SM ? 2 : 1;
}

/** Space between two rows, as between two columns: 16 px, 20 px from 640 px. */
export function gridGap(width: number): number {
  return width >= SM ? 20 : 16;
}

export function rowCount(items: number, columns: number): number {
  return Math.ceil(items / columns);
}

/** The items of one row, left to right. */
export function rowItems<T>(items: readonly T[], columns: number, row: number): T[] {
  return items.slice(row * columns, (row + 1) * columns);
}

/**
 * The rows to draw for the rows in view (`first` to `last`, overscan included), widened to whole
 * blocks of `block` rows: while a scroll stays within a block, nothing is drawn anew.
 */
export function blockRows(first: number, last: number, count: number, block: number): number[] {
  const start = Math.floor(first / block) * block;
  const end = Math.min(count, (Math.floor(last / block) + 1) * block);
  return Array.from({ length: Math.max(0, end - start) }, (_, i) => start + i);
}

/** A list of at most `wholeUpTo` rows is drawn whole: it then scrolls with nothing drawn anew. */
export function rowsToDraw(first: number, last: number, count: number, block: number, wholeUpTo: number): number[] {
  return count <= wholeUpTo ? blockRows(0, count - 1, count, count) : blockRows(first, last, count, block);
}

/**
 * Where the reader is in the grid: the first card of the row at the top of the view, and how far
 * that row's top stands below the view's top (0 or less: the view's top is within the row).
 */
export interface GridAnchor {
  card: number;
  offset: number;
}

/**
 * The anchor of a view whose top is at `viewTop`, from the drawn rows (ascending, in the same
 * coordinates); none while the view's top is above the grid.
 */
export function anchorAt(
  rows: readonly { index: number; start: number; end: number }[],
  viewTop: number,
  columns: number,
): GridAnchor | null {
  const row = rows.find((r) => r.end > viewTop);
  if (!row || (row.index === 0 && row.start > viewTop)) return null;
  return { card: row.index * columns, offset: row.start - viewTop };
}
