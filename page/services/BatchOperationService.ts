import { storageService } from './StorageService';
import type { BatchEvent, BatchEventType, BatchItemId, BatchState, BatchStatus } from '../types';

export interface BatchFilter {
  status?: BatchStatus | '';
  operationType?: string;
}

const LIFECYCLE_STATUS: Partial<Record<BatchEventType, BatchStatus>> = {
  BATCH_STARTED: 'active',
  BATCH_RESUMED: 'active',
  BATCH_PAUSED: 'paused',
  BATCH_COMPLETED: 'completed',
  BATCH_CANCELLED: 'cancelled',
};

interface BatchSummary {
  batchId: string;
  firstLifecycle: number; // position in the log, -1 until one is seen
  selectionStatus: BatchStatus | null;
  lastEvent: BatchEvent;
}

/** Append-only event log of batch runs; every state is rebuilt by replay. */
export class BatchOperationService {
  private async append(batchId: string, type: BatchEventType, payload: Record<string, unknown>, operationType?: string): Promise<void> {
    const event: Omit<BatchEvent, 'eventId'> = { batchId, type, payload, timestamp: Date.now() };
    if (type === 'BATCH_STARTED') event.operationType = operationType;
    await storageService.addBatchEvent(event);
  }

  async startBatch(
    batchId: string,
    operationType: string,
    itemIds: BatchItemId[],
    model: string | undefined,
    topicSummary: string,
  ): Promise<void> {
    await this.append(batchId, 'BATCH_STARTED', { operationType, totalItems: itemIds.length, itemIds, model, topicSummary }, operationType);
  }

  async recordItemProcessed(batchId: string, itemId: BatchItemId, success: boolean, data?: unknown, error?: string): Promise<void> {
    await this.append(batchId, 'ITEM_PROCESSED', { itemId, success, data, error });
  }

  async pauseBatch(batchId: string, reason: string): Promise<void> {
    await this.append(batchId, 'BATCH_PAUSED', { reason });
  }

  async resumeBatch(batchId: string): Promise<void> {
    await this.append(batchId, 'BATCH_RESUMED', {});
  }

  async completeBatch(batchId: string): Promise<void> {
    await this.append(batchId, 'BATCH_COMPLETED', {});
  }

  async cancelBatch(batchId: string): Promise<void> {
    await this.append(batchId, 'BATCH_CANCELLED', {});
  }

  async getBatchState(batchId: string): Promise<BatchState | null> {
    const events = await storageService.getBatchEvents(batchId);
    if (events.length === 0) return null;
    const started = events.find((e) => e.type === 'BATCH_STARTED');
    if (!started) return null;
    const start = started.payload as {
      totalItems: number;
      operationType: string;
      model?: string;
      topicSummary: string;
      itemIds: BatchItemId[];
    };

    let status: BatchStatus = 'active';
    const processedItemIds = new Set<BatchItemId>();
    const failedItemIds = new Map<BatchItemId, string>();
    let successCount = 0;
    let failureCount = 0;

    // Events logged before the start still count.
    for (const event of events) {
      if (event.type === 'ITEM_PROCESSED') {
        const { itemId, success, error } = event.payload as {
          itemId: BatchItemId;
          success?: unknown;
          error?: unknown;
        };
        processedItemIds.add(itemId);
        if (success === true) {
          successCount++;
        } else {
          failureCount++;
          if (typeof error === 'string' && error !== '') failedItemIds.set(itemId, error);
        }
      } else if (event.type !== 'BATCH_STARTED') {
        status = LIFECYCLE_STATUS[event.type] ?? status;
      }
    }

    return {
      batchId,
      status,
      totalItems: start.totalItems,
      processedCount: processedItemIds.size,
      successCount,
      failureCount,
      operationType: start.operationType,
      model: start.model,
      topicSummary: start.topicSummary,
      itemIds: start.itemIds,
      processedItemIds,
      failedItemIds,
    };
  }

  /** One pass over the whole log; batches in order of their first event of any type. */
  private async summarize(): Promise<BatchSummary[]> {
    const events = await storageService.getAllBatchEvents();
    const byId = new Map<string, BatchSummary>();
    events.forEach((event, position) => {
      let summary = byId.get(event.batchId);
      if (!summary) {
        summary = { batchId: event.batchId, firstLifecycle: -1, selectionStatus: null, lastEvent: event };
        byId.set(event.batchId, summary);
      }
      summary.lastEvent = event;
      const lifecycle = LIFECYCLE_STATUS[event.type];
      if (lifecycle) {
        if (summary.firstLifecycle < 0) summary.firstLifecycle = position;
        summary.selectionStatus = lifecycle;
      }
    });
    return [...byId.values()];
  }

  async getActiveBatch(): Promise<BatchState | null> {
    const batches = await this.summarize();
    for (const batch of batches) {
      if (batch.selectionStatus !== 'active' && batch.selectionStatus !== 'paused') continue;
      const state = await this.getBatchState(batch.batchId);
      if (state) return state;
    }
    return null;
  }

  async getPausedBatch(): Promise<BatchState | null> {
    const paused = (await this.summarize())
      .filter((b) => b.selectionStatus === 'paused')
      .sort((a, b) => a.firstLifecycle - b.firstLifecycle);
    let choice: string | null = null;
    let bestTime = 0;
    for (const batch of paused) {
      // Strictly greater: on a tie the batch whose lifecycle began first stays chosen.
      if (batch.lastEvent.timestamp > bestTime) {
        choice = batch.batchId;
        bestTime = batch.lastEvent.timestamp;
      }
    }
    return choice === null ? null : this.getBatchState(choice);
  }

  async getAllBatches(filter?: BatchFilter): Promise<BatchState[]> {
    const states: BatchState[] = [];
    for (const batch of await this.summarize()) {
      const state = await this.getBatchState(batch.batchId);
      if (!state) continue;
      if (filter?.status && filter.status !== state.status) continue;
      if (filter?.operationType && filter.operationType !== state.operationType) continue;
      states.push(state);
    }
    return states;
  }

  async getProcessedItemIds(batchId: string): Promise<Set<BatchItemId>> {
    return (await this.getBatchState(batchId))?.processedItemIds ?? new Set();
  }

  async getFailedItems(batchId: string): Promise<Map<BatchItemId, string>> {
    return (await this.getBatchState(batchId))?.failedItemIds ?? new Map();
  }
}

export const batchOperationService = new BatchOperationService();
