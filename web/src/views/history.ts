// The history view: each call and read with its time, status, duration, size and arguments;
// replay, "load into form", copy as curl (under a fresh X-Request-ID) and the stored answer.
import { withFreshId, type Outcome } from '../api';
import { copyText, download, formatBytes, h, replace } from '../dom';
import { clearHistory, curlCommand, historyBody, historyLimit, storageNote, type HistoryEntry } from '../history';
import { renderCallOutcome, renderReadOutcome } from '../results';
import { store } from '../store';
import { nameView, plainName, proseView } from '../text';
import { perform } from './perform';
import { resultActions, readResource } from './resources';
import { openTool, runTool } from './tools';

const historyList = h('ol', { id: 'history-list', class: 'card-list', 'aria-label': 'History entries' });
const historyResult = h('div', { id: 'history-result', 'aria-live': 'polite' });
const storageWarning = h('p', { id: 'history-storage', class: 'notice', role: 'status', hidden: true });
let selectTab: (tab: 'tools') => void = () => {};

function statusText(e: HistoryEntry): string {
  if (e.outcome === 'network-error') return 'no answer';
  if (e.outcome === 'cancelled') return 'stopped waiting';
  return `${e.status}${e.toolError ? ' isError' : ''}`;
}

function replay(entry: HistoryEntry): void {
  if (entry.kind === 'read') {
    void readResource(entry.target);
    return;
  }
  const tool = store.tools.find((t) => t.name === entry.target);
  if (tool) {
    selectTab('tools');
    openTool(tool, entry.args ?? {});
    void runTool();
  } else {
    void perform('call', entry.target, entry.args, withFreshId(entry.request), historyResult, resultActions);
  }
}

function loadIntoForm(entry: HistoryEntry): void {
  const tool = store.tools.find((t) => t.name === entry.target);
  if (!tool) return;
  selectTab('tools');
  openTool(tool, entry.args ?? {}, { focus: true });
}

function showStored(entry: HistoryEntry): void {
  const body = historyBody(entry.id);
  if (body === undefined) return;
  let json: unknown;
  try { json = JSON.parse(body); } catch { json = undefined; }
  const o: Outcome = {
    kind: entry.outcome, status: entry.status, text: body, json, error: entry.error,
    durationMs: entry.durationMs, size: entry.size,
  };
  const id = entry.request.headers['X-Request-ID'];
  replace(historyResult, h('h3', null, entry.kind === 'call' ? 'Call of ' : 'Read of ', nameView(entry.target)),
    entry.kind === 'call' ? renderCallOutcome(o, id, resultActions) : renderReadOutcome(o, id));
  historyResult.scrollIntoView({ block: 'nearest' });
}

function argsLine(args: Record<string, unknown> | undefined): HTMLElement | null {
  if (args === undefined) return null;
  const text = JSON.stringify(args);
  return h('p', { class: 'history-args' }, h('span', { class: 'muted' }, 'arguments '),
    h('code', null, proseView(text, 'args-text', 300)));
}

export function renderHistory(): void {
  const note = storageNote();
  storageWarning.hidden = !note.dropped && !note.memoryOnly;
  replace(storageWarning, note.memoryOnly
    ? 'Local storage is full: this history is kept only until the page is closed.'
    : note.dropped ? `Local storage is full: the oldest ${note.dropped} ${note.dropped === 1 ? 'entry was' : 'entries were'} dropped from what this browser keeps (they stay here until the page is closed).` : '');
  const entries = store.history;
  replace(historyList, entries.length ? entries.map((e) => {
    const label = `${e.kind} ${plainName(e.target)}`;
    const curl = h('button', { type: 'button', class: 'small', 'aria-label': `Copy as curl: ${label}` }, 'Copy as curl');
    curl.addEventListener('click', async () => {
      const ok = await copyText(curlCommand(e.base, withFreshId(e.request)));
      curl.textContent = ok ? 'Copied' : 'Copy failed';
      setTimeout(() => { curl.textContent = 'Copy as curl'; }, 1500);
    });
    const bad = e.outcome !== 'ok' || e.toolError;
    const callable = e.kind === 'call' && store.tools.some((t) => t.name === e.target);
    return h('li', { class: 'card history-entry', 'data-kind': e.kind },
      h('p', { class: 'card-title' },
        h('span', { class: `badge ${bad ? 'bad' : 'ok'}` }, statusText(e)), ' ',
        h('strong', null, e.kind === 'call' ? null : 'read ', nameView(e.target))),
      h('p', { class: 'muted' },
        h('time', { datetime: e.time }, new Date(e.time).toLocaleTimeString()), ` · ${e.durationMs} ms · ${formatBytes(e.size)}`),
      argsLine(e.args),
      h('div', { class: 'card-actions' },
        h('button', { type: 'button', class: 'small', 'aria-label': `Replay ${label}`, onclick: () => replay(e) }, 'Replay'),
        callable ? h('button', { type: 'button', class: 'small', 'aria-label': `Load into form: ${label}`, onclick: () => loadIntoForm(e) }, 'Load into form') : null,
        curl,
        historyBody(e.id) !== undefined
          ? h('button', { type: 'button', class: 'small', 'aria-label': `Show answer: ${label}`, onclick: () => showStored(e) }, 'Show answer')
          : null));
  }) : h('li', { class: 'muted' }, 'Nothing yet.'));
}

function exportHistory(): void {
  download(`mcp-console-history-${new Date().toISOString().replace(/[:.]/g, '-')}.json`, JSON.stringify(store.history, null, 2));
}

export function buildHistoryView(select: (tab: 'tools') => void): HTMLElement {
  selectTab = select;
  return h('section', { id: 'panel-history', role: 'tabpanel', 'aria-labelledby': 'tab-history' },
    h('div', { class: 'pane-head' }, h('h2', null, 'History'),
      h('button', { type: 'button', class: 'small', onclick: exportHistory }, 'Export as JSON'),
      h('button', { type: 'button', class: 'small', onclick: () => { store.history = clearHistory(); renderHistory(); replace(historyResult); } }, 'Clear')),
    h('p', { class: 'muted' }, `The last ${historyLimit} calls and reads. Requests and outcomes stay in this browser; the answers only until the page is closed.`),
    storageWarning, historyList, historyResult);
}
