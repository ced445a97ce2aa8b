// Display helpers shared by the cards and the scoring panels.
import { timeOf } from './postFields';
import type { ScoringProgress } from './types';

/** Whole numbers as 999, 1.3K, 1000.0K, 1.0M; the band is chosen before rounding. */
export function formatCount(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1) + 'M';
  if (n >= 1_000) return (n / 1_000).toFixed(1) + 'K';
  return String(n);
}

/** "now", "5m ago", "3h ago", "2d ago", else the local date of the time; nothing for an unreadable time. */
export function formatRelativeTime(iso: unknown, now: number = Date.now()): string {
  const time = timeOf(iso);
  if (time === null) return '';
  const then = new Date(time);
  const elapsed = now - time;
  const minutes = Math.floor(elapsed / 60_000);
  const hours = Math.floor(elapsed / 3_600_000);
  const days = Math.floor(elapsed / 86_400_000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  if (days < 7) return `${days}d ago`;
  return then.toLocaleDateString();
}

/** Share of a run done, in whole percent, halves upward. */
export function progressPercent(processed: number, total: number): number {
  return total > 0 ? Math.round((processed / total) * 100) : 0;
}

/** Scoring time left, from the pace so far; "Calculating..." until the first score. */
export function formatTimeRemaining(total: number, scored: number, elapsedMs: number): string {
  if (scored <= 0) return 'Calculating...';
  const seconds = Math.ceil(((total - scored) * elapsedMs) / scored / 1000);
  if (seconds < 60) return `~${seconds}s remaining`;
  return `~${Math.ceil(seconds / 60)}m remaining`;
}

/** The record for a new count, or null while there is no run to show (total 0). */
export function progressFrom(processed: number, total: number): ScoringProgress | null {
  if (total <= 0) return null;
  return { processed, total, percent: progressPercent(processed, total) };
}

/** What a scoring panel shows; without a record the run is at its start: 0 of the total. */
export function progressDisplay(record: ScoringProgress | null, total: number): { text: string; percent: number } {
  if (!record) return { text: `0 / ${total}`, percent: 0 };
  return { text: `${record.processed} / ${record.total}`, percent: record.percent };
}
