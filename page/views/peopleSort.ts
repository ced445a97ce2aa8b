export type PeopleSortKey = 'compatibility' | 'followers' | 'posts' | 'newest';

export const PEOPLE_SORT_PILLS: ReadonlyArray<{ key: PeopleSortKey; label: string }> = [
  { key: 'compatibility', label: 'Score' },
  { key: 'followers', label: 'Popular' },
  { key: 'posts', label: 'Posts' },
  { key: 'newest', label: 'New' },
];
