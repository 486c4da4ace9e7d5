// One call or read, start to end: the waiting state with a running clock (Esc or Cancel stops
// waiting), the outcome shown and scrolled into view, the health badge told, and the history
// entry written.
import { send, type Outcome, type PreparedRequest } from '../api';
import { h, replace } from '../dom';
import { addHistory } from '../history';
import { renderCallOutcome, renderReadOutcome, type ResultActions } from '../results';
import { store } from '../store';
import { nameView } from '../text';
import { noteMcp } from './connection';
import { renderHistory } from './history';

export interface Performed { o: Outcome; el: HTMLElement }

let reading: AbortController | undefined; // the read in flight (calls are store.inFlight)

export async function perform(
  kind: 'call' | 'read', target: string, args: Record<string, unknown> | undefined, prepared: PreparedRequest,
  area: HTMLElement, actions: ResultActions,
): Promise<Performed> {
  const controller = new AbortController();
  if (kind === 'call') store.inFlight = controller;
  else { reading?.abort(); reading = controller; }
  const clock = h('span', { class: 'elapsed' }, '0.0 s');
  replace(area, h('p', { class: 'muted waiting', role: 'status' },
    kind === 'call' ? 'Calling ' : 'Reading ', nameView(target, 'target'), '… ', clock,
    h('span', { class: 'help' }, 'Esc stops waiting.')));
  const started = new Date();
  const tick = setInterval(() => { clock.textContent = `${((Date.now() - started.getTime()) / 1000).toFixed(1)} s`; }, 100);
  let o: Outcome;
  try {
    o = await send(store.base, prepared, controller.signal);
  } finally {
    clearInterval(tick);
    if (store.inFlight === controller) store.inFlight = undefined;
    if (reading === controller) reading = undefined;
  }
  noteMcp(o);
  const requestId = prepared.headers['X-Request-ID'];
  let el: HTMLElement;
  try {
    el = kind === 'call' ? renderCallOutcome(o, requestId, actions) : renderReadOutcome(o, requestId);
  } catch (err) {
    // A result the page cannot lay out still ends the wait, with why.
    el = h('section', { class: 'outcome outcome-ok', 'aria-label': 'Result', 'data-kind': o.kind },
      h('p', { class: 'problem', role: 'alert' }, `The answer (${o.size} bytes) could not be shown: ${String((err as Error)?.message ?? err)}`));
  }
  if (area.isConnected) {
    replace(area, el);
    el.scrollIntoView({ block: 'nearest' });
  }
  const toolError = kind === 'call' && o.kind === 'ok' && (o.json as { isError?: unknown } | null)?.isError === true;
  store.history = addHistory(store.history, {
    id: requestId ?? String(started.getTime()),
    time: started.toISOString(),
    kind, target, args, base: store.base, request: prepared,
    outcome: o.kind, toolError, status: o.status, durationMs: o.durationMs, size: o.size, error: o.error,
  }, o.kind === 'ok' || o.kind === 'http-error' ? o.text : undefined);
  renderHistory();
  return { o, el };
}

// Esc anywhere stops waiting for the call or read in flight.
export function stopWaiting(): boolean {
  const any = !!(store.inFlight || reading);
  store.inFlight?.abort();
  reading?.abort();
  return any;
}
