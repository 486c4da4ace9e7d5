// Calls to the bridge's five routes, the way a front end should make them: credentials included
// (the service allows them for its origins), an X-Request-ID of its own on every MCP-backed call
// (the service uses it as the JSON-RPC id), `{}` as the arguments of a call without any, and the
// resource URI encoded with encodeURIComponent (a raw `+` would arrive as a space, and a `;`
// would make the service drop the parameter).

export interface PreparedRequest {
  method: 'GET' | 'POST';
  path: string; // with its query
  headers: Record<string, string>;
  body?: string;
}

export type OutcomeKind = 'ok' | 'http-error' | 'network-error' | 'cancelled';

export interface Outcome {
  kind: OutcomeKind;
  status: number | null;
  text: string; // the body as text ('' without one)
  json?: unknown; // the body, when it parses as JSON
  error?: string; // what went wrong, in words
  durationMs: number;
  size: number; // body bytes
}

// The service's fixed allowed origins (servicePolicy in mcp-http-bridge/http/cors.cpp), in its
// order; tests/http/cors_test.cpp holds this copy, and docs/http-api.md's, equal to them.
export const allowedOrigins = [
  'http://localhost:5173', 'http://localhost:5177', 'http://localhost:5178', 'http://localhost:7777',
  'http://localhost:7779', 'http://localhost:7780', 'http://localhost:9173', 'http://localhost:3000',
  'http://localhost',
];

export function newRequestId(): string {
  const random = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
  return `console-${random}`;
}

export function healthRequest(): PreparedRequest {
  return { method: 'GET', path: '/health', headers: {} };
}

export function listToolsRequest(): PreparedRequest {
  return { method: 'GET', path: '/api/mcp/tools', headers: { 'X-Request-ID': newRequestId() } };
}

export function listResourcesRequest(): PreparedRequest {
  return { method: 'GET', path: '/api/mcp/resources', headers: { 'X-Request-ID': newRequestId() } };
}

export function callToolRequest(name: string, args: Record<string, unknown> | undefined): PreparedRequest {
  return {
    method: 'POST',
    path: '/api/mcp/tools/call',
    headers: { 'Content-Type': 'application/json', 'X-Request-ID': newRequestId() },
    // Never `"arguments": null` or no arguments: real MCP servers reject both.
    body: JSON.stringify({ name, arguments: args ?? {} }),
  };
}

export function readResourceRequest(uri: string): PreparedRequest {
  return {
    method: 'GET',
    path: `/api/mcp/resources/read?uri=${encodeURIComponent(uri)}`,
    headers: { 'X-Request-ID': newRequestId() },
  };
}

// The same request again under a fresh X-Request-ID.
export function withFreshId(prepared: PreparedRequest): PreparedRequest {
  const headers = { ...prepared.headers };
  if ('X-Request-ID' in headers) headers['X-Request-ID'] = newRequestId();
  return { ...prepared, headers };
}

export function normaliseBase(address: string): string | undefined {
  try {
    const url = new URL(address.trim());
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return undefined;
    if (url.search || url.hash || url.username || url.password) return undefined;
    return url.href.replace(/\/+$/, '');
  } catch {
    return undefined;
  }
}

export async function send(base: string, prepared: PreparedRequest, signal?: AbortSignal): Promise<Outcome> {
  const started = performance.now();
  const elapsed = () => Math.round(performance.now() - started);
  let res: Response;
  try {
    res = await fetch(base + prepared.path, {
      method: prepared.method,
      headers: prepared.headers,
      body: prepared.body,
      credentials: 'include',
      cache: 'no-store',
      signal,
    });
  } catch (err) {
    if (signal?.aborted) return { kind: 'cancelled', status: null, text: '', durationMs: elapsed(), size: 0 };
    return {
      kind: 'network-error',
      status: null,
      text: '',
      error: await explainNetworkFailure(base, err),
      durationMs: elapsed(),
      size: 0,
    };
  }
  let bytes: ArrayBuffer;
  try {
    bytes = await res.arrayBuffer();
  } catch (err) {
    if (signal?.aborted) return { kind: 'cancelled', status: res.status, text: '', durationMs: elapsed(), size: 0 };
    return { kind: 'network-error', status: res.status, text: '', error: `The answer broke off: ${String(err)}`, durationMs: elapsed(), size: 0 };
  }
  const text = new TextDecoder().decode(bytes);
  // A large answer is decoded, parsed and shown in separate tasks, so that no one of them holds
  // the page for all three.
  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
  if (bytes.byteLength > 1024 * 1024) await nextTask();
  let json: unknown;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  if (bytes.byteLength > 1024 * 1024) await nextTask();
  const outcome: Outcome = { kind: res.ok ? 'ok' : 'http-error', status: res.status, text, json, durationMs: elapsed(), size: bytes.byteLength };
  if (!res.ok) {
    // The service's errors are {"error": "..."}; a 404 is plain text.
    const message = json && typeof json === 'object' && typeof (json as { error?: unknown }).error === 'string'
      ? (json as { error: string }).error
      : text.trim() || res.statusText;
    outcome.error = `HTTP ${res.status}: ${message}`;
  }
  return outcome;
}

// A fetch that fails outright says nothing about why. A second, no-cors request tells the two
// usual causes apart: it succeeds (with an answer the page cannot read) when the service is up and
// refused this page's origin, and fails too when nothing answers at the address.
export async function explainNetworkFailure(base: string, err?: unknown): Promise<string> {
  const origin = location.origin;
  const timeout = new AbortController();
  const timer = setTimeout(() => timeout.abort(), 3000);
  let reachable = false;
  try {
    await fetch(`${base}/health`, { mode: 'no-cors', credentials: 'omit', cache: 'no-store', signal: timeout.signal });
    reachable = true;
  } catch {
    reachable = false;
  } finally {
    clearTimeout(timer);
  }
  if (reachable) {
    return `The service at ${base} answers, but not to this page: its cross-origin policy does not allow the origin ${origin}. ` +
      `Open the console from an allowed origin, such as http://localhost:5173.`;
  }
  const detail = err instanceof Error && err.message ? ` (${err.message})` : '';
  return `Nothing answers at ${base}${detail}: the service is not running, or runs at another address. ` +
    `Start it (scripts/run-demo.sh) or correct the bridge address. If it does run there, it may not allow this page's origin, ${origin}.`;
}
