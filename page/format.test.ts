import { describe, expect, it } from 'vitest';
import { formatCount, formatRelativeTime, formatTimeRemaining, progressDisplay, progressFrom, progressPercent } from './format';

describe('formatCount', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1_000, '1.0K'],
    [1_150, '1.1K'],
    [1_250, '1.3K'],
    [999_950, '1000.0K'],
    [1_000_000, '1.0M'],
  ])('%d -> %s', (n, shown) => {
    expect(formatCount(n)).toBe(shown);
  });
});

describe('formatRelativeTime', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const minute = 60_000;
  const hour = 60 * minute;
  const day = 24 * hour;

  it.each([
    ['59 seconds', ago(59_000), 'now'],
    ['in the future', ago(-5 * minute), 'now'],
    ['1 minute', ago(minute), '1m ago'],
    ['59 minutes', ago(59 * minute), '59m ago'],
    ['60 minutes', ago(60 * minute), '1h ago'],
    ['23h59m', ago(23 * hour + 59 * minute), '23h ago'],
    ['24 hours', ago(day), '1d ago'],
    ['6 days', ago(6 * day), '6d ago'],
  ])('%s ago', (_label, iso, shown) => {
    expect(formatRelativeTime(iso, now)).toBe(shown);
  });

  it('shows the local date from seven days on', () => {
    const iso = ago(7 * 24 * 3_600_000);
    expect(formatRelativeTime(iso, now)).toBe(new Date(iso).toLocaleDateString());
  });
});

describe('scoring progress', () => {
  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [0, 0, 0],
    [1, 8, 13], // 12.5 rounds upward
  ])('%d of %d is %d%%', (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent);
  });

  it.each([
    // total, scored, elapsed ms
    [25, 0, 40_000, 'Calculating...'],
    [2, 1, 45_000, '~45s remaining'],
    [2, 1, 59_000, '~59s remaining'],
    [2, 1, 58_001, '~59s remaining'], // seconds round up
    [2, 1, 60_000, '~1m remaining'],
    [2, 1, 61_000, '~2m remaining'],
    [25, 5, 40_000, '~3m remaining'], // 160 s
  ])('%d posts, %d scored, %d ms -> %s', (total, scored, elapsed, shown) => {
    expect(formatTimeRemaining(total, scored, elapsed)).toBe(shown);
  });
});

describe('people scoring progress', () => {
  it.each([
    // scoredSoFar, scoreTotal, figures, percent
    [0, 3, '0 / 3', 0],
    [1, 3, '1 / 3', 33],
    [2, 3, '2 / 3', 67],
    [3, 3, '3 / 3', 100],
    [1, 8, '1 / 8', 13], // 12.5 rounds upward
    [4, 3, '4 / 3', 133], // people merged by a search mid-run join it
  ])('%i of %i shows %s at %i %%', (done, total, text, percent) => {
    const record = progressFrom(done, total);
    expect(record).toEqual({ processed: done, total, percent });
    expect(progressDisplay(record, total)).toEqual({ text, percent });
  });

  it('keeps no record while the store is between runs, and starts a run at 0 of its total', () => {
    expect(progressFrom(0, 0)).toBeNull();
    expect(progressFrom(2, 0)).toBeNull();
    expect(progressDisplay(null, 7)).toEqual({ text: '0 / 7', percent: 0 });
  });
});
