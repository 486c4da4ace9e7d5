// The page's state: the bridge address, the lists, the history, the tool on screen and the call
// in flight, and what is kept in local storage. Views read and change it; nothing here touches
// the page.
import { loadHistory, type HistoryEntry } from './history';
import { asText } from './text';

// A tool as listed, with its name kept as the server sent it (a name that is not a text is shown
// as JSON and cannot be called).
export interface Tool {
  name: string; // the name to call, or the JSON of a name that is not a text
  callable: boolean;
  raw: Record<string, unknown>; // the listing as sent
  title?: unknown;
  description?: unknown;
  inputSchema?: unknown;
  annotations?: Record<string, unknown>;
}

export interface Resource { uri: string; name?: unknown; description?: unknown; mimeType?: unknown }

// What the tool form shows for the tool on screen.
export interface Current {
  tool: Tool;
  raw: boolean; // arguments edited as JSON
}

// The last outcome of a tool, kept while another tool is on screen.
export interface LastResult { el: HTMLElement; args: string }

export const defaultBridge = 'http://localhost:8095';
const bridgeKey = 'mhb-console:bridge';
const argsKey = (tool: string) => `mhb-console:args:${tool}`;

export const store = {
  base: defaultBridge,
  tools: [] as Tool[],
  resources: [] as Resource[],
  history: loadHistory() as HistoryEntry[],
  current: undefined as Current | undefined,
  inFlight: undefined as AbortController | undefined,
  lastResults: new Map<string, LastResult>(),
};

export function storageGet(key: string): string | null {
  try { return localStorage.getItem(key); } catch { return null; }
}
export function storageSet(key: string, value: string): boolean {
  try { localStorage.setItem(key, value); return true; } catch { return false; }
}

export const savedBridge = () => storageGet(bridgeKey);
export const saveBridge = (base: string) => storageSet(bridgeKey, base);

export function rememberedArgs(tool: string): Record<string, unknown> | undefined {
  try {
    const v = JSON.parse(storageGet(argsKey(tool)) ?? 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}
export const rememberArgs = (tool: string, args: Record<string, unknown>) => storageSet(argsKey(tool), JSON.stringify(args));

// The tools of a tools/list answer; an entry that is no object is dropped, every other is kept.
export function toTools(list: unknown): Tool[] {
  if (!Array.isArray(list)) return [];
  return list.filter((t): t is Record<string, unknown> => typeof t === 'object' && t !== null && !Array.isArray(t)).map((t) => ({
    name: asText(t.name),
    callable: typeof t.name === 'string',
    raw: t,
    title: t.title ?? (t.annotations as { title?: unknown } | undefined)?.title,
    description: t.description,
    inputSchema: t.inputSchema,
    annotations: typeof t.annotations === 'object' && t.annotations !== null ? t.annotations as Record<string, unknown> : undefined,
  }));
}

export function toResources(list: unknown): Resource[] {
  if (!Array.isArray(list)) return [];
  return list.filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null && typeof (r as { uri?: unknown }).uri === 'string')
    .map((r) => ({ uri: r.uri as string, name: r.name, description: r.description, mimeType: r.mimeType }));
}
