import { describe, expect, it } from 'vitest';
import { progressDisplay, progressFrom } from './peopleProgress';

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
