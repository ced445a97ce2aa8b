// Drives the scoring runs under fake timers while their requests travel over
// real loopback sockets (the clock itself lives in the shared clock kit).
import { onDrivenClock } from '../clockTestKit';

export { drive, settlesAt, useDrivenClock } from '../clockTestKit';

/** Points the stored settings at a loopback model server and runs the connection test. */
export async function connectModelServer(port: number): Promise<void> {
  const record = {
    theme: 'light',
    ollamaHost: '127.0.0.1',
    ollamaPort: port,
    selectedModel: '',
    scoringModel: '',
    brandVoice: '',
    authorBio: '',
  };
  localStorage.setItem('CapacitorStorage.user_settings', JSON.stringify(record));
  const { ollamaService } = await import('../services/OllamaService');
  // On fake time, so a busy machine cannot run out the test's 5 s.
  if (!(await onDrivenClock(() => ollamaService.testConnection()))) throw new Error('model server not reachable');
}
