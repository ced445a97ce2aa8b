// Failures carry one human-readable message (a DOMException has one without being an Error in
// every engine); a thrown value without one is shown as text.
export function messageOf(err: unknown): string {
  const message = (err as { message?: unknown } | null | undefined)?.message;
  return typeof message === 'string' ? message : String(err);
}
