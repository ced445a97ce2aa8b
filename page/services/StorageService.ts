import { openDB, type DBSchema, type IDBPDatabase } from 'idb';
import { Capacitor } from '@capacitor/core';
import { Preferences } from '@capacitor/preferences';
import { cryptoService } from './CryptoService';
import { messageOf } from '../errors';
import type { BatchEvent, HistoryGroup, Person, Session, Theme, UserSettings } from '../types';

const DB_NAME = 'kestrova-lumeno';
const DB_VERSION = 3;

// History groups read per request; a group of twenty runs of a hundred posts is some 75 KiB.
const HISTORY_SLICE = 20;

const SESSION_KEY = 'bluesky_session';
// Where the web implementation of Preferences keeps a key: its group name, a dot, the key.
const WEB_PREFERENCES_PREFIX = 'CapacitorStorage.';
const SETTINGS_KEY = 'user_settings';
const THEME_KEY = 'theme';

/** The page loads itself again here when its storage is lost; the shell knows the address and says why. */
export const STORAGE_LOST_ADDRESS = '/?storage-lost';

// The engine's words for an open once its storage server, in the engine's network process, has gone.
const SERVER_LOST = 'Connection to Indexed Database server lost';

interface LumenoDB extends DBSchema {
  people: { key: string; value: Person };
  history: { key: string; value: HistoryGroup };
  batchOperations: { key: string; value: Record<string, unknown> };
  batchEvents: { key: number; value: BatchEvent; indexes: { 'by-batchId': string } };
}

// Stored records are detached plain data: no proxies, no undefined members.
function jsonCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export class StorageService {
  private db: IDBPDatabase<LumenoDB> | null = null;
  private initialized = false;
  private lossReported = false;

  constructor(private readonly loadAgain: () => void = () => window.location.replace(STORAGE_LOST_ADDRESS)) {}

  async initialize(): Promise<void> {
    if (this.initialized) return;
    try {
      this.db = await openDB<LumenoDB>(DB_NAME, DB_VERSION, {
        // Decide by the stores present, not the old version: older builds created subsets.
        upgrade(db) {
          if (!db.objectStoreNames.contains('people')) {
            db.createObjectStore('people', { keyPath: 'did' });
          }
          if (!db.objectStoreNames.contains('history')) {
            db.createObjectStore('history', { keyPath: 'id' });
          }
          if (!db.objectStoreNames.contains('batchOperations')) {
            db.createObjectStore('batchOperations', { keyPath: 'id' });
          }
          if (!db.objectStoreNames.contains('batchEvents')) {
            const events = db.createObjectStore('batchEvents', { keyPath: 'eventId', autoIncrement: true });
            events.createIndex('by-batchId', 'batchId', { unique: false });
          }
        },
        // The engine closes the connection itself when its storage server has gone.
        terminated: () => this.storageLost(),
      });
      this.initialized = true;
    } catch (error) {
      console.error('Failed to initialize IndexedDB:', error);
      if (messageOf(error).startsWith(SERVER_LOST)) this.storageLost();
      throw new Error('Storage initialization failed');
    }
  }

  // The engine starts a new storage server, but this document never reaches it again: every later
  // open fails and every write is lost until the page loads anew.
  private storageLost(): void {
    if (this.lossReported) return;
    this.lossReported = true;
    console.error('IndexedDB connection lost; loading the page again');
    this.loadAgain();
  }

  async ensureInitialized(): Promise<void> {
    if (!this.initialized) await this.initialize();
  }

  private async database(): Promise<IDBPDatabase<LumenoDB>> {
    await this.ensureInitialized();
    return this.db as IDBPDatabase<LumenoDB>;
  }

  // Session, settings and theme live in Preferences and work without the database.

  async saveSession(session: Session): Promise<void> {
    try {
      const sealed = cryptoService.encrypt(JSON.stringify(session));
      await Preferences.set({ key: SESSION_KEY, value: sealed });
    } catch (error) {
      console.error('Failed to save session:', error);
      throw new Error('Failed to save session');
    }
  }

  async getSession(): Promise<Session | null> {
    try {
      const { value } = await Preferences.get({ key: SESSION_KEY });
      if (!value) return null;
      const plain = cryptoService.decrypt(value);
      try {
        return JSON.parse(plain) as Session;
      } catch {
        // The engine's parse message quotes the text, which here holds tokens.
        throw new Error('Stored session is not valid JSON');
      }
    } catch (error) {
      console.error('Failed to load session:', error);
      return null;
    }
  }

  /**
   * Whether a sealed session is stored at all, opening or not; true when that cannot be told.
   * Known at once, before the Preferences layer has loaded, so that the first screen drawn already
   * knows whether a sign-in is to be restored: it reads the web implementation's slot directly.
   */
  hasStoredSession(): boolean {
    // A native host keeps its preferences elsewhere.
    if (Capacitor.getPlatform() !== 'web') return true;
    try {
      return !!localStorage.getItem(WEB_PREFERENCES_PREFIX + SESSION_KEY);
    } catch (error) {
      console.error('Failed to load session:', error);
      return true;
    }
  }

  async clearSession(): Promise<void> {
    try {
      await Preferences.remove({ key: SESSION_KEY });
    } catch (error) {
      console.error('Failed to clear session:', error);
    }
  }

  async saveSettings(settings: UserSettings): Promise<void> {
    try {
      await Preferences.set({ key: SETTINGS_KEY, value: JSON.stringify(settings) });
    } catch (error) {
      console.error('Failed to save settings:', error);
      throw new Error('Failed to save settings');
    }
  }

  async getSettings(): Promise<UserSettings | null> {
    try {
      const { value } = await Preferences.get({ key: SETTINGS_KEY });
      if (!value) return null;
      return JSON.parse(value) as UserSettings;
    } catch (error) {
      console.error('Failed to load settings:', error);
      return null;
    }
  }

  async setTheme(theme: Theme): Promise<void> {
    try {
      await Preferences.set({ key: THEME_KEY, value: theme });
    } catch (error) {
      console.error('Failed to save theme:', error);
    }
  }

  async getTheme(): Promise<Theme> {
    try {
      const { value } = await Preferences.get({ key: THEME_KEY });
      return value === 'dark' ? 'dark' : 'light';
    } catch (error) {
      console.error('Failed to load theme:', error);
      return 'light';
    }
  }

  async savePerson(person: Person): Promise<void> {
    const db = await this.database();
    try {
      await db.put('people', jsonCopy(person));
    } catch (error) {
      console.error('Failed to save person:', error);
      throw new Error('Failed to save person');
    }
  }

  async getAllPeople(): Promise<Person[]> {
    const db = await this.database();
    try {
      return await db.getAll('people');
    } catch (error) {
      console.error('Failed to get all people:', error);
      return [];
    }
  }

  async deletePerson(did: string): Promise<void> {
    const db = await this.database();
    try {
      await db.delete('people', did);
    } catch (error) {
      console.error('Failed to delete person:', error);
    }
  }

  async clearAllPeople(): Promise<void> {
    const db = await this.database();
    try {
      await db.clear('people');
    } catch (error) {
      console.error('Failed to clear people:', error);
    }
  }

  async saveHistoryGroup(group: HistoryGroup): Promise<void> {
    const db = await this.database();
    try {
      await db.put('history', jsonCopy(group));
    } catch (error) {
      console.error('Failed to save history group:', error);
      throw new Error('Failed to save history');
    }
  }

  /** `eachSlice` sees the groups of every slice read, before the next slice is asked for. */
  async getAllHistory(eachSlice?: (groups: HistoryGroup[]) => void): Promise<HistoryGroup[]> {
    const db = await this.database();
    try {
      // In slices of one transaction: the engine turns a whole answer into records at once on the
      // page's thread, and months of runs would hold the window still for that long.
      const store = db.transaction('history').store;
      const groups: HistoryGroup[] = [];
      for (;;) {
        const after = groups.length ? IDBKeyRange.lowerBound(groups[groups.length - 1].id, true) : null;
        const slice = await store.getAll(after, HISTORY_SLICE);
        eachSlice?.(slice);
        groups.push(...slice);
        if (slice.length < HISTORY_SLICE) return groups;
      }
    } catch (error) {
      console.error('Failed to get all history:', error);
      return [];
    }
  }

  async deleteHistoryGroup(id: string): Promise<void> {
    const db = await this.database();
    try {
      await db.delete('history', id);
    } catch (error) {
      console.error('Failed to delete history group:', error);
    }
  }

  async clearAllHistory(): Promise<void> {
    const db = await this.database();
    try {
      await db.clear('history');
    } catch (error) {
      console.error('Failed to clear history:', error);
    }
  }

  async addBatchEvent(event: Omit<BatchEvent, 'eventId'>): Promise<void> {
    const db = await this.database();
    try {
      await db.add('batchEvents', jsonCopy(event) as BatchEvent);
    } catch (error) {
      console.error('Failed to add batch event:', error);
      throw new Error('Failed to add batch event');
    }
  }

  async getBatchEvents(batchId: string): Promise<BatchEvent[]> {
    const db = await this.database();
    try {
      // An exact-key range: an undefined identifier must not read the whole index.
      return await db.getAllFromIndex('batchEvents', 'by-batchId', IDBKeyRange.only(batchId));
    } catch (error) {
      console.error('Failed to get batch events:', error);
      return [];
    }
  }

  async getAllBatchEvents(): Promise<BatchEvent[]> {
    const db = await this.database();
    try {
      return await db.getAll('batchEvents');
    } catch (error) {
      console.error('Failed to get all batch events:', error);
      return [];
    }
  }
}

export const storageService = new StorageService();
