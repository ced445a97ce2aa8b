import { describe, expect, it } from 'vitest';
import { messageOf } from './errors';

describe('messageOf', () => {
  it.each<[string, unknown, string]>([
    ['an Error', new Error('Search failed: boom'), 'Search failed: boom'],
    ['an Error of another kind', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['an Error without a message', new Error(), ''],
    ['a DOMException', new DOMException('The operation was aborted.', 'AbortError'), 'The operation was aborted.'],
    ['a plain record with a message', { message: 'Storage initialization failed' }, 'Storage initialization failed'],
    // Thrown values without a text message are shown as text themselves.
    ['a text', 'boom', 'boom'],
    ['the empty text', '', ''],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['a plain record without a message', { code: 7 }, '[object Object]'],
    ['a record whose message is no text', { message: 7 }, '[object Object]'],
    ['a record with its own text form', { toString: () => 'custom failure' }, 'custom failure'],
  ])('%s', (_name, thrown, message) => {
    expect(messageOf(thrown)).toBe(message);
  });
});
