export interface RecordedRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  rawQuery: string;
  headers: Record<string, string | string[] | undefined>;
  origin: string | undefined;
  body: string;
  json: any;
}

export interface FakeServer {
  readonly url: string;
  readonly host: string;
  readonly port: number;
  requests: RecordedRequest[];
  requestsTo(suffix: string): RecordedRequest[];
  clearRequests(): void;
  down(): Promise<void>;
  up(): Promise<void>;
  dropConnections(): void;
  close(): Promise<void>;
}

export const HOST: string;
export function sleep(ms: number): Promise<void>;
