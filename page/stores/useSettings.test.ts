import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStorage } from './storeTestKit';
import { start as startModelServer } from '../../tests/fakes/modelServer.mjs';

type Store = typeof import('./useSettings');

const SETTINGS_KEY = 'CapacitorStorage.user_settings';
const THEME_KEY = 'CapacitorStorage.theme';

async function load(): Promise<Store> {
  vi.resetModules();
  return import('./useSettings');
}

function values(s: ReturnType<Store['useSettings']>) {
  return {
    theme: s.theme.value,
    ollamaHost: s.ollamaHost.value,
    ollamaPort: s.ollamaPort.value,
    selectedModel: s.selectedModel.value,
    scoringModel: s.scoringModel.value,
    brandVoice: s.brandVoice.value,
    authorBio: s.authorBio.value,
  };
}

const DEFAULTS = {
  theme: 'light',
  ollamaHost: 'localhost',
  ollamaPort: 11434,
  selectedModel: '',
  scoringModel: '',
  brandVoice: '',
  authorBio: '',
};

beforeEach(() => {
  freshStorage();
  document.documentElement.className = '';
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('loading', () => {
  it.each([
    ['nothing stored', null, null, DEFAULTS],
    [
      'a record with every value',
      null,
      { ollamaHost: '10.0.0.2', ollamaPort: 9999, selectedModel: 'm1', scoringModel: 'm2', brandVoice: 'dry', authorBio: 'bio' },
      {
        ...DEFAULTS,
        ollamaHost: '10.0.0.2',
        ollamaPort: 9999,
        selectedModel: 'm1',
        scoringModel: 'm2',
        brandVoice: 'dry',
        authorBio: 'bio',
      },
    ],
    ['a port of 0 and an empty host', null, { ollamaHost: '', ollamaPort: 0 }, DEFAULTS],
    ['an emptied port field', null, { ollamaHost: 'box', ollamaPort: '' }, { ...DEFAULTS, ollamaHost: 'box' }],
    ['a dark record without the theme key', null, { theme: 'dark' }, DEFAULTS],
    ['the theme key "Dark"', 'Dark', null, DEFAULTS],
    ['the theme key "dark"', 'dark', { theme: 'light' }, { ...DEFAULTS, theme: 'dark' }],
  ])('%s', async (_name, themeKey, record, expected) => {
    if (themeKey !== null) localStorage.setItem(THEME_KEY, themeKey);
    if (record !== null) localStorage.setItem(SETTINGS_KEY, JSON.stringify(record));
    const s = await load();
    await s.loadUserSettings();
    const store = s.useSettings();
    expect(values(store)).toEqual(expected);
    expect([store.isSettingsBusy.value, store.settingsError.value]).toEqual([false, null]);
  });

  it('keeps the values in memory when no record is stored', async () => {
    const s = await load();
    const store = s.useSettings();
    store.selectedModel.value = 'typed';
    await s.loadUserSettings();
    expect(store.selectedModel.value).toBe('typed');
  });
});

describe('the model for a task', () => {
  it.each([
    ['scoring', 'm-score', 'm-default', 'm-score', false],
    ['scoring', '', 'm-default', 'm-default', false],
    ['general', 'm-score', 'm-default', 'm-default', false],
    ['anything', 'm-score', 'm-default', 'm-default', false],
    ['scoring', '', '', '', true],
    ['general', 'm-score', '', '', true],
  ])('%s with scoring "%s" and default "%s" gives "%s"', async (task, scoring, selected, expected, warns) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = await load();
    const store = s.useSettings();
    store.scoringModel.value = scoring;
    store.selectedModel.value = selected;
    expect(s.getModelForTask(task)).toBe(expected);
    if (warns) expect(warn).toHaveBeenCalledWith('No model configured for task type: ' + task);
    else expect(warn).not.toHaveBeenCalled();
  });
});

describe('saving, the theme and start-up against a model server', () => {
  let server: Awaited<ReturnType<typeof startModelServer>>;
  beforeEach(async () => {
    server = await startModelServer({ port: 0 });
  });
  afterEach(async () => {
    await server.close();
  });

  it('starts with the stored theme and address, connected and with the model list', async () => {
    localStorage.setItem(THEME_KEY, 'dark');
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ollamaHost: '127.0.0.1', ollamaPort: server.port, selectedModel: 'qwen2.5:0.5b' }));
    const s = await load();
    await s.initializeSettings();
    const { isOllamaConnected, availableModels } = await import('../services/OllamaService');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(isOllamaConnected.value).toBe(true);
    expect(availableModels.value.map((m) => m.name)).toEqual(['llama3.2:latest', 'qwen2.5:0.5b']);
    expect(s.useSettings().selectedModel.value).toBe('qwen2.5:0.5b');
  });

  it('stores the seven values in order and hands the new address over without a connection test', async () => {
    const s = await load();
    const { ollamaService } = await import('../services/OllamaService');
    const store = s.useSettings();
    store.ollamaHost.value = '127.0.0.1';
    store.ollamaPort.value = server.port;
    store.brandVoice.value = 'warm';
    await s.saveUserSettings();
    expect(localStorage.getItem(SETTINGS_KEY)).toBe(
      JSON.stringify({
        theme: 'light',
        ollamaHost: '127.0.0.1',
        ollamaPort: server.port,
        selectedModel: '',
        scoringModel: '',
        brandVoice: 'warm',
        authorBio: '',
      }),
    );
    expect(ollamaService.ollamaUrl).toBe(server.url);
    expect(server.requests).toHaveLength(0);
    expect([store.isSettingsBusy.value, store.settingsError.value]).toEqual([false, null]);
  });

  it('a failed save keeps the typed values and the old address, and passes the failure on', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = await load();
    const { ollamaService } = await import('../services/OllamaService');
    await ollamaService.loadSettings();
    const before = ollamaService.ollamaUrl;
    const store = s.useSettings();
    store.ollamaHost.value = '127.0.0.1';
    // A value with no JSON form makes the real write fail.
    store.brandVoice.value = 10n as unknown as string;
    await expect(s.saveUserSettings()).rejects.toThrow('Failed to save settings');
    expect([store.isSettingsBusy.value, store.settingsError.value]).toEqual([false, 'Failed to save settings']);
    expect(store.ollamaHost.value).toBe('127.0.0.1');
    expect(localStorage.getItem(SETTINGS_KEY)).toBeNull();
    expect(ollamaService.ollamaUrl).toBe(before);
    s.clearSettingsError();
    expect(store.settingsError.value).toBeNull();
  });

  it.each([
    ['a save', (s: Store) => s.saveUserSettings()],
    ['a load', (s: Store) => s.loadUserSettings()],
  ])("%s after a failed save drops the failure's message as it starts", async (_name, act) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = await load();
    const store = s.useSettings();
    store.brandVoice.value = 10n as unknown as string;
    await expect(s.saveUserSettings()).rejects.toThrow('Failed to save settings');
    store.brandVoice.value = 'warm';
    const pending = act(s);
    expect([store.isSettingsBusy.value, store.settingsError.value]).toEqual([true, null]);
    await pending;
    expect([store.isSettingsBusy.value, store.settingsError.value]).toEqual([false, null]);
  });

  it("a theme switch leaves a failed save's message and the busy flag alone", async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const s = await load();
    const store = s.useSettings();
    store.brandVoice.value = 10n as unknown as string;
    await expect(s.saveUserSettings()).rejects.toThrow('Failed to save settings');
    const pending = s.applyTheme('dark');
    expect([store.theme.value, store.isSettingsBusy.value, store.settingsError.value]).toEqual(['dark', false, 'Failed to save settings']);
    await pending;
    expect([store.isSettingsBusy.value, store.settingsError.value]).toEqual([false, 'Failed to save settings']);
  });

  it('switches the theme at once and keeps it under its own key only', async () => {
    const s = await load();
    s.useSettings().ollamaHost.value = '127.0.0.1';
    s.useSettings().ollamaPort.value = server.port;
    await s.saveUserSettings();
    const saved = localStorage.getItem(SETTINGS_KEY);
    await s.applyTheme('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(localStorage.getItem(THEME_KEY)).toBe('dark');
    expect(localStorage.getItem(SETTINGS_KEY)).toBe(saved);

    // A restart comes back dark although the settings were never saved again.
    document.documentElement.className = '';
    const again = await load();
    await again.initializeSettings();
    expect(again.useSettings().theme.value).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    await again.applyTheme('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });
});
