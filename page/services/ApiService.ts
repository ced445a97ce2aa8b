import { ACCOUNT_SERVER_URL } from '../config';

export interface RequestOptions {
  timeout?: number;
  /** The bearer of this one request in place of the client's token (the session refresh's). */
  bearer?: string;
}

/**
 * A failure answer of the account server. The status and the XRPC error name travel with the
 * message, so a caller can tell a refused token from a server that is only unwell.
 */
export class XrpcError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly error: string | null,
  ) {
    super(message);
  }
}

/** The page's one client of the account server's XRPC methods. */
export class ApiService {
  readonly baseUrl: string;
  readonly defaultTimeout = 60000;
  private authToken: string | null = null;

  constructor(baseUrl: string = ACCOUNT_SERVER_URL) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
  }

  setAuthToken(token: string | null | undefined): void {
    this.authToken = token ?? null;
  }

  /** The token requests are sent with now (none after a 401). */
  getAuthToken(): string | null {
    return this.authToken;
  }

  get<T = unknown>(path: string, options: RequestOptions = {}): Promise<T | null> {
    return this.request<T>(path, 'GET', null, options);
  }

  post<T = unknown>(path: string, body: object | null = null, options: RequestOptions = {}): Promise<T | null> {
    return this.request<T>(path, 'POST', body, options);
  }

  async request<T = unknown>(path: string, method: string, body: object | null = null, options: RequestOptions = {}): Promise<T | null> {
    const timeout = options.timeout ?? this.defaultTimeout;
    const url = path.startsWith('http') ? path : `${this.baseUrl}/xrpc/${path}`;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeout);
    try {
      let response: Response;
      try {
        response = await fetch(url, {
          method,
          headers: this.buildHeaders(options.bearer),
          body: method !== 'GET' && body != null ? JSON.stringify(body) : undefined,
          signal: controller.signal,
        });
      } catch (err) {
        if (controller.signal.aborted) throw new Error(`Request timeout after ${timeout}ms`);
        throw err;
      }
      return await this.handleResponse<T>(response);
    } finally {
      clearTimeout(timer);
    }
  }

  private buildHeaders(bearer?: string): Record<string, string> {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    const token = bearer ?? this.authToken;
    if (token) headers.Authorization = `Bearer ${token}`;
    return headers;
  }

  private async handleResponse<T>(response: Response): Promise<T | null> {
    let data: unknown;
    try {
      const text = await response.text();
      data = text ? JSON.parse(text) : null;
    } catch {
      // An unreadable or non-JSON body (or one cut off by the deadline) counts as none.
      data = null;
    }
    if (response.ok) return data as T | null;

    const { status } = response;
    const { message, error } = (data ?? {}) as { message?: unknown; error?: unknown };
    const name = typeof error === 'string' && error !== '' ? error : null;
    if (status === 401) {
      this.authToken = null;
      throw new XrpcError('Authentication failed. Please login again.', status, name);
    }
    if (status === 429) throw new XrpcError('Rate limited. Please wait before trying again.', status, name);
    throw new XrpcError(typeof message === 'string' && message !== '' ? message : `HTTP ${status}`, status, name);
  }
}

export const apiService = new ApiService();
