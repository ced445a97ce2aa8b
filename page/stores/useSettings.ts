// The user's settings, shared by every screen; values typed on the Settings
// screen are in force at once, storage only follows on save.
import { reactive, toRef, toRefs } from 'vue';
import { storageService } from '../services/StorageService';
import { ollamaService } from '../services/OllamaService';
import { DEFAULT_OLLAMA_PORT, LOOPBACK_HOST } from '../config';
import type { Theme, UserSettings } from '../types';
import { reportFailure, reportFailureQuietly, whileBusy } from './storeErrors';

interface SettingsState {
  theme: Theme;
  ollamaHost: string;
  ollamaPort: number | '';
  selectedModel: string;
  scoringModel: string;
  brandVoice: string;
  authorBio: string;
  isSettingsBusy: boolean;
  settingsError: string | null;
}

const state = reactive<SettingsState>({
  theme: 'light',
  ollamaHost: LOOPBACK_HOST,
  ollamaPort: DEFAULT_OLLAMA_PORT,
  selectedModel: '',
  scoringModel: '',
  brandVoice: '',
  authorBio: '',
  isSettingsBusy: false,
  settingsError: null,
});

const settingsError = toRef(state, 'settingsError');
const isSettingsBusy = toRef(state, 'isSettingsBusy');

function setRootThemeClass(theme: Theme): void {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

/** Reads the theme key and the settings record; never fails. */
export function loadUserSettings(): Promise<void> {
  return whileBusy(isSettingsBusy, settingsError, () =>
    reportFailureQuietly(settingsError, async () => {
      state.theme = await storageService.getTheme();
      const stored = await storageService.getSettings();
      if (stored) {
        // The record's own theme is deliberately not read: the theme key wins.
        state.ollamaHost = stored.ollamaHost ? stored.ollamaHost : LOOPBACK_HOST;
        state.ollamaPort = stored.ollamaPort ? stored.ollamaPort : DEFAULT_OLLAMA_PORT;
        state.selectedModel = stored.selectedModel ? stored.selectedModel : '';
        state.scoringModel = stored.scoringModel ? stored.scoringModel : '';
        state.brandVoice = stored.brandVoice ? stored.brandVoice : '';
        state.authorBio = stored.authorBio ? stored.authorBio : '';
      }
    }),
  );
}

/** Stores the seven values and has the model client re-read its address. */
export function saveUserSettings(): Promise<void> {
  return whileBusy(isSettingsBusy, settingsError, () =>
    reportFailure(settingsError, async () => {
      const record: UserSettings = {
        theme: state.theme,
        ollamaHost: state.ollamaHost,
        ollamaPort: state.ollamaPort,
        selectedModel: state.selectedModel,
        scoringModel: state.scoringModel,
        brandVoice: state.brandVoice,
        authorBio: state.authorBio,
      };
      await storageService.saveSettings(record);
      await ollamaService.loadSettings();
    }),
  );
}

/** Switches the theme at once and keeps the choice under its own key. */
export async function applyTheme(theme: Theme): Promise<void> {
  state.theme = theme;
  setRootThemeClass(theme);
  await storageService.setTheme(theme);
}

/** "scoring" prefers the scoring model; everything else uses the default model. */
export function getModelForTask(taskType: string): string {
  if (taskType === 'scoring' && state.scoringModel) return state.scoringModel;
  if (!state.selectedModel) {
    console.warn('No model configured for task type: ' + taskType);
    return '';
  }
  return state.selectedModel;
}

export async function initializeSettings(): Promise<void> {
  await loadUserSettings();
  setRootThemeClass(state.theme);
  await ollamaService.loadSettings();
  await ollamaService.testConnection();
}

export function clearSettingsError(): void {
  state.settingsError = null;
}

export function useSettings() {
  return {
    ...toRefs(state),
    loadUserSettings,
    saveUserSettings,
    applyTheme,
    getModelForTask,
    initializeSettings,
    clearSettingsError,
  };
}
