import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import { RocketIcon, ZapIcon } from 'lucide-vue-next';
import HelpPanel, { type HelpSection } from './HelpPanel.vue';
import { helpShown } from './helpTestKit';

const sections: HelpSection[] = [
  { icon: RocketIcon, heading: 'First', items: ['A plain line', ['Press', { strong: 'Go' }, 'to start']] },
  { icon: ZapIcon, heading: 'Second', items: [[{ strong: 'Bold first' }, '- then plain']] },
];

describe('the help panel', () => {
  const open = () => mount(HelpPanel, { props: { sections, iconSize: 20, testid: 'some-help' } });

  it('heads the panel "Help & Tips" and lays out each section: icon, heading, items one blank apart', () => {
    const panel = open();
    expect(panel.attributes('data-testid')).toBe('some-help');
    expect(panel.get('h2').text()).toBe('Help & Tips');
    expect(helpShown(panel.element)).toEqual([
      { icon: 'rocket 20', heading: 'First', items: ['A plain line', 'Press **Go** to start'] },
      { icon: 'zap 20', heading: 'Second', items: ['**Bold first** - then plain'] },
    ]);
    // A rule between the sections, none above the first.
    expect(panel.findAll('section').map((s) => s.classes().includes('border-t'))).toEqual([false, true]);
  });

  it('closes by its "Close help" button', async () => {
    const panel = open();
    const close = panel.get('[data-testid="some-help-close"]');
    expect([close.attributes('type'), close.attributes('aria-label'), close.text()]).toEqual(['button', 'Close help', '✕']);
    await close.trigger('click');
    expect(panel.emitted('close')).toHaveLength(1);
  });
});
