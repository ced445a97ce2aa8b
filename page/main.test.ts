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
  const install = router.install.bind(router);
  router.install = (app) => {
    order.push('router');
    install(app);
  };
  return { router };
});
vi.mock('./App.vue', async () => {
  const { defineComponent, h, onMounted } = await import('vue');
  return {
    default: defineComponent({
      setup() {
        onMounted(() => {
          order.push('mounted');
          // A failure while mounting must already reach the handler.
          throw new Error('broken mount');
        });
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
    expect(order.slice(-5)).toEqual(['router', 'viewport', 'mounted', 'listeners', 'initialize']);

    document.getElementById('boom')!.click();
    expect(errors.mock.calls.map(([label, error]) => [label, (error as Error).message])).toEqual([
      ['Vue Error:', 'broken mount'],
      ['Vue Error:', 'broken handler'],
    ]);
    for (const call of errors.mock.calls) expect(call).toHaveLength(3);
    // The application goes on: a second failure is reported as well.
    document.getElementById('boom')!.click();
    expect(errors).toHaveBeenCalledTimes(3);
  });
});
