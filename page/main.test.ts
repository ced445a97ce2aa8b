import { describe, expect, it, vi } from 'vitest';

const order: string[] = [];

vi.mock('./DebugService', () => {
  order.push('debug log');
  return {};
});
for (const name of ['ApiService', 'CryptoService', 'StorageService', 'BlueskyService', 'OllamaService', 'BatchOperationService']) {
  vi.doMock(`./services/${name}`, () => {
    order.push(name);
    return {};
  });
}
vi.mock('./style.css', () => ({}));
vi.mock('./startup', () => ({
  setViewportMeta: () => order.push('viewport'),
  setupPlatformListeners: () => order.push('listeners'),
  initializeApp: async () => void order.push('initialize'),
  whenDocumentParsed: (run: () => void) => run(),
}));
vi.mock('./router', async () => {
  const { createRouter, createMemoryHistory } = await import('vue-router');
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }] });
  return { router };
});
vi.mock('./App.vue', async () => {
  const { defineComponent, h, onMounted } = await import('vue');
  return {
    default: defineComponent({
      setup() {
        onMounted(() => order.push('mounted'));
        return () =>
          h('button', {
            id: 'boom',
            onClick: () => {
              throw new Error('broken handler');
            },
          });
      },
    }),
  };
});

describe('start-up module', () => {
  it('mounts at once, then starts the host listeners and the initialisation; component errors reach the handler', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await import('./main');

    expect(order.slice(0, 1)).toEqual(['debug log']);
    expect(order.slice(-4)).toEqual(['viewport', 'mounted', 'listeners', 'initialize']);

    document.getElementById('boom')!.click();
    expect(errors).toHaveBeenCalledTimes(1);
    const [label, error] = errors.mock.calls[0];
    expect(label).toBe('Vue Error:');
    expect((error as Error).message).toBe('broken handler');
    expect(errors.mock.calls[0]).toHaveLength(3);
    // The application goes on: a second failure is reported as well.
    document.getElementById('boom')!.click();
    expect(errors).toHaveBeenCalledTimes(2);
  });
});
