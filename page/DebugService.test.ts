import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DebugService } from './DebugService';

const INFO = 'color: #0ea5e9; font-weight: bold;';
const API = 'color: #10b981; font-weight: bold;';
const ERROR = 'color: #ef4444; font-weight: bold;';

describe('DebugService', () => {
  let log: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    log = vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('writes its two start-up lines and keeps only the second as an entry', () => {
    const service = new DebugService();
    expect(log.mock.calls).toEqual([
      ['%c[DebugService] Initialized', API],
      ['%c[DebugService] Debug service initialized | {}', INFO],
    ]);
    expect(service.logs).toHaveLength(1);
    expect(service.logs[0]).toMatchObject({ level: 'info', source: 'DebugService', message: 'Debug service initialized', data: {} });
    expect(service.logs[0].timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it('keeps exactly the newest 500 entries, oldest first', () => {
    const service = new DebugService();
    for (let i = 0; i < 500; i++) service.log('T', `m${i}`);
    expect(service.logs).toHaveLength(500);
    expect(service.logs[0].message).toBe('m0');
    expect(service.logs[499].message).toBe('m499');
    service.log('T', 'one more');
    expect(service.logs[0].message).toBe('m1');
  });

  it.each([
    ['no data', undefined, '%c[S] msg'],
    ['null', null, '%c[S] msg'],
    ['false', false, '%c[S] msg'],
    ['zero', 0, '%c[S] msg'],
    ['empty text', '', '%c[S] msg'],
    ['empty record', {}, '%c[S] msg | {}'],
    ['a number', 7, '%c[S] msg | 7'],
    ['a text', 'x', '%c[S] msg | "x"'],
    ['undefined fields', { a: 1, b: undefined }, '%c[S] msg | {"a":1}'],
    ['an error object', new Error('boom'), '%c[S] msg | {}'],
  ])('line format with %s', (_name, data, line) => {
    const service = new DebugService();
    log.mockClear();
    service.log('S', 'msg', data);
    expect(log.mock.calls).toEqual([[line, INFO]]);
  });

  it('cuts the JSON text at 200 code units without an ellipsis', () => {
    const service = new DebugService();
    log.mockClear();
    const data = { text: 'é'.repeat(300) };
    service.error('S', 'm', data);
    const [line, style] = log.mock.calls[0];
    expect(style).toBe(ERROR);
    expect(line).toBe('%c[S] m | ' + JSON.stringify(data).slice(0, 200));
    expect(log).toHaveBeenCalledTimes(1);
    expect(service.logs.at(-1)?.data).toBe(data);
  });

  it('adds the full data line for api entries with truthy data only', () => {
    const service = new DebugService();
    log.mockClear();
    const data = { q: 'cats' };
    service.apiLog('BlueskyService', 'Searching', data);
    service.apiLog('BlueskyService', 'Nothing', 0);
    expect(log.mock.calls).toEqual([
      ['%c[BlueskyService] Searching | {"q":"cats"}', API],
      ['  Full data:', data],
      ['%c[BlueskyService] Nothing', API],
    ]);
    expect(log.mock.calls[1][1]).toBe(data);
  });

  it('shows data without a JSON text as plain text', () => {
    const service = new DebugService();
    log.mockClear();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const opaque = { toJSON: () => undefined, toString: () => 'opaque' };
    service.log('S', 'cycle', cyclic);
    service.log('S', 'big', 10n);
    service.log('S', 'opaque', opaque);
    service.log('S', 'long', { toJSON: () => undefined, toString: () => 'y'.repeat(300) });
    expect(log.mock.calls).toEqual([
      ['%c[S] cycle | [object Object]', INFO],
      ['%c[S] big | 10', INFO],
      ['%c[S] opaque | opaque', INFO],
      [`%c[S] long | ${'y'.repeat(200)}`, INFO],
    ]);
    expect(service.logs.map((e) => e.message).slice(-4)).toEqual(['cycle', 'big', 'opaque', 'long']);
  });

  it('answers the style of each level and nothing for others', () => {
    const service = new DebugService();
    expect(['info', 'warn', 'error', 'debug', 'api', 'trace', 'constructor'].map((l) => service.getConsoleStyle(l))).toEqual([
      INFO,
      'color: #f59e0b; font-weight: bold;',
      ERROR,
      'color: #8b5cf6; font-weight: bold;',
      API,
      undefined,
      undefined,
    ]);
  });
});
