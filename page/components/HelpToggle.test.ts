import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import HelpToggle from './HelpToggle.vue';

describe('the help toggle', () => {
  it('is a plain button titled "Help" around the 24 px help icon, and hands its clicks to the screen', async () => {
    const toggle = mount(HelpToggle);
    expect([toggle.element.tagName, toggle.attributes('type'), toggle.attributes('title')]).toEqual(['BUTTON', 'button', 'Help']);
    const icon = toggle.get('svg');
    expect(icon.classes()).toContain('lucide-help-circle-icon');
    expect([icon.attributes('width'), icon.attributes('height')]).toEqual(['24', '24']);
    await toggle.trigger('click');
    await toggle.trigger('click');
    expect(toggle.emitted('click')).toHaveLength(2);
  });
});
