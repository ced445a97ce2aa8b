import type { LogEntry, LogLevel } from './types';

const STYLES: Record<LogLevel, string> = {
  info: 'color: #0ea5e9; font-weight: bold;',
  warn: 'color: #f59e0b; font-weight: bold;',
  error: 'color: #ef4444; font-weight: bold;',
  debug: 'color: #8b5cf6; font-weight: bold;',
  api: 'color: #10b981; font-weight: bold;',
};

const DATA_PREVIEW_LENGTH = 200;

// A value that has no JSON text (a function, a cycle, a bigint) must not break the caller's log call.
function jsonPreview(data: unknown): string {
  let text: string | undefined;
  try {
    text = JSON.stringify(data);
  } catch {
    text = undefined;
  }
  return (text ?? String(data)).substring(0, DATA_PREVIEW_LENGTH);
}

export class DebugService {
  logs: LogEntry[] = [];
  maxLogs = 500;

  constructor() {
    console.log('%c[DebugService] Initialized', STYLES.api);
    this.log('DebugService', 'Debug service initialized', {}, 'info');
  }

  log(source: string, message: string, data?: unknown, level: LogLevel = 'info'): void {
    const entry: LogEntry = { timestamp: new Date().toISOString(), level, source, message, data };
    this.logs.push(entry);
    if (this.logs.length > this.maxLogs) {
      this.logs.splice(0, this.logs.length - this.maxLogs);
    }

    let text = `%c[${source}] ${message}`;
    if (data) text += ` | ${jsonPreview(data)}`;
    console.log(text, this.getConsoleStyle(level));

    if (level === 'api' && data) {
      console.log('  Full data:', data);
    }
  }

  apiLog(source: string, message: string, data?: unknown): void {
    this.log(source, message, data, 'api');
  }

  error(source: string, message: string, data?: unknown): void {
    this.log(source, message, data, 'error');
  }

  getConsoleStyle(level: string): string | undefined {
    return Object.prototype.hasOwnProperty.call(STYLES, level) ? STYLES[level as LogLevel] : undefined;
  }
}

export const debugService = new DebugService();
