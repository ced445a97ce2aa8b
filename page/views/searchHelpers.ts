/** The query after a suggested keyword is added: no duplicate check, blanks around the query dropped. */
export function appendKeyword(query: string, keyword: string): string {
  const trimmed = query.trim();
  return trimmed ? `${trimmed} ${keyword}` : keyword;
}

/**
 * Distinct non-empty author DIDs in order of first appearance. Authors are looked up by DID:
 * a handle may have changed since the post was indexed, and every author whose handle no
 * longer verifies shares the one handle "handle.invalid", which names nobody.
 */
export function distinctAuthorDids(posts: ReadonlyArray<{ author?: { did?: string } }>): string[] {
  const seen = new Set<string>();
  for (const post of posts) {
    const did = post.author?.did;
    if (did) seen.add(did);
  }
  return [...seen];
}

export function chunk<T>(items: readonly T[], size: number): T[][] {
  const chunks: T[][] = [];
  for (let i = 0; i < items.length; i += size) chunks.push(items.slice(i, i + size));
  return chunks;
}
