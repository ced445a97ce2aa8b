import { WEB_CLIENT_URL } from '../config';
import type { Post, PostScore } from '../types';

export interface ScoreBadge {
  text: string;
  classes: string;
}

/** The badge of a scored post, or null when the score row has nothing to show. */
export function scoreBadge(score: PostScore | undefined): ScoreBadge | null {
  if (!score) return null;
  if (score.isSpam) return { text: 'SPAM', classes: 'badge badge-danger' };
  if (score.relevance === undefined || score.relevance === null) return null;
  const band = score.relevance >= 80 ? 'badge-success' : score.relevance >= 60 ? 'badge-warning' : 'badge-danger';
  return { text: `${score.relevance}% Relevant`, classes: `badge ${band}` };
}

/** Models like to wrap drafts in quotes; drop one at each end, independently. */
export function stripWrappingQuotes(text: string): string {
  return text.replace(/^["']/, '').replace(/["']$/, '');
}

export function postUrl(post: Post): string {
  const rkey = post.uri.split('/').pop() ?? '';
  return `${WEB_CLIENT_URL}/profile/${post.author.did}/post/${rkey}`;
}

export function avatarInitial(handle: string): string {
  return handle ? handle.charAt(0).toUpperCase() : 'U';
}
