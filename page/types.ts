// Records shared across the page. Server views carry more members than listed; only these are read.

export interface PostAuthor {
  did: string;
  handle: string;
  displayName?: string;
  avatar?: string;
  [key: string]: unknown;
}

export interface Post {
  uri: string;
  cid?: string;
  author: PostAuthor;
  record: { text?: string; [key: string]: unknown };
  indexedAt: string;
  likeCount?: number;
  repostCount?: number;
  replyCount?: number;
  [key: string]: unknown;
}

export interface Profile {
  did: string;
  handle: string;
  displayName?: string;
  avatar?: string;
  description?: string;
  followersCount?: number;
  followsCount?: number;
  postsCount?: number;
  [key: string]: unknown;
}

export interface PostSearchResult {
  posts: Post[];
  cursor?: string;
  hitsTotal?: number;
}

/** The account server's session answer, kept whole. */
export interface Session {
  accessJwt: string;
  refreshJwt: string;
  handle: string;
  did: string;
  [key: string]: unknown;
}

export interface Person {
  did: string;
  handle: string;
  displayName: string;
  avatar?: string;
  description: string;
  followersCount: number;
  followsCount: number;
  postsCount: number;
  firstSeenAt: string;
  lastUpdatedAt: string;
  compatibilityScore?: number;
}

export interface PostScore {
  isSpam: boolean;
  relevance: number;
}

export interface SearchRun {
  runId: string;
  date: string;
  limit: number;
  totalPosts: number;
  relevantCount: number;
  spamCount: number;
  totalRelevanceScore: number;
  postsScoredForRelevance: number;
  totalLikes: number;
  totalReposts: number;
  totalReplies: number;
  authorDids: string[];
  firstPostDate?: string;
  lastPostDate?: string;
}

export interface HistoryGroup {
  id: string;
  keywords: string;
  postSummary: string;
  runs: SearchRun[];
  firstRan: string;
  lastUpdated: string;
}

export interface GroupStats {
  totalPosts: number;
  spamCount: number;
  uniqueAuthors: number;
  avgRelevance: number;
  avgLikes: number;
  avgReposts: number;
  avgReplies: number;
}

export type Theme = 'light' | 'dark';

export interface UserSettings {
  theme: Theme;
  ollamaHost: string;
  ollamaPort: number | '';
  selectedModel: string;
  scoringModel: string;
  brandVoice: string;
  authorBio: string;
}

export interface ModelInfo {
  name: string;
  [key: string]: unknown;
}

export type LogLevel = 'info' | 'warn' | 'error' | 'debug' | 'api';

export interface LogEntry {
  timestamp: string;
  level: LogLevel;
  source: string;
  message: string;
  data?: unknown;
}

export type BatchEventType = 'BATCH_STARTED' | 'ITEM_PROCESSED' | 'BATCH_PAUSED' | 'BATCH_RESUMED' | 'BATCH_COMPLETED' | 'BATCH_CANCELLED';

export type BatchItemId = string | number;

export interface BatchEvent {
  batchId: string;
  type: BatchEventType;
  payload: Record<string, unknown>;
  timestamp: number;
  operationType?: string;
  eventId?: number;
}

export type BatchStatus = 'active' | 'paused' | 'completed' | 'cancelled';

export interface BatchState {
  batchId: string;
  status: BatchStatus;
  totalItems: number;
  processedCount: number;
  successCount: number;
  failureCount: number;
  operationType: string;
  model: string | undefined;
  topicSummary: string;
  itemIds: BatchItemId[];
  processedItemIds: Set<BatchItemId>;
  failedItemIds: Map<BatchItemId, string>;
}

/** Progress of a scoring panel: processed / total, percent rounded halves up. */
export interface ScoringProgress {
  processed: number;
  total: number;
  percent: number;
}
