import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openDB } from 'idb';
import type { BatchOperationService } from './BatchOperationService';
import type { StorageService } from './StorageService';
import type { BatchItemId, BatchState } from '../types';

let batches: BatchOperationService;
let storage: StorageService;

// Fresh database and fresh singletons per test: the service talks to the shared store instance.
beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  vi.resetModules();
  ({ batchOperationService: batches } = await import('./BatchOperationService'));
  ({ storageService: storage } = await import('./StorageService'));
});

afterEach(() => {
  vi.restoreAllMocks();
});

type Step = () => Promise<void>;
const at =
  (time: number, write: () => Promise<void>): Step =>
  async () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(time);
    try {
      await write();
    } finally {
      now.mockRestore();
    }
  };
const start = (id: string, t = 1, items: BatchItemId[] = ['a', 'b', 'c'], kind = 'scoring') =>
  at(t, () => batches.startBatch(id, kind, items, 'llama3', `topic ${id}`));
const item = (id: string, itemId: BatchItemId, success: boolean, error?: string, t = 1) =>
  at(t, () => batches.recordItemProcessed(id, itemId, success, { n: 1 }, error));
const pause = (id: string, t = 1) => at(t, () => batches.pauseBatch(id, 'backgroundApp'));
const resume = (id: string, t = 1) => at(t, () => batches.resumeBatch(id));
const complete = (id: string, t = 1) => at(t, () => batches.completeBatch(id));
const cancel = (id: string, t = 1) => at(t, () => batches.cancelBatch(id));

async function run(steps: Step[]): Promise<void> {
  for (const step of steps) await step();
}

const ids = (states: BatchState[]) => states.map((s) => s.batchId);

describe('replay of one batch', () => {
  it.each<[string, Step[], Partial<BatchState> | null, [BatchItemId, string][]]>([
    ['no events', [], null, []],
    ['item events only', [item('b', 'a', true), pause('b')], null, []],
    ['a plain start', [start('b')], { status: 'active', totalItems: 3, processedCount: 0, successCount: 0, failureCount: 0 }, []],
    [
      'events before the start count',
      [item('b', 'x', false, 'early'), pause('b'), start('b'), item('b', 'y', true)],
      { status: 'paused', processedCount: 2, successCount: 1, failureCount: 1 },
      [['x', 'early']],
    ],
    [
      'a failure then a success of one item',
      [start('b'), item('b', 'a', false, 'first'), item('b', 'a', true)],
      { processedCount: 1, successCount: 1, failureCount: 1 },
      [['a', 'first']],
    ],
    [
      'a later error text replaces the earlier one in place',
      [start('b'), item('b', 'a', false, 'one'), item('b', 'b', false, 'other'), item('b', 'a', false, 'two')],
      { processedCount: 2, failureCount: 3 },
      [
        ['a', 'two'],
        ['b', 'other'],
      ],
    ],
    [
      'failures without an error text leave no entry',
      [start('b'), item('b', 'a', false), item('b', 'b', false, '')],
      { processedCount: 2, failureCount: 2 },
      [],
    ],
    [
      'item 1 and item "1" are two items',
      [start('b', 1, [1, '1']), item('b', 1, true), item('b', '1', false, 'text id')],
      { processedCount: 2, successCount: 1, failureCount: 1, itemIds: [1, '1'] },
      [['1', 'text id']],
    ],
    [
      'totals come from the first start only',
      [start('b', 1, ['a', 'b', 'c'], 'scoring'), item('b', 'd', true), item('b', 'e', true), start('b', 2, ['z'], 'other')],
      { totalItems: 3, processedCount: 2, operationType: 'scoring', itemIds: ['a', 'b', 'c'] },
      [],
    ],
    [
      'only a success of exactly true counts as one',
      [start('b'), item('b', 'a', 1 as unknown as boolean, 'one'), item('b', 'b', 'true' as unknown as boolean)],
      { processedCount: 2, successCount: 0, failureCount: 2 },
      [['a', 'one']],
    ],
    ['resume after completed', [start('b'), complete('b'), resume('b')], { status: 'active' }, []],
    ['a start after completed keeps completed', [start('b'), complete('b'), start('b')], { status: 'completed' }, []],
    ['cancelled', [start('b'), pause('b'), cancel('b')], { status: 'cancelled' }, []],
    ['other batches do not count', [start('b'), item('other', 'a', true), pause('other')], { status: 'active', processedCount: 0 }, []],
  ])('%s', async (_name, steps, expected, failed) => {
    await run(steps);
    const state = await batches.getBatchState('b');
    if (expected === null) {
      expect(state).toBeNull();
      expect(await batches.getProcessedItemIds('b')).toEqual(new Set());
      expect(await batches.getFailedItems('b')).toEqual(new Map());
      return;
    }
    expect(state).toMatchObject(expected);
    expect([...state!.failedItemIds]).toEqual(failed);
    expect(await batches.getFailedItems('b')).toEqual(state!.failedItemIds);
    expect(await batches.getProcessedItemIds('b')).toEqual(state!.processedItemIds);
  });

  it('builds the state with every member in order, and processed ids in first-seen order', async () => {
    await run([start('b'), item('b', 'c', true), item('b', 'a', false, 'bad'), item('b', 'c', true)]);
    const state = await batches.getBatchState('b');
    expect(Object.keys(state!)).toEqual([
      'batchId',
      'status',
      'totalItems',
      'processedCount',
      'successCount',
      'failureCount',
      'operationType',
      'model',
      'topicSummary',
      'itemIds',
      'processedItemIds',
      'failedItemIds',
    ]);
    expect(state).toEqual({
      batchId: 'b',
      status: 'active',
      totalItems: 3,
      processedCount: 2,
      successCount: 2,
      failureCount: 1,
      operationType: 'scoring',
      model: 'llama3',
      topicSummary: 'topic b',
      itemIds: ['a', 'b', 'c'],
      processedItemIds: new Set(['c', 'a']),
      failedItemIds: new Map([['a', 'bad']]),
    });
  });
});

describe('stored events', () => {
  it('are built in member order with the current time, undefined members absent', async () => {
    await at(1234, () => batches.startBatch('b', 'scoring', ['a'], undefined, 'sum'))();
    await at(1235, () => batches.recordItemProcessed('b', 'a', false))();
    await at(1236, () => batches.pauseBatch('b', 'backgroundApp'))();
    await at(1237, () => batches.resumeBatch('b'))();
    const events = await storage.getAllBatchEvents();
    expect(events.map((e) => Object.keys(e))).toEqual([
      ['batchId', 'type', 'payload', 'timestamp', 'operationType', 'eventId'],
      ['batchId', 'type', 'payload', 'timestamp', 'eventId'],
      ['batchId', 'type', 'payload', 'timestamp', 'eventId'],
      ['batchId', 'type', 'payload', 'timestamp', 'eventId'],
    ]);
    expect(events).toEqual([
      {
        batchId: 'b',
        type: 'BATCH_STARTED',
        payload: { operationType: 'scoring', totalItems: 1, itemIds: ['a'], topicSummary: 'sum' },
        timestamp: 1234,
        operationType: 'scoring',
        eventId: 1,
      },
      { batchId: 'b', type: 'ITEM_PROCESSED', payload: { itemId: 'a', success: false }, timestamp: 1235, eventId: 2 },
      { batchId: 'b', type: 'BATCH_PAUSED', payload: { reason: 'backgroundApp' }, timestamp: 1236, eventId: 3 },
      { batchId: 'b', type: 'BATCH_RESUMED', payload: {}, timestamp: 1237, eventId: 4 },
    ]);
    expect(Object.keys(events[0].payload)).toEqual(['operationType', 'totalItems', 'itemIds', 'topicSummary']);
    expect((await batches.getBatchState('b'))!.model).toBeUndefined();
  });
});

describe('selections and listing', () => {
  it.each<[string, Step[], string | null, string | null, string[]]>([
    ['an empty log', [], null, null, []],
    ['item events only', [item('x', 'a', true)], null, null, []],
    ['active before paused by first event', [start('p', 1), pause('p', 2), start('a', 3)], 'p', 'p', ['p', 'a']],
    ['completed and cancelled are not selected', [start('c', 1), complete('c', 2), start('x', 3), cancel('x', 4)], null, null, ['c', 'x']],
    // Selection counts the late start as active; the answer keeps the replayed status.
    ['start after completed', [start('b', 1), complete('b', 2), start('b', 3)], 'b', null, ['b']],
    ['resume after completed', [start('b', 1), complete('b', 2), resume('b', 3)], 'b', null, ['b']],
    [
      'equal last timestamps: the earlier first lifecycle event wins the pause look-up',
      [item('late', 'i', true, undefined, 5), start('early', 1), start('late', 1), pause('early', 9), pause('late', 9)],
      'late',
      'early',
      ['late', 'early'],
    ],
    [
      'the newest last event of any type decides among paused batches',
      [start('one', 1), pause('one', 2), start('two', 3), pause('two', 4), item('one', 'a', true, undefined, 5)],
      'one',
      'one',
      ['one', 'two'],
    ],
    [
      'without the late item the newer pause wins',
      [start('one', 1), pause('one', 2), start('two', 3), pause('two', 4)],
      'one',
      'two',
      ['one', 'two'],
    ],
    [
      'a pause of a never-started batch with the newest event hides the others',
      [start('real', 1), pause('real', 2), pause('ghost', 3)],
      'real',
      null,
      ['real'],
    ],
    [
      'a never-started batch first in the log is passed over by the active look-up',
      [pause('ghost', 1), start('real', 2)],
      'real',
      null,
      ['real'],
    ],
  ])('%s', async (_name, steps, active, paused, listed) => {
    await run(steps);
    expect((await batches.getActiveBatch())?.batchId ?? null).toBe(active);
    expect((await batches.getPausedBatch())?.batchId ?? null).toBe(paused);
    expect(ids(await batches.getAllBatches())).toEqual(listed);
  });

  it('answers the replayed status from the active look-up', async () => {
    await run([start('b', 1), complete('b', 2), start('b', 3)]);
    expect((await batches.getActiveBatch())!.status).toBe('completed');
  });

  it.each<[string, Parameters<BatchOperationService['getAllBatches']>[0], string[]]>([
    ['no filter', undefined, ['s1', 'p1', 's2', 'c1']],
    ['empty filter', { status: '', operationType: '' }, ['s1', 'p1', 's2', 'c1']],
    ['status paused', { status: 'paused' }, ['p1', 's2']],
    ['kind alone', { status: '', operationType: 'people' }, ['p1', 'c1']],
    ['both must match', { status: 'paused', operationType: 'people' }, ['p1']],
    ['nothing matches', { status: 'cancelled' }, []],
  ])('filters the listing: %s', async (_name, filter, expected) => {
    await run([
      start('s1', 1, ['a'], 'scoring'),
      start('p1', 2, ['a'], 'people'),
      pause('p1', 3),
      start('s2', 4, ['a'], 'scoring'),
      pause('s2', 5),
      start('c1', 6, ['a'], 'people'),
      complete('c1', 7),
    ]);
    expect(ids(await batches.getAllBatches(filter))).toEqual(expected);
  });
});

describe('storage failures', () => {
  it('reach writers and readers as the store throws them', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    (await openDB('kestrova-lumeno', 4)).close();
    const calls: [string, () => Promise<unknown>][] = [
      ['startBatch', () => batches.startBatch('b', 'k', [], 'm', 't')],
      ['pauseBatch', () => batches.pauseBatch('b', 'backgroundApp')],
      ['getBatchState', () => batches.getBatchState('b')],
      ['getActiveBatch', () => batches.getActiveBatch()],
      ['getPausedBatch', () => batches.getPausedBatch()],
      ['getAllBatches', () => batches.getAllBatches()],
      ['getProcessedItemIds', () => batches.getProcessedItemIds('b')],
      ['getFailedItems', () => batches.getFailedItems('b')],
    ];
    for (const [name, call] of calls) await expect(call(), name).rejects.toThrow(/^Storage initialization failed$/);
  });

  it('an event that cannot be stored fails its writer and leaves the log without it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await start('b')();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(batches.recordItemProcessed('b', 'a', true, cyclic)).rejects.toThrow(/^Failed to add batch event$/);
    expect(await storage.getAllBatchEvents()).toHaveLength(1);
  });
});
