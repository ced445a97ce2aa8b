import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Every step records itself here, console lines included, so the order can be read back.
const trail: string[] = [];
const failAt = { step: '' };
const paused = { batch: null as null | { batchId: string; status: string } };
const stored = { session: null as null | { handle: string } };
const restore = { ended: false };

// While `held.on`, each step ends only when the test releases it, so a step that starts early shows.
const held = { on: false, steps: new Map<string, () => void>() };

function step(name: string, result?: () => unknown) {
  return vi.fn(async () => {
    trail.push(name);
    if (held.on) await new Promise<void>((release) => held.steps.set(name, release));
    if (failAt.step === name) throw new Error(`${name} failed`);
    return result?.();
  });
}

vi.mock('./services/StorageService', () => ({
  storageService: { initialize: step('storage') },
}));
vi.mock('./services/CryptoService', () => ({ cryptoService: { initialize: step('crypto') } }));
vi.mock('./stores/useSettings', () => ({ initializeSettings: step('settings') }));
vi.mock('./stores/useAuth', async () => {
  const { ref } = await import('vue');
  const session = ref<null | { handle: string }>(null);
  return {
    resumeSession: step('session', () => {
      session.value = stored.session;
      return stored.session !== null;
    }),
    // Idempotent as the store's own: only the first word counts.
    endSessionRestore: () => {
      if (restore.ended) return;
      restore.ended = true;
      trail.push('restore ended');
    },
    useAuth: () => ({ session }),
  };
});
vi.mock('./stores/useHistory', () => ({ loadHistory: step('history') }));
vi.mock('./stores/usePeople', () => ({ loadPeople: step('people') }));
vi.mock('./services/BatchOperationService', () => ({
  batchOperationService: {
    getPausedBatch: step('paused', () => paused.batch),
    getActiveBatch: step('active', () => paused.batch),
    pauseBatch: step('pause'),
  },
}));
vi.mock('./router', async () => {
  const { createRouter, createMemoryHistory } = await import('vue-router');
  const empty = { template: '<div></div>' };
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', redirect: '/search' },
      { path: '/search', name: 'search', component: empty },
      { path: '/history', name: 'history', component: empty },
    ],
  });
  return { router, routes: [] };
});

const { initializeApp, setViewportMeta, setupPlatformListeners, whenDocumentParsed } = await import('./startup');
const { router } = await import('./router');

function consoleInto(list: string[]) {
  const write = (...args: unknown[]) => {
    list.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
  };
  vi.spyOn(console, 'log').mockImplementation(write);
  vi.spyOn(console, 'error').mockImplementation(write);
}

beforeEach(() => {
  trail.length = 0;
  failAt.step = '';
  paused.batch = null;
  stored.session = null;
  restore.ended = false;
  held.on = false;
  held.steps.clear();
  consoleInto(trail);
});
afterEach(() => {
  vi.restoreAllMocks();
  delete (globalThis as { Capacitor?: unknown }).Capacitor;
});

describe('initializeApp', () => {
  it('runs the steps strictly in order on a first start', async () => {
    await initializeApp();
    expect(trail).toEqual([
      'Initializing app...',
      'storage',
      'crypto',
      'settings',
      'session',
      'restore ended',
      'history',
      'people',
      'paused',
      'App initialized successfully',
    ]);
  });

  it('names the restored account and a paused batch', async () => {
    stored.session = { handle: 'alice.test' };
    paused.batch = { batchId: 'batch_1', status: 'paused' };
    await initializeApp();
    expect(trail).toEqual([
      'Initializing app...',
      'storage',
      'crypto',
      'settings',
      'session',
      'restore ended',
      'Session restored: alice.test',
      'history',
      'people',
      'paused',
      'Found paused batch operation: batch_1',
      'App initialized successfully',
    ]);
    // The handle and the batch id go to the console as values of their own.
    expect(console.log).toHaveBeenCalledWith('Session restored:', 'alice.test');
    expect(console.log).toHaveBeenCalledWith('Found paused batch operation:', 'batch_1');
  });

  it('starts each step only once the one before has ended', async () => {
    const order = ['storage', 'crypto', 'settings', 'session', 'history', 'people', 'paused'];
    const lines = [...order, 'App initialized successfully'];
    const started = () => trail.filter((line) => lines.includes(line));
    // Turns of the event loop enough for a step that was not awaited to let the next one start.
    const settle = async () => {
      for (let i = 0; i < 20; i++) await new Promise<void>((turn) => setImmediate(turn));
    };
    held.on = true;
    stored.session = { handle: 'alice.test' };
    const done = initializeApp();
    for (const [i, name] of order.entries()) {
      await settle();
      expect(started(), `while ${name} runs`).toEqual(lines.slice(0, i + 1));
      // Ended only once the restore's step has: a re-run then searches with the restored sign-in.
      expect(restore.ended, `restore ended while ${name} runs`).toBe(i > order.indexOf('session'));
      held.steps.get(name)!();
    }
    await done;
    expect(started()).toEqual(lines);
  });

  // A step that fails before the restore still ends it, so that a re-run waiting for it goes on.
  it.each([
    ['storage', ['Initializing app...', 'storage', 'Failed to initialize app: storage failed', 'restore ended']],
    ['crypto', ['Initializing app...', 'storage', 'crypto', 'Failed to initialize app: crypto failed', 'restore ended']],
    [
      'history',
      [
        'Initializing app...',
        'storage',
        'crypto',
        'settings',
        'session',
        'restore ended',
        'Session restored: alice.test',
        'history',
        'Failed to initialize app: history failed',
      ],
    ],
  ])('a failing %s step ends the sequence', async (name, expected) => {
    stored.session = { handle: 'alice.test' };
    failAt.step = name;
    await expect(initializeApp()).resolves.toBeUndefined();
    expect(trail).toEqual(expected);
    expect(console.error).toHaveBeenCalledWith('Failed to initialize app:', new Error(`${name} failed`));
  });
});

describe('setViewportMeta', () => {
  const CONTENT = 'width=device-width, initial-scale=1.0, viewport-fit=cover, user-scalable=yes';

  it.each([
    ['creates the element when there is none', ''],
    ['changes only the content of the one there is', '<meta name="viewport" content="width=device-width, initial-scale=1.0">'],
  ])('%s', (_name, head) => {
    document.head.innerHTML = head;
    setViewportMeta();
    const metas = document.head.querySelectorAll('meta[name="viewport"]');
    expect(metas).toHaveLength(1);
    expect(metas[0].getAttribute('content')).toBe(CONTENT);
  });
});

describe('whenDocumentParsed', () => {
  afterEach(() => {
    delete (document as { readyState?: string }).readyState;
  });

  it.each([
    ['interactive', ['ran']],
    ['complete', ['ran']],
    ['loading', []],
  ])('with ready state %s', (state, atOnce) => {
    Object.defineProperty(document, 'readyState', { value: state, configurable: true });
    const ran: string[] = [];
    whenDocumentParsed(() => ran.push('ran'));
    expect(ran).toEqual(atOnce);
    document.dispatchEvent(new Event('DOMContentLoaded'));
    document.dispatchEvent(new Event('DOMContentLoaded'));
    expect(ran).toEqual(['ran']);
  });
});

describe('setupPlatformListeners', () => {
  type Listener = (event?: unknown) => unknown;

  function fakeHost() {
    const listeners: Record<string, Listener> = {};
    const app = {
      addListener: vi.fn((name: string, cb: Listener) => {
        listeners[name] = cb;
      }),
      exitApp: vi.fn(),
    };
    const network = {
      addListener: vi.fn((name: string, cb: Listener) => {
        listeners[`network:${name}`] = cb;
      }),
    };
    (globalThis as { Capacitor?: unknown }).Capacitor = { Plugins: { App: app, Network: network } };
    return { app, listeners };
  }

  it('attaches nothing and writes nothing on the desktop', () => {
    (globalThis as { Capacitor?: unknown }).Capacitor = { Plugins: {} };
    setupPlatformListeners();
    delete (globalThis as { Capacitor?: unknown }).Capacitor;
    setupPlatformListeners();
    expect(trail).toEqual([]);
  });

  it('attaches the four host listeners and reports each', () => {
    fakeHost();
    setupPlatformListeners();
    expect(trail).toEqual([
      'Android back button handler configured',
      'App pause listener configured',
      'App resume listener configured',
      'Network status listener configured',
    ]);
  });

  it('goes back one entry on the back button, and exits from the search screen', async () => {
    const { app, listeners } = fakeHost();
    setupPlatformListeners();
    await router.push('/search');
    await router.push('/history');
    listeners.backButton();
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/search'));
    expect(app.exitApp).not.toHaveBeenCalled();
    listeners.backButton();
    expect(app.exitApp).toHaveBeenCalledTimes(1);
  });

  it('pauses an active batch when the host goes to the background, and names a paused one on resume', async () => {
    const { listeners } = fakeHost();
    setupPlatformListeners();
    trail.length = 0;
    const { batchOperationService } = await import('./services/BatchOperationService');
    paused.batch = { batchId: 'b7', status: 'active' };
    await listeners.pause();
    expect(batchOperationService.pauseBatch).toHaveBeenCalledWith('b7', 'backgroundApp');
    // The look-up also answers batches it counts as running whose state says otherwise.
    for (const status of ['completed', 'paused']) {
      paused.batch = { batchId: 'b8', status };
      await listeners.pause();
    }
    expect(batchOperationService.pauseBatch).toHaveBeenCalledTimes(1);
    paused.batch = { batchId: 'b7', status: 'paused' };
    await listeners.resume();
    await listeners['network:networkStatusChange']({ connected: false });
    expect(trail).toEqual([
      'App paused - saving batch operation state',
      'active',
      'pause',
      'App paused - saving batch operation state',
      'active',
      'App paused - saving batch operation state',
      'active',
      'App resumed - checking for interrupted batch operations',
      'paused',
      'Found paused batch operation: b7',
      'Network status: offline',
    ]);
  });

  it('keeps what was attached when attaching fails part way', () => {
    const { app } = fakeHost();
    app.addListener.mockImplementation((name: string) => {
      if (name === 'pause') throw new Error('no pause');
    });
    setupPlatformListeners();
    expect(trail).toEqual(['Android back button handler configured', 'Capacitor plugins not available (running in browser)']);
  });
});
