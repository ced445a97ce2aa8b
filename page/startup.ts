import { router } from './router';
import { hostPlugin } from './useOffline';
import { storageService } from './services/StorageService';
import { cryptoService } from './services/CryptoService';
import { batchOperationService } from './services/BatchOperationService';
import { initializeSettings } from './stores/useSettings';
import { endSessionRestore, resumeSession, useAuth } from './stores/useAuth';
import { loadHistory } from './stores/useHistory';
import { loadPeople } from './stores/usePeople';

const VIEWPORT_CONTENT = 'width=device-width, initial-scale=1.0, viewport-fit=cover, user-scalable=yes';

/** Loads the stored state step by step; the interface is already live while this runs. */
export async function initializeApp(): Promise<void> {
  try {
    console.log('Initializing app...');
    await storageService.initialize();
    await cryptoService.initialize();
    await initializeSettings();
    const restored = await resumeSession();
    endSessionRestore();
    if (restored) {
      console.log('Session restored:', useAuth().session.value?.handle);
    }
    await loadHistory();
    await loadPeople();
    const paused = await batchOperationService.getPausedBatch();
    if (paused) console.log('Found paused batch operation:', paused.batchId);
    console.log('App initialized successfully');
  } catch (error) {
    console.error('Failed to initialize app:', error);
  } finally {
    // Stopped before the restore: nobody waits for one that never comes.
    endSessionRestore();
  }
}

export function setViewportMeta(): void {
  let meta = document.querySelector<HTMLMetaElement>('meta[name="viewport"]');
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = 'viewport';
    document.head.appendChild(meta);
  }
  meta.content = VIEWPORT_CONTENT;
}

/** Hooks into a mobile host when there is one; the desktop offers none. */
export function setupPlatformListeners(): void {
  try {
    const app = hostPlugin('App');
    if (app?.addListener) {
      app.addListener('backButton', () => {
        const current = router.currentRoute.value;
        if (current.name === 'search' || current.path === '/') {
          app.exitApp?.();
        } else {
          router.back();
        }
      });
      console.log('Android back button handler configured');

      app.addListener('pause', async () => {
        console.log('App paused - saving batch operation state');
        const active = await batchOperationService.getActiveBatch();
        if (active && active.status === 'active') {
          await batchOperationService.pauseBatch(active.batchId, 'backgroundApp');
        }
      });
      console.log('App pause listener configured');

      app.addListener('resume', async () => {
        console.log('App resumed - checking for interrupted batch operations');
        const paused = await batchOperationService.getPausedBatch();
        if (paused) console.log('Found paused batch operation:', paused.batchId);
      });
      console.log('App resume listener configured');
    }

    const network = hostPlugin('Network');
    if (network?.addListener) {
      network.addListener('networkStatusChange', (status) => {
        console.log('Network status:', status.connected ? 'online' : 'offline');
      });
      console.log('Network status listener configured');
    }
  } catch {
    console.log('Capacitor plugins not available (running in browser)');
  }
}

/** Runs once the document has been parsed, at once when it already has. */
export function whenDocumentParsed(run: () => void): void {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', run, { once: true });
  } else {
    run();
  }
}
