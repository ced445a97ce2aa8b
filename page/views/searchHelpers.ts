/** The query after a suggested keyword is added: no duplicate check, blanks around the query dropped. */
export function appendKeyword(query: string, keyword: string): string {
  const trimmed = query.trim();
  return trimmed ? `${trimmed} ${keyword}` : keyword;
}

/** Distinct non-empty author handles in order of first appearance. */
export function distinctHandles(posts: ReadonlyArray<{ author?: { handle?: string } }>): string[] {
  const seen = new Set<string>();
  for (const post of posts) {
    const handle = post.author?.handle;
    if (handle) seen.add(handle);
  }
  return [...seen];
}

export function chunk<T>(items: readonly T[], size: number): T[][] {
  const chunks: T[][] = [];
  for (let i = 0; i < items.length; i += size) chunks.push(items.slice(i, i + size));
  return chunks;
}
