import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import ScoringPanel from './ScoringPanel.vue';
import type { ScoringProgress } from '../types';

const record = (processed: number, total: number, percent: number): ScoringProgress => ({ processed, total, percent });

describe('the scoring panel', () => {
  it.each([
    // progress record, posts listed -> figures, fill width
    [null, 3, '0 / 3', '0%'],
    [record(0, 3, 0), 3, '0 / 3', '0%'],
    [record(1, 3, 33), 3, '1 / 3', '33%'],
    [record(2, 3, 67), 3, '2 / 3', '67%'],
    [record(3, 3, 100), 3, '3 / 3', '100%'],
    // The figures are the record's, counted on the list as it was at the last score.
    [record(1, 4, 25), 6, '1 / 4', '25%'],
  ])('record %o over %i posts shows %j with a fill %s wide', (progress, postCount, figures, width) => {
    const panel = mount(ScoringPanel, { props: { progress, postCount, estimate: '~45s remaining' } });
    expect(panel.get('[data-testid="scoring-panel"] span').text()).toBe('Scoring Posts for Relevance');
    expect(panel.get('[data-testid="scoring-figures"]').text()).toBe(figures);
    expect((panel.get('[data-testid="scoring-fill"]').element as HTMLElement).style.width).toBe(width);
    expect(panel.get('[data-testid="scoring-estimate"]').text()).toBe('~45s remaining');
  });

  it('follows a new record at once, the fill as wide as the share the figures show', async () => {
    const panel = mount(ScoringPanel, { props: { progress: null, postCount: 8, estimate: 'Calculating...' } });
    await panel.setProps({ progress: record(3, 8, 38), estimate: '~10s remaining' });
    const [done, total] = panel.get('[data-testid="scoring-figures"]').text().split(' / ').map(Number);
    const fill = (panel.get('[data-testid="scoring-fill"]').element as HTMLElement).style.width;
    expect(fill).toBe(`${Math.round((done / total) * 100)}%`);
    expect(panel.get('[data-testid="scoring-estimate"]').text()).toBe('~10s remaining');
  });
});
