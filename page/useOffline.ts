import { onMounted, onUnmounted, ref, type Ref } from 'vue';

export interface HostListenerHandle {
  remove?: () => unknown;
}

/** App object of a mobile host (back button, pause and resume, exit). */
export interface HostAppPlugin {
  addListener?: (eventName: string, callback: (event?: unknown) => void) => unknown;
  exitApp?: () => unknown;
}

/** Network object of a mobile host. */
export interface HostNetworkPlugin {
  addListener?: (eventName: string, callback: (status: { connected: boolean }) => void) => unknown;
}

interface HostPlugins {
  App?: HostAppPlugin;
  Network?: HostNetworkPlugin;
}

/** Looks up an optional plugin of the mobile runtime; on the desktop there is none. */
export function hostPlugin<K extends keyof HostPlugins>(name: K): HostPlugins[K] | undefined {
  const runtime = (globalThis as { Capacitor?: { Plugins?: HostPlugins } }).Capacitor;
  return runtime?.Plugins?.[name];
}

export function useOffline(): { isOffline: Ref<boolean> } {
  const isOffline = ref(!navigator.onLine);
  const onOnline = () => {
    isOffline.value = false;
  };
  const onOffline = () => {
    isOffline.value = true;
  };

  onMounted(() => {
    window.addEventListener('online', onOnline);
    window.addEventListener('offline', onOffline);
    const notAvailable = () => console.log('Capacitor Network plugin not available');
    try {
      const network = hostPlugin('Network');
      if (network?.addListener) {
        const attached = network.addListener('networkStatusChange', (status) => {
          isOffline.value = !status.connected;
        });
        // The host may refuse asynchronously as well.
        if (attached instanceof Promise) attached.catch(notAvailable);
      }
    } catch {
      notAvailable();
    }
  });

  onUnmounted(() => {
    window.removeEventListener('online', onOnline);
    window.removeEventListener('offline', onOffline);
  });

  return { isOffline };
}
