import { describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import ErrorBanner from './ErrorBanner.vue';

describe('the error banner', () => {
  it.each([null, undefined, ''])('shows nothing for the message %j', (message) => {
    const banner = mount(ErrorBanner, { props: { message, onDismiss: () => {} } });
    expect(banner.find('[role="alert"]').exists()).toBe(false);
    expect(banner.text()).toBe('');
  });

  it('announces the message, a blank and a dismiss button that calls its listener', async () => {
    const dismiss = vi.fn();
    const banner = mount(ErrorBanner, { props: { message: 'Storage initialization failed', onDismiss: dismiss } });
    const alert = banner.get('[role="alert"]');
    expect(alert.classes()).toContain('status-error');
    expect(alert.element.textContent).toBe('Storage initialization failed ✕');
    const button = alert.get('button');
    expect([button.attributes('type'), button.attributes('aria-label'), button.text()]).toEqual(['button', 'Dismiss', '✕']);
    expect(dismiss).not.toHaveBeenCalled();
    await button.trigger('click');
    expect(dismiss).toHaveBeenCalledOnce();
  });

  it('offers no dismiss button without a listener', () => {
    const banner = mount(ErrorBanner, { props: { message: 'Reply generation failed: boom' } });
    expect(banner.get('[role="alert"]').element.textContent).toBe('Reply generation failed: boom');
    expect(banner.find('button').exists()).toBe(false);
  });
});
