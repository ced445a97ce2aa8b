import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { freshStorage, newerDatabase } from '../stores/storeTestKit';
import { useDrivenClock } from '../clockTestKit';
import { helpShown } from '../components/helpTestKit';
import { until } from '../components/screenTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';
import type { HistoryGroup, Person } from '../types';

const group: HistoryGroup = {
  id: 'solar',
  keywords: 'solar',
  postSummary: '',
  runs: [],
  firstRan: '2026-12-15T09:00:00.000Z',
  lastUpdated: '2026-12-15T09:00:00.000Z',
};
const person: Person = {
  did: 'did:plc:a',
  handle: 'a.test',
  displayName: 'A',
  description: '',
  followersCount: 0,
  followsCount: 0,
  postsCount: 0,
  firstSeenAt: '2026-12-15T09:00:00.000Z',
  lastUpdatedAt: '2026-12-15T09:00:00.000Z',
};

const SESSION = { accessJwt: 'a', refreshJwt: 'r', handle: 'me.test', did: 'did:plc:me' };

// The screen tests its model server on every visit: a loopback fake, never a real one.
let model: Awaited<ReturnType<typeof startModelServer>>;
beforeAll(async () => {
  model = await startModelServer({ port: 0 });
});
afterAll(() => model.close());

// Fresh modules per case: the page and the stores it clears share one instance. A restore that has
// not ended is that of a start with a session stored.
async function openScreen({ signedIn = true, restoreEnded = true } = {}) {
  vi.resetModules();
  if (!restoreEnded) localStorage.setItem('CapacitorStorage.bluesky_session', 'sealed');
  const [{ default: SettingsPage }, auth, history, people, settings] = await Promise.all([
    import('./SettingsPage.vue'),
    import('../stores/useAuth'),
    import('../stores/useHistory'),
    import('../stores/usePeople'),
    import('../stores/useSettings'),
  ]);
  const fake = { ollamaHost: '127.0.0.1', ollamaPort: model.port };
  localStorage.setItem('CapacitorStorage.user_settings', JSON.stringify(fake));
  settings.useSettings().ollamaHost.value = fake.ollamaHost;
  settings.useSettings().ollamaPort.value = fake.ollamaPort;
  if (signedIn) auth.useAuth().session.value = SESSION;
  if (restoreEnded) auth.endSessionRestore();
  history.useHistory().historyGroups.value = [{ ...group }];
  people.usePeople().people.value = [{ ...person }];
  const uncaught: unknown[] = [];
  const wrapper = mount(SettingsPage, {
    global: { config: { errorHandler: (error: unknown) => void uncaught.push(error) } },
  });
  await flushPromises();
  return { wrapper, auth, history, people, settings, uncaught };
}

// The chains wait on IndexedDB, which answers on later turns of the event loop; no time passes.
async function drain(): Promise<void> {
  for (let i = 0; i < 80; i++) await flushPromises();
}

function answerInTurn(answers: boolean[]) {
  const asked: string[] = [];
  // The test window has no dialogs of its own; the page asks window.confirm.
  vi.stubGlobal('confirm', (message?: string) => {
    asked.push(String(message));
    return answers[asked.length - 1] ?? false;
  });
  return asked;
}

const Q = {
  nuke: 'Are you sure you want to clear EVERYTHING? This cannot be undone.',
  history: 'Clear all search history? This cannot be undone.',
  people: 'Clear all people? This cannot be undone.',
  storeHistory: 'Are you sure you want to permanently delete all search history? This cannot be undone.',
  storePeople: 'Are you sure you want to permanently delete all people? This cannot be undone.',
};

let clock: { restore: () => void };
beforeEach(() => {
  clock = useDrivenClock();
  freshStorage();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  clock.restore();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('clearing from the danger zone', () => {
  it.each([
    // button, answers, questions asked, signed in after, history left, people left
    ['💥 NUKE EVERYTHING', [false], [Q.nuke], true, 1, 1],
    ['💥 NUKE EVERYTHING', [true, false, false], [Q.nuke, Q.storeHistory, Q.storePeople], false, 1, 1],
    ['💥 NUKE EVERYTHING', [true, true, false], [Q.nuke, Q.storeHistory, Q.storePeople], false, 0, 1],
    ['💥 NUKE EVERYTHING', [true, false, true], [Q.nuke, Q.storeHistory, Q.storePeople], false, 1, 0],
    ['🗑️ Clear All Search History', [false], [Q.history], true, 1, 1],
    ['🗑️ Clear All Search History', [true, false], [Q.history, Q.storeHistory], true, 1, 1],
    ['🗑️ Clear All Search History', [true, true], [Q.history, Q.storeHistory], true, 0, 1],
    ['🗑️ Clear All People', [true, true], [Q.people, Q.storePeople], true, 1, 0],
  ])('%s answered %j', async (label, answers, questions, signedIn, historyLeft, peopleLeft) => {
    const { wrapper, auth, history, people, uncaught } = await openScreen();
    const asked = answerInTurn(answers);
    await wrapper
      .findAll('button')
      .find((b) => b.text() === label)!
      .trigger('click');
    await drain();
    expect(asked).toEqual(questions);
    expect(auth.useAuth().isAuthenticated.value).toBe(signedIn);
    expect(history.useHistory().historyGroups.value).toHaveLength(historyLeft);
    expect(people.usePeople().people.value).toHaveLength(peopleLeft);
    expect(uncaught).toEqual([]);
    wrapper.unmount();
  });

  it('stops the chain when the history cannot be cleared, and lets the failure through', async () => {
    await newerDatabase();
    const { wrapper, people, uncaught } = await openScreen();
    const asked = answerInTurn([true, true, true]);
    await wrapper
      .findAll('button')
      .find((b) => b.text() === '💥 NUKE EVERYTHING')!
      .trigger('click');
    await drain();
    expect(asked).toEqual([Q.nuke, Q.storeHistory]);
    expect(people.usePeople().people.value).toHaveLength(1);
    expect(wrapper.find('[data-testid="history-error"]').text()).toContain('Storage initialization failed');
    expect(uncaught).toHaveLength(1);
    wrapper.unmount();
  });
});

describe('the port field', () => {
  it.each([
    ['38104', 38104],
    ['', ''],
  ])('%j gives the store %j', async (typed, stored) => {
    const { wrapper } = await openScreen();
    const settings = await import('../stores/useSettings');
    await wrapper.find('#settings-port').setValue(typed);
    expect(settings.useSettings().ollamaPort.value).toBe(stored);
    wrapper.unmount();
  });
});

describe('Login, Logout and Save', () => {
  const button = (wrapper: Awaited<ReturnType<typeof openScreen>>['wrapper'], pattern: RegExp) =>
    wrapper.findAll('button').find((b) => pattern.test(b.text()))!;
  const disabled = (el: { element: Element }) => (el.element as HTMLInputElement).disabled;

  it.each([
    // handle, app password, busy, signing in -> Login enabled, its label
    ['', '', false, false, false, 'Login'],
    ['me.test', '', false, false, false, 'Login'],
    ['', 'abcd-efgh', false, false, false, 'Login'],
    ['   ', 'abcd-efgh', false, false, true, 'Login'],
    ['me.test', 'abcd-efgh', false, false, true, 'Login'],
    ['me.test', 'abcd-efgh', true, true, false, 'Logging in...'],
    ['me.test', 'abcd-efgh', true, false, false, 'Login'],
  ])(
    'handle %j, password %j, busy %s, signing in %s: Login enabled %s, reads %j',
    async (handle, password, busy, signingIn, enabled, label) => {
      const { wrapper, auth } = await openScreen({ signedIn: false });
      await wrapper.get('#settings-handle').setValue(handle);
      await wrapper.get('#settings-app-password').setValue(password);
      auth.useAuth().isAuthBusy.value = busy;
      auth.useAuth().isSigningIn.value = signingIn;
      await flushPromises();
      const login = button(wrapper, /^Log(in|ging in\.\.\.)$/);
      expect(login.text()).toBe(label);
      expect(disabled(login)).toBe(!enabled);
      expect([disabled(wrapper.get('#settings-handle')), disabled(wrapper.get('#settings-app-password'))]).toEqual([busy, busy]);
      wrapper.unmount();
    },
  );

  it.each([
    [false, true, 'Logout'],
    [true, false, 'Logging out...'],
  ])('busy %s: Logout enabled %s, reads %j', async (busy, enabled, label) => {
    const { wrapper, auth } = await openScreen();
    auth.useAuth().isAuthBusy.value = busy;
    await flushPromises();
    const logout = button(wrapper, /^Log(out|ging out\.\.\.)$/);
    expect(logout.text()).toBe(label);
    expect(disabled(logout)).toBe(!enabled);
    wrapper.unmount();
  });

  it.each([
    ['a sign-in', 'Logging in...'],
    ['a sign-out', 'Login'],
  ])('while %s runs, the form reads %j', async (operation, label) => {
    // NUKE EVERYTHING while start-up restores the sign-in: the form shows as the sign-out begins.
    const { wrapper, auth } = await openScreen({ signedIn: false, restoreEnded: false });
    const [{ storageService }, { blueskyService }] = await Promise.all([
      import('../services/StorageService'),
      import('../services/BlueskyService'),
    ]);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    if (operation === 'a sign-out') {
      vi.spyOn(storageService, 'clearSession').mockImplementation(() => held);
      answerInTurn([true, false, false]);
      await button(wrapper, /NUKE EVERYTHING/).trigger('click');
    } else {
      vi.spyOn(blueskyService, 'createSession').mockImplementation(() => held.then(() => SESSION));
      auth.endSessionRestore();
      await flushPromises();
      await wrapper.get('#settings-handle').setValue('me.test');
      await wrapper.get('#settings-app-password').setValue('abcd-efgh');
      await wrapper.get('[data-testid="sign-in"]').trigger('submit');
    }
    await flushPromises();
    expect(auth.useAuth().isAuthBusy.value).toBe(true);
    expect(button(wrapper, /^Log(in|ging in\.\.\.)$/).text()).toBe(label);
    release();
    await drain();
    expect(auth.useAuth().isAuthBusy.value).toBe(false);
    wrapper.unmount();
  });

  it.each([
    [false, true],
    [true, false],
  ])('Logout asks first; answered %s, signed in after: %s', async (answer, signedIn) => {
    const { wrapper, auth } = await openScreen();
    const asked = answerInTurn([answer]);
    await button(wrapper, /^Logout$/).trigger('click');
    await drain();
    expect(asked).toEqual(['Are you sure you want to logout?']);
    expect(auth.useAuth().isAuthenticated.value).toBe(signedIn);
    expect(wrapper.find('[data-testid="signed-in"]').exists()).toBe(signedIn);
    expect(wrapper.find('[data-testid="sign-in"]').exists()).toBe(!signedIn);
    wrapper.unmount();
  });

  it.each([
    [false, 'Save Settings'],
    [true, 'Saving...'],
  ])('settings busy %s: Save and every settings field follow, the button reads %j', async (busy, label) => {
    const { wrapper, settings } = await openScreen();
    settings.useSettings().isSettingsBusy.value = busy;
    await flushPromises();
    const save = button(wrapper, /^Sav(e Settings|ing\.\.\.)$/);
    expect(save.text()).toBe(label);
    expect(disabled(save)).toBe(busy);
    const fields = ['#settings-voice', '#settings-bio', '#settings-host', '#settings-port', '#settings-model', '#settings-scoring-model'];
    expect(fields.map((f) => disabled(wrapper.get(f)))).toEqual(fields.map(() => busy));
    wrapper.unmount();
  });

  it('Save stores the record and tests the connection again, on the loopback model server', async () => {
    const { wrapper } = await openScreen();
    const tagsRequests = () => model.requestsTo('/api/tags').length;
    const status = () => wrapper.get('[data-testid="ollama-status"]').attributes('data-connected');
    await until(() => tagsRequests() > 0 && status() === 'true', 'the connection test on entry');
    const before = tagsRequests();
    await wrapper.get('#settings-bio').setValue('Builds solar roofs');
    await button(wrapper, /^Save Settings$/).trigger('click');
    await until(() => tagsRequests() > before, 'the connection test after Save');
    const stored = JSON.parse(localStorage.getItem('CapacitorStorage.user_settings')!);
    expect(stored).toMatchObject({ ollamaHost: '127.0.0.1', ollamaPort: model.port, authorBio: 'Builds solar roofs' });
    expect(status()).toBe('true');
    wrapper.unmount();
  });
});

describe('the error banners', () => {
  it('show the account, settings, history and people errors in that order; each Dismiss clears its own', async () => {
    const { wrapper, auth, settings, history, people } = await openScreen();
    const errors = [
      ['auth-error', auth.useAuth().authError],
      ['settings-error', settings.useSettings().settingsError],
      ['history-error', history.useHistory().historyError],
      ['people-error', people.usePeople().peopleError],
    ] as const;
    for (const [id, error] of errors) error.value = `${id} text`;
    await flushPromises();
    const shown = () => wrapper.findAll('[role="alert"]').map((b) => b.attributes('data-testid'));
    expect(shown()).toEqual(errors.map(([id]) => id));
    for (const [id, error] of errors) {
      expect(wrapper.get(`[data-testid="${id}"]`).text()).toBe(`${id} text ✕`);
      await wrapper.get(`[data-testid="${id}"] [aria-label="Dismiss"]`).trigger('click');
      expect(error.value).toBeNull();
      expect(shown()).not.toContain(id);
    }
    wrapper.unmount();
  });
});

describe('the help panel', () => {
  it('opens and closes by the Help button and closes by its ✕, with these texts', async () => {
    const { wrapper } = await openScreen();
    const toggle = wrapper.get('button[title="Help"]');
    const panel = () => wrapper.find('[data-testid="help-panel"]');
    expect(panel().exists()).toBe(false);
    await toggle.trigger('click');
    expect(helpShown(panel().element)).toEqual([
      {
        icon: 'rocket 20',
        heading: 'Quick Start',
        items: [
          'Go to Search and try your first query!',
          'Connect to Ollama to unlock smart features',
          'Personalize your Voice and Bio for better results',
        ],
      },
      {
        icon: 'lightbulb 20',
        heading: 'Performance Tips',
        items: [
          'Use a **faster model for scoring** (e.g., mistral, phi) to speed up post and people evaluation',
          'Keep **default model capable** for generating thoughtful replies',
          'If speed model is empty, both tasks use the default model',
        ],
      },
    ]);
    await toggle.trigger('click');
    expect(panel().exists()).toBe(false);
    await toggle.trigger('click');
    await wrapper.get('[aria-label="Close help"]').trigger('click');
    expect(panel().exists()).toBe(false);
    // The entry's connection test ends before the model server goes away after the last case.
    await until(() => wrapper.get('[data-testid="ollama-status"]').attributes('data-connected') === 'true', 'the connection test on entry');
    wrapper.unmount();
  });
});

describe('the account section', () => {
  let account: Awaited<ReturnType<typeof import('../../tests/fakes/accountServer.mjs').start>>;
  let accountFake: typeof import('../../tests/fakes/accountServer.mjs');
  beforeAll(async () => {
    accountFake = await import('../../tests/fakes/accountServer.mjs');
    account = await accountFake.start({ port: 0 });
  });
  afterAll(() => account.close());

  it.each([
    ['with the sign-in it brought back', SESSION, 'signed-in'],
    ['with none', null, 'sign-in'],
  ])('while start-up restores the sign-in, says so in place of the form, then follows the restore %s', async (_case, session, shown) => {
    const { wrapper, auth } = await openScreen({ signedIn: false, restoreEnded: false });
    const views = () => ['restoring-sign-in', 'signed-in', 'sign-in'].filter((id) => wrapper.find(`[data-testid="${id}"]`).exists());
    expect(views()).toEqual(['restoring-sign-in']);
    expect(wrapper.get('[data-testid="restoring-sign-in"]').text()).toBe('Restoring your sign-in...');
    expect(wrapper.find('input[type="password"]').exists()).toBe(false);
    auth.useAuth().session.value = session;
    auth.endSessionRestore();
    await flushPromises();
    expect(views()).toEqual([shown]);
    wrapper.unmount();
  });

  it('after the server refused the saved sign-in, says so above the form on every visit until a sign-in', async () => {
    const opened = await openScreen({ signedIn: false });
    const { auth } = opened;
    let { wrapper } = opened;
    const shown = () =>
      ['restoring-sign-in', 'signed-in', 'sign-in-expired', 'sign-in'].filter((id) => wrapper.find(`[data-testid="${id}"]`).exists());
    expect(shown()).toEqual(['sign-in']);
    auth.useAuth().signInExpired.value = true;
    await flushPromises();
    expect(shown()).toEqual(['sign-in-expired', 'sign-in']);
    expect(wrapper.get('[data-testid="sign-in-expired"]').text()).toBe('Your saved sign-in has expired. Please log in again.');

    // Another visit, as after leaving for Search and coming back.
    wrapper.unmount();
    const { default: SettingsPage } = await import('./SettingsPage.vue');
    wrapper = mount(SettingsPage);
    await flushPromises();
    expect(shown()).toEqual(['sign-in-expired', 'sign-in']);

    const { apiService } = await import('../services/ApiService');
    const { cryptoService } = await import('../services/CryptoService');
    (apiService as unknown as { baseUrl: string }).baseUrl = account.url;
    await cryptoService.initialize();
    await wrapper.get('#settings-handle').setValue(accountFake.DEFAULT_ACCOUNT.handle);
    await wrapper.get('#settings-app-password').setValue(accountFake.DEFAULT_ACCOUNT.password);
    await wrapper.get('[data-testid="sign-in"]').trigger('submit');
    await until(() => wrapper.find('[data-testid="signed-in"]').exists(), 'the signed-in view');
    expect(shown()).toEqual(['signed-in']);
    wrapper.unmount();
  });

  it("signed in, shows the session's handle and did, cut when too long", async () => {
    const { wrapper } = await openScreen();
    const lines = wrapper.findAll('[data-testid="signed-in"] p');
    expect(lines.map((p) => p.text())).toEqual(['Logged in as @me.test', 'DID: did:plc:me']);
    expect(lines.map((p) => p.classes('truncate'))).toEqual([true, true]);
    expect(wrapper.find('[data-testid="sign-in"]').exists()).toBe(false);
    wrapper.unmount();
  });

  it('a sign-in empties both fields, so a Logout in the same visit shows them empty', async () => {
    const { wrapper, auth } = await openScreen({ signedIn: false });
    const { apiService } = await import('../services/ApiService');
    const { cryptoService } = await import('../services/CryptoService');
    (apiService as unknown as { baseUrl: string }).baseUrl = account.url;
    await cryptoService.initialize();
    const { handle, password } = accountFake.DEFAULT_ACCOUNT;
    await wrapper.get('#settings-handle').setValue(handle);
    await wrapper.get('#settings-app-password').setValue(password);
    await wrapper.get('[data-testid="sign-in"]').trigger('submit');
    await until(() => wrapper.find('[data-testid="signed-in"]').exists(), 'the signed-in view');
    expect(wrapper.get('[data-testid="signed-in"] p').text()).toBe(`Logged in as @${handle}`);

    answerInTurn([true]);
    await wrapper
      .findAll('button')
      .find((b) => b.text() === 'Logout')!
      .trigger('click');
    await until(() => wrapper.find('[data-testid="sign-in"]').exists(), 'the sign-in form');
    expect(auth.useAuth().isAuthenticated.value).toBe(false);
    const value = (id: string) => (wrapper.get(id).element as HTMLInputElement).value;
    expect([value('#settings-handle'), value('#settings-app-password')]).toEqual(['', '']);
    wrapper.unmount();
  });

  it('a failed sign-in keeps both fields as typed', async () => {
    const { wrapper, auth, uncaught } = await openScreen({ signedIn: false });
    const { apiService } = await import('../services/ApiService');
    const { cryptoService } = await import('../services/CryptoService');
    (apiService as unknown as { baseUrl: string }).baseUrl = account.url;
    await cryptoService.initialize();
    await wrapper.get('#settings-handle').setValue(accountFake.DEFAULT_ACCOUNT.handle);
    await wrapper.get('#settings-app-password').setValue('wrong-password');
    await wrapper.get('[data-testid="sign-in"]').trigger('submit');
    await until(() => auth.useAuth().authError.value !== null, 'the refusal');
    await flushPromises();
    expect(auth.useAuth().authError.value).toMatch(/^Login failed: /);
    expect(uncaught).toHaveLength(1);
    const value = (id: string) => (wrapper.get(id).element as HTMLInputElement).value;
    expect([value('#settings-handle'), value('#settings-app-password')]).toEqual([accountFake.DEFAULT_ACCOUNT.handle, 'wrong-password']);
    wrapper.unmount();
  });
});

describe('entering the screen', () => {
  it('clears the account and settings messages and leaves the history and people messages', async () => {
    vi.resetModules();
    const [auth, settings, history, people] = await Promise.all([
      import('../stores/useAuth'),
      import('../stores/useSettings'),
      import('../stores/useHistory'),
      import('../stores/usePeople'),
    ]);
    auth.useAuth().authError.value = 'Login failed: old';
    settings.useSettings().settingsError.value = 'Failed to save settings';
    history.useHistory().historyError.value = 'Run not found';
    people.usePeople().peopleError.value = 'Person not found';
    localStorage.setItem('CapacitorStorage.user_settings', JSON.stringify({ ollamaHost: '127.0.0.1', ollamaPort: model.port }));
    const { default: SettingsPage } = await import('./SettingsPage.vue');
    const wrapper = mount(SettingsPage);
    await flushPromises();
    expect(wrapper.findAll('[role="alert"]').map((b) => b.attributes('data-testid'))).toEqual(['history-error', 'people-error']);
    expect([auth.useAuth().authError.value, settings.useSettings().settingsError.value]).toEqual([null, null]);
    wrapper.unmount();
  });
});

describe('the model server box and the model lists', () => {
  afterEach(() => {
    model.failTags(null);
    model.setModels([
      { name: 'llama3.2:latest', size: 1 },
      { name: 'qwen2.5:0.5b', size: 1 },
    ]);
  });
  const entries = (wrapper: Awaited<ReturnType<typeof openScreen>>['wrapper'], id: string) =>
    wrapper.findAll(`${id} option`).map((o) => [o.attributes('value'), o.text()]);
  const tested = (wrapper: Awaited<ReturnType<typeof openScreen>>['wrapper'], connected: string) =>
    until(() => wrapper.get('[data-testid="ollama-status"]').attributes('data-connected') === connected, `the status ${connected}`);

  it('connected: the green box, and both lists offer the server models after their empty entry', async () => {
    const { wrapper, settings } = await openScreen();
    settings.useSettings().selectedModel.value = 'qwen2.5:0.5b';
    await tested(wrapper, 'true');
    await until(() => wrapper.findAll('#settings-model option').length === 3, 'the model list');
    expect(wrapper.get('[data-testid="ollama-status"]').text()).toBe('✓Ollama Connected');
    expect(entries(wrapper, '#settings-model')).toEqual([
      ['', 'Choose a model...'],
      ['llama3.2:latest', 'llama3.2:latest'],
      ['qwen2.5:0.5b', 'qwen2.5:0.5b'],
    ]);
    expect(entries(wrapper, '#settings-scoring-model')).toEqual([
      ['', 'Same as Default'],
      ['llama3.2:latest', 'llama3.2:latest'],
      ['qwen2.5:0.5b', 'qwen2.5:0.5b'],
    ]);
    // The stored name is chosen once the list holds it; a choice goes straight to the store.
    expect((wrapper.get('#settings-model').element as HTMLSelectElement).value).toBe('qwen2.5:0.5b');
    await wrapper.get('#settings-scoring-model').setValue('llama3.2:latest');
    expect(settings.useSettings().scoringModel.value).toBe('llama3.2:latest');
    await wrapper.get('#settings-model').setValue('');
    expect(settings.useSettings().selectedModel.value).toBe('');
    wrapper.unmount();
  });

  it('a server that lists no models: connected, with only the empty entries', async () => {
    model.setModels([]);
    const { wrapper } = await openScreen();
    await tested(wrapper, 'true');
    expect(entries(wrapper, '#settings-model')).toEqual([['', 'Choose a model...']]);
    expect(entries(wrapper, '#settings-scoring-model')).toEqual([['', 'Same as Default']]);
    wrapper.unmount();
  });

  it('not answering: the yellow box with its help line, and only the empty entries', async () => {
    model.failTags({ status: 500, body: { error: 'boom' } });
    const { wrapper } = await openScreen();
    await until(() => model.requestsTo('/api/tags').length > 0, 'the connection test');
    await tested(wrapper, 'false');
    await flushPromises();
    const box = wrapper.get('[data-testid="ollama-status"]');
    expect(box.findAll('p').map((p) => p.text())).toEqual([
      'Ollama Not Available',
      'Need help? Check that Ollama is installed and running',
    ]);
    expect(box.text().startsWith('⚠')).toBe(true);
    expect(entries(wrapper, '#settings-model')).toEqual([['', 'Choose a model...']]);
    wrapper.unmount();
  });
});

describe('the theme buttons', () => {
  it.each([
    ['light', 'Dark', 'dark'],
    ['dark', 'Light', 'light'],
  ])('on %s, "%s" switches at once, stored without Save', async (from, press, to) => {
    const { wrapper, settings } = await openScreen();
    settings.applyTheme(from as 'light' | 'dark');
    await flushPromises();
    const state = () =>
      wrapper
        .findAll('[data-testid="appearance-section"] button')
        .map((b) => [b.text(), b.attributes('aria-pressed'), b.attributes('aria-label')]);
    const labels = (theme: string) => [
      ['Light', String(theme === 'light'), theme === 'light' ? 'Light theme selected' : 'Switch to light theme'],
      ['Dark', String(theme === 'dark'), theme === 'dark' ? 'Dark theme selected' : 'Switch to dark theme'],
    ];
    expect(state()).toEqual(labels(from));
    const stored = localStorage.getItem('CapacitorStorage.user_settings');
    await wrapper
      .findAll('[data-testid="appearance-section"] button')
      .find((b) => b.text() === press)!
      .trigger('click');
    await drain();
    expect(state()).toEqual(labels(to));
    expect(settings.useSettings().theme.value).toBe(to);
    expect(document.documentElement.classList.contains('dark')).toBe(to === 'dark');
    expect(localStorage.getItem('CapacitorStorage.theme')).toBe(to);
    expect(localStorage.getItem('CapacitorStorage.user_settings')).toBe(stored);
    wrapper.unmount();
  });
});
