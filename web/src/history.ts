// The history of calls and reads. Requests and outcomes (status, duration, size) are kept in
// local storage, at most `historyLimit` of them; the answers' bodies only in memory for this
// session, since they may hold private data (and only up to 8 Mi characters each).
import type { OutcomeKind, PreparedRequest } from './api';

export const historyLimit = 100;
const bodyLimit = 8 * 1024 * 1024; // characters of one answer kept for Show answer
const storageKey = 'mhb-console:history';

export interface HistoryEntry {
  id: string;
  time: string; // ISO 8601
  kind: 'call' | 'read';
  target: string; // the tool's name or the resource's URI
  args?: Record<string, unknown>;
  base: string;
  request: PreparedRequest;
  outcome: OutcomeKind;
  toolError?: boolean;
  status: number | null;
  durationMs: number;
  size: number;
  error?: string;
}

const bodies = new Map<string, string>();

// What the last save could not keep: entries dropped to make room, or nothing kept at all.
export interface StorageNote { dropped: number; memoryOnly: boolean }
let note: StorageNote = { dropped: 0, memoryOnly: false };
export const storageNote = () => note;

export function loadHistory(): HistoryEntry[] {
  try {
    const stored = JSON.parse(localStorage.getItem(storageKey) ?? '[]');
    return Array.isArray(stored) ? stored.filter((e) => e && typeof e.id === 'string' && e.request) : [];
  } catch {
    return [];
  }
}

function fits(entries: HistoryEntry[]): boolean {
  try {
    localStorage.setItem(storageKey, JSON.stringify(entries));
    return true;
  } catch {
    return false;
  }
}

// Saves the history; when local storage is full, drops the oldest entries until the rest fits
// (they stay on the page until it is closed), and notes how many were dropped.
function save(entries: HistoryEntry[]): HistoryEntry[] {
  if (fits(entries)) {
    note = { dropped: 0, memoryOnly: false };
    return entries;
  }
  for (let keep = entries.length - 1; keep > 0; keep = Math.min(keep - 1, Math.floor(keep * 0.8))) {
    if (fits(entries.slice(0, keep))) {
      note = { dropped: entries.length - keep, memoryOnly: false };
      return entries.slice(0, keep);
    }
  }
  try { localStorage.removeItem(storageKey); } catch { /* storage off */ }
  note = { dropped: entries.length, memoryOnly: true };
  return [];
}

// Error texts are kept to this many characters (a server's message can be megabytes).
const errorLimit = 2_000;

export function addHistory(entries: HistoryEntry[], entry: HistoryEntry, body: string | undefined): HistoryEntry[] {
  if (entry.error && entry.error.length > errorLimit) entry.error = `${entry.error.slice(0, errorLimit)}…`;
  const next = [entry, ...entries].slice(0, historyLimit);
  if (body !== undefined && body.length <= bodyLimit) bodies.set(entry.id, body);
  for (const id of bodies.keys()) if (!next.some((e) => e.id === id)) bodies.delete(id);
  save(next);
  return next; // the page keeps them all; storage holds what fitted
}

export function clearHistory(): HistoryEntry[] {
  bodies.clear();
  save([]);
  return [];
}

export function historyBody(id: string): string | undefined {
  return bodies.get(id);
}

// A shell word: single-quoted, each ' written as '\'' so that no argument text can end the quote.
export function shellQuote(s: string): string {
  return `'${s.replaceAll("'", `'\\''`)}'`;
}

// The request as a curl command with its exact method, headers and body.
export function curlCommand(base: string, prepared: PreparedRequest): string {
  const parts = ['curl', '-sS'];
  if (prepared.method !== 'GET') parts.push('-X', prepared.method);
  parts.push(shellQuote(base + prepared.path));
  for (const [name, value] of Object.entries(prepared.headers)) parts.push('-H', shellQuote(`${name}: ${value}`));
  if (prepared.body !== undefined) parts.push('--data-raw', shellQuote(prepared.body));
  return parts.join(' ');
}
