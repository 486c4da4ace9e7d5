// The tools view: a filterable list (arrow keys move through it, Enter in the filter opens a
// single match), and for the chosen tool its form or JSON editor, Run, and its last result, kept
// per tool while another is on screen.
import { callToolRequest, listToolsRequest, send } from '../api';
import { checkArguments } from '../check';
import { h, replace } from '../dom';
import { jsonView } from '../json-view';
import { buildToolForm, skeleton, type ToolForm } from '../schema-form';
import { rememberArgs, rememberedArgs, store, toTools, type Tool } from '../store';
import { nameView, plainName, proseView } from '../text';
import { noteMcp } from './connection';
import { perform } from './perform';
import { resultActions } from './resources';

const toolFilter = h('input', { id: 'tool-filter', type: 'search', autocomplete: 'off', placeholder: 'name or description', 'aria-describedby': 'tool-filter-help' });
const toolList = h('ul', { id: 'tool-list', class: 'pick-list', 'aria-label': 'Tools' });
const toolCount = h('span', { id: 'tool-count', class: 'muted' });
const toolDetail = h('div', { id: 'tool-detail', class: 'detail-pane' }, h('p', { class: 'muted' }, 'Pick a tool to see its form.'));

// The parts of the open tool's form that Run and the stale mark need.
interface Open {
  tool: Tool;
  form?: ToolForm;
  rawArea: HTMLTextAreaElement;
  errors: HTMLElement;
  formBox: HTMLElement;
  note: HTMLElement; // what was not checked, why a Run did not send
  result: HTMLElement;
  staleNote: HTMLElement;
}
let open: Open | undefined;

const annotationLabels: [string, string][] = [
  ['readOnlyHint', 'read-only'], ['destructiveHint', 'destructive'], ['idempotentHint', 'idempotent'], ['openWorldHint', 'open world'],
];

function annotationBadges(t: Tool): HTMLElement | null {
  const a = t.annotations;
  if (!a) return null;
  const on = annotationLabels.filter(([k]) => a[k] === true);
  const off = annotationLabels.filter(([k]) => a[k] === false && k === 'destructiveHint');
  if (!on.length && !off.length) return null;
  return h('span', { class: 'hints' },
    on.map(([k, label]) => h('span', { class: `hint hint-${label.replace(' ', '-')}`, title: `${k}: true` }, label)),
    off.map(() => h('span', { class: 'hint', title: 'destructiveHint: false' }, 'not destructive')));
}

const matches = (t: Tool, q: string) => !q || [t.name, t.title, t.description]
  .some((v) => v !== undefined && (typeof v === 'string' ? v : JSON.stringify(v) ?? '').toLowerCase().includes(q));

function shownTools(): Tool[] {
  const q = toolFilter.value.trim().toLowerCase();
  return store.tools.filter((t) => matches(t, q));
}

export function renderToolList(): void {
  const shown = shownTools();
  replace(toolCount, store.tools.length === shown.length ? `${store.tools.length}` : `${shown.length} of ${store.tools.length}`);
  toolCount.setAttribute('aria-label', `${shown.length} of ${store.tools.length} tools shown`);
  replace(toolList, shown.length ? shown.map((t) => {
    const active = open?.tool === t;
    const button = h('button', {
      type: 'button', class: 'pick', 'aria-pressed': String(active), 'data-tool': t.name, tabindex: active || (!open && t === shown[0]) ? '0' : '-1',
    },
    nameView(t.callable ? t.name : t.raw.name, 'pick-name'),
    typeof t.title === 'string' && t.title !== t.name ? h('span', { class: 'pick-title' }, nameView(t.title, 'title-text')) : null,
    annotationBadges(t),
    t.description !== undefined ? proseView(t.description, 'pick-desc', 300) : null);
    button.addEventListener('click', (ev: MouseEvent) => openTool(t, undefined, { focus: ev.detail === 0 }));
    return h('li', null, button);
  }) : h('li', { class: 'muted' }, store.tools.length ? 'No tool matches the filter.' : 'No tools.'));
  if (!shown.some((t) => open?.tool === t)) toolList.querySelector<HTMLButtonElement>('button.pick')?.setAttribute('tabindex', '0');
}

export async function loadTools(): Promise<void> {
  replace(toolList, h('li', { class: 'muted' }, 'Loading tools…'));
  const o = await send(store.base, listToolsRequest());
  noteMcp(o);
  if (o.kind !== 'ok') {
    replace(toolList, h('li', { class: 'problem' }, (o.error ?? 'The tools could not be listed.').slice(0, 2000)));
    return;
  }
  store.tools = toTools((o.json as { tools?: unknown } | null)?.tools);
  if (open) {
    const same = store.tools.find((t) => t.name === open!.tool.name);
    if (same) open.tool = same;
  }
  renderToolList();
  openFromHash();
}

// #tool=<name> opens that tool.
export function openFromHash(): void {
  const m = /^#tool=(.*)$/s.exec(location.hash);
  if (!m) return;
  let name: string;
  try { name = decodeURIComponent(m[1]); } catch { return; }
  const tool = store.tools.find((t) => t.name === name);
  if (tool && open?.tool !== tool) openTool(tool);
}

function parseArgs(text: string): Record<string, unknown> {
  let v: unknown;
  try {
    v = text.trim() === '' ? {} : JSON.parse(text);
  } catch (err) {
    throw new Error(`The arguments are not JSON: ${(err as Error).message}`);
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new Error('The arguments must be a JSON object');
  return v as Record<string, unknown>;
}

function currentArgs(): Record<string, unknown> {
  if (!open) return {};
  return store.current?.raw || !open.form ? parseArgs(open.rawArea.value) : open.form.get();
}

// Marks the result on screen stale when the arguments no longer are the ones it came from.
function markStale(): void {
  if (!open) return;
  const last = store.lastResults.get(open.tool.name);
  let now: string | undefined;
  try { now = JSON.stringify(currentArgs()); } catch { now = undefined; }
  const stale = !!last && last.el.isConnected && now !== last.args;
  open.staleNote.hidden = !stale;
  last?.el.classList.toggle('stale', stale);
}

function showFieldErrors(errors: { at: string; message: string }[]): void {
  if (!open) return;
  open.formBox.querySelectorAll('.field-error').forEach((e) => e.remove());
  open.formBox.querySelectorAll('[aria-invalid]').forEach((e) => e.removeAttribute('aria-invalid'));
  replace(open.errors, errors.map((e) => h('li', null, `${e.at === '' ? 'arguments' : e.at.slice(1).replaceAll('/', '.')}: ${e.message}`)));
  if (!open.form || store.current?.raw) return;
  for (const e of errors) {
    const missing = /required property "(.*)"\.?$/.exec(e.message);
    const at = missing ? `${e.at}/${missing[1].replaceAll('~', '~0').replaceAll('/', '~1')}` : e.at;
    const field = open.formBox.querySelector(`[data-path="${CSS.escape(at)}"]`);
    if (!field || at === '') continue;
    const id = `err-${Math.random().toString(36).slice(2)}`;
    const control = field.querySelector(':scope > input, :scope > select, :scope > textarea');
    field.append(h('p', { class: 'field-error', id }, missing ? 'Required.' : e.message));
    if (control) {
      control.setAttribute('aria-invalid', 'true');
      control.setAttribute('aria-describedby', [control.getAttribute('aria-describedby'), id].filter(Boolean).join(' '));
    }
  }
  open.formBox.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus();
}

export function openTool(tool: Tool, args?: Record<string, unknown>, opts: { focus?: boolean } = {}): void {
  let form: ToolForm | undefined;
  let fallback: string | undefined;
  try {
    form = buildToolForm(tool.inputSchema);
  } catch (err) {
    fallback = `The form cannot show this schema (${(err as Error).message}); edit the arguments as JSON. The schema is shown beside them.`;
  }
  const start = args ?? rememberedArgs(tool.name);
  let raw = !form;
  if (form && start) {
    try {
      form.set(start);
    } catch (err) {
      raw = true;
      fallback = `The remembered arguments do not fit the form (${(err as Error).message}); they are shown as JSON.`;
    }
  }
  store.current = { tool, raw };

  const rawArea = h('textarea', { id: 'raw-args', rows: 10, spellcheck: 'false', 'aria-describedby': 'raw-help' });
  rawArea.value = JSON.stringify(raw ? start ?? (form ? form.get() : skeleton(tool.inputSchema)) : form!.get(), null, 2);
  const rawToggle = h('input', { id: 'raw-toggle', type: 'checkbox', disabled: !form });
  rawToggle.checked = raw;
  const errors = h('ul', { id: 'arg-errors', class: 'problem-list', 'aria-live': 'assertive' });
  const note = h('div', { id: 'run-note', 'aria-live': 'polite' });
  const formBox = h('div', { class: 'form-box', hidden: raw }, form?.el ?? null);
  const schemaBox = !form && tool.inputSchema !== undefined
    ? h('details', { class: 'schema-view', open: true }, h('summary', null, 'Input schema'), jsonView(tool.inputSchema, 'Input schema', 'schema-text'))
    : null;
  const rawBox = h('div', { class: `raw-box${schemaBox ? ' with-schema' : ''}`, hidden: !raw },
    h('div', null, h('label', { for: 'raw-args' }, 'Arguments (JSON object)'), rawArea,
      h('small', { id: 'raw-help', class: 'help' }, schemaBox && !start ? 'Started with the required members and the defaults; sent as the "arguments" member.' : 'Sent as the "arguments" member; {} when empty.')),
    schemaBox);
  const runButton = h('button', { type: 'submit', id: 'run', class: 'primary', 'aria-keyshortcuts': 'Control+Enter' }, 'Run');
  const cancelButton = h('button', { type: 'button', id: 'cancel', disabled: !store.inFlight }, 'Cancel');
  const result = h('div', { id: 'call-result', 'aria-live': 'polite' });
  const staleNote = h('p', { class: 'notice stale-note', hidden: true }, 'This result came from earlier arguments.');

  rawToggle.addEventListener('change', () => {
    replace(errors);
    if (!form || !store.current) return;
    if (rawToggle.checked) {
      rawArea.value = JSON.stringify(form.get(), null, 2);
    } else {
      try {
        form.set(parseArgs(rawArea.value));
      } catch (err) {
        rawToggle.checked = true;
        replace(errors, h('li', null, `${(err as Error).message}. The arguments stay in the JSON editor.`));
        return;
      }
    }
    store.current.raw = rawToggle.checked;
    formBox.hidden = store.current.raw;
    rawBox.hidden = !store.current.raw;
  });

  const formEl = h('form', { class: 'tool-form', novalidate: true, 'aria-label': `Arguments of ${plainName(tool.name)}` },
    fallback ? h('p', { class: 'notice' }, fallback) : null,
    formBox, rawBox, errors,
    h('div', { class: 'actions' }, runButton, cancelButton,
      h('label', { class: 'toggle', for: 'raw-toggle' }, rawToggle, ' Edit as JSON'),
      h('small', { class: 'help' }, 'Ctrl+Enter runs. Esc or Cancel stops the page waiting; the tool may still run, since a call cannot be cancelled.')),
    note);
  formEl.addEventListener('submit', (ev) => {
    ev.preventDefault();
    void runTool();
  });
  formEl.addEventListener('input', markStale);
  formEl.addEventListener('change', markStale);
  formEl.addEventListener('click', () => queueMicrotask(markStale));
  cancelButton.addEventListener('click', () => store.inFlight?.abort());

  const title = typeof tool.title === 'string' && tool.title !== tool.name ? tool.title : undefined;
  replace(toolDetail,
    h('h2', { id: 'tool-title' }, nameView(tool.callable ? tool.name : tool.raw.name, 'tool-name')),
    title ? h('p', { class: 'tool-display-title' }, nameView(title, 'title-text')) : null,
    annotationBadges(tool),
    tool.description !== undefined ? h('p', { class: 'tool-desc' }, proseView(tool.description)) : null,
    tool.callable ? null : h('p', { class: 'problem' }, 'This tool\'s name is not a text, so it cannot be called.'),
    formEl, staleNote, result);
  open = { tool, form, rawArea, errors, formBox, note, result, staleNote };

  const last = store.lastResults.get(tool.name);
  if (last) {
    result.append(last.el);
    markStale();
  }
  const hash = `#tool=${encodeURIComponent(tool.name)}`;
  if (location.hash !== hash && tool.callable) history.replaceState(null, '', hash);
  renderToolList();
  // On a narrow screen the form sits below the list: bring its heading into view.
  toolDetail.querySelector('#tool-title')?.scrollIntoView({ block: 'nearest' });
  if (opts.focus) (formEl.querySelector<HTMLElement>('input:not([type=checkbox]), select, textarea:not([hidden])') ?? runButton).focus();
}

export async function runTool(force = false): Promise<void> {
  if (!open || store.inFlight) return;
  const { tool, note, errors } = open;
  replace(note);
  if (!tool.callable) {
    replace(note, h('p', { class: 'problem', role: 'alert' }, 'Not sent: this tool\'s name is not a text, so it cannot be called.'));
    return;
  }
  let args: Record<string, unknown>;
  try {
    args = currentArgs();
  } catch (err) {
    replace(errors, h('li', null, (err as Error).message));
    return;
  }
  const opened = open;
  // The result on screen goes at once; it comes back if the arguments are refused.
  const last = store.lastResults.get(tool.name);
  const restore = () => { if (last && open === opened) replace(opened.result, last.el); };
  let unchecked: string | undefined;
  if (!force && tool.inputSchema !== undefined) {
    replace(opened.result, h('p', { class: 'muted waiting', role: 'status' }, 'Checking the arguments…'));
    const checked = await checkArguments(tool.inputSchema, args);
    if (open !== opened) return;
    replace(note);
    replace(opened.result);
    if (checked.failed) {
      restore();
      const send = h('button', { type: 'button', class: 'small' }, 'Send unchecked');
      send.addEventListener('click', () => void runTool(true));
      replace(note, h('p', { class: 'problem', role: 'alert' },
        `Not sent: the arguments could not be checked against the tool's schema (${checked.failed}). `, send));
      return;
    }
    showFieldErrors(checked.errors);
    if (checked.errors.length) { restore(); return; }
    unchecked = checked.unchecked;
  } else {
    showFieldErrors([]);
  }
  if (force) unchecked = 'Sent without checking the arguments against the schema.';
  if (unchecked) replace(note, h('p', { class: 'notice unchecked', role: 'status' }, unchecked));
  rememberArgs(tool.name, args);
  const busy = (on: boolean) => {
    const run = document.getElementById('run') as HTMLButtonElement | null;
    const cancel = document.getElementById('cancel') as HTMLButtonElement | null;
    if (run) run.disabled = on;
    if (cancel) cancel.disabled = !on;
  };
  busy(true);
  const { el } = await perform('call', tool.name, args, callToolRequest(tool.name, args), opened.result, resultActions);
  busy(false);
  store.lastResults.set(tool.name, { el, args: JSON.stringify(args) });
  if (open === opened) markStale();
}

// ---- the view --------------------------------------------------------------------------------

function moveIn(list: HTMLElement, from: HTMLElement, key: string): boolean {
  const picks = [...list.querySelectorAll<HTMLButtonElement>('button.pick')];
  const at = picks.indexOf(from as HTMLButtonElement);
  const next = key === 'ArrowDown' ? picks[Math.min(at + 1, picks.length - 1)]
    : key === 'ArrowUp' ? (at <= 0 ? undefined : picks[at - 1])
      : key === 'Home' ? picks[0] : key === 'End' ? picks[picks.length - 1] : undefined;
  if (key === 'ArrowUp' && at === 0) { toolFilter.focus(); return true; }
  if (!next) return false;
  picks.forEach((p) => p.setAttribute('tabindex', p === next ? '0' : '-1'));
  next.focus();
  return true;
}

export function buildToolsView(reload: () => void): HTMLElement {
  toolFilter.addEventListener('input', renderToolList);
  toolFilter.addEventListener('keydown', (ev: KeyboardEvent) => {
    const shown = shownTools();
    if (ev.key === 'Enter') {
      ev.preventDefault();
      if (shown.length === 1) openTool(shown[0], undefined, { focus: true });
    } else if (ev.key === 'ArrowDown') {
      ev.preventDefault();
      toolList.querySelector<HTMLButtonElement>('button.pick')?.focus();
    }
  });
  toolList.addEventListener('keydown', (ev: KeyboardEvent) => {
    const target = ev.target as HTMLElement;
    if (target.classList.contains('pick') && moveIn(toolList, target, ev.key)) ev.preventDefault();
  });
  window.addEventListener('hashchange', openFromHash);
  return h('section', { id: 'panel-tools', role: 'tabpanel', 'aria-labelledby': 'tab-tools', class: 'split' },
    h('div', { class: 'list-pane' },
      h('div', { class: 'pane-head' }, h('h2', null, 'Tools ', toolCount),
        h('button', { type: 'button', class: 'small', onclick: reload }, 'Reload')),
      h('label', { for: 'tool-filter' }, 'Filter tools'), toolFilter,
      h('small', { id: 'tool-filter-help', class: 'help' }, 'Enter opens a single match; arrow keys move through the list.'),
      toolList),
    toolDetail);
}
