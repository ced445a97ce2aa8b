import { describe, expect, it } from 'vitest';
import { avatarInitial, postUrl, profileUrl, scoreBadge, stripWrappingQuotes } from './postCardHelpers';
import type { Post } from '../types';

describe('relevance badge', () => {
  it.each([
    [{ isSpam: false, relevance: 100 }, '100% Relevant', 'badge badge-success'],
    [{ isSpam: false, relevance: 80 }, '80% Relevant', 'badge badge-success'],
    [{ isSpam: false, relevance: 79 }, '79% Relevant', 'badge badge-warning'],
    [{ isSpam: false, relevance: 60 }, '60% Relevant', 'badge badge-warning'],
    [{ isSpam: false, relevance: 59 }, '59% Relevant', 'badge badge-danger'],
    [{ isSpam: false, relevance: 30 }, '30% Relevant', 'badge badge-danger'],
    [{ isSpam: true, relevance: 12 }, 'SPAM', 'badge badge-danger'],
    [{ isSpam: true, relevance: 0 }, 'SPAM', 'badge badge-danger'],
  ])('%o', (score, text, classes) => {
    expect(scoreBadge(score)).toEqual({ text, classes });
  });

  it('shows nothing for an unscored post', () => {
    expect(scoreBadge(undefined)).toBeNull();
  });
});

describe('reply draft quotes', () => {
  it.each([
    ['"Great point!\'', 'Great point!'],
    ['"Great point!', 'Great point!'],
    ["Great point!'", 'Great point!'],
    ["'Great point!'", 'Great point!'],
    ['""Great point!""', '"Great point!"'],
    ['"', ''],
    ["'", ''],
    ['It\'s "fine" here', 'It\'s "fine" here'],
    ['', ''],
  ])('%j -> %j', (answer, draft) => {
    expect(stripWrappingQuotes(answer)).toBe(draft);
  });
});

describe('links and avatar disc', () => {
  const post = {
    uri: 'at://did:plc:abc123/app.bsky.feed.post/3kxyzrkey',
    author: { did: 'did:plc:abc123', handle: 'alice.example' },
    record: { text: 'hi' },
    indexedAt: '2026-01-01T00:00:00.000Z',
  } as Post;

  it('points the post link at the author did and the record key', () => {
    expect(postUrl(post)).toBe('https://bsky.app/profile/did:plc:abc123/post/3kxyzrkey');
  });

  it('inserts the handle unchanged in the profile link', () => {
    expect(profileUrl('alice.example')).toBe('https://bsky.app/profile/alice.example');
  });

  it.each([
    ['alice.example', 'A'],
    ['zed', 'Z'],
    ['', 'U'],
  ])('initial of %j is %s', (handle, initial) => {
    expect(avatarInitial(handle)).toBe(initial);
  });
});
