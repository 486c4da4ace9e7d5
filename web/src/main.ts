// The console: a connection bar, then tools, resources and history in three tabs.
import './style.css';
import {
  allowedOrigins, callToolRequest, healthRequest, listResourcesRequest, listToolsRequest, normaliseBase,
  readResourceRequest, send, withFreshId, type Outcome, type PreparedRequest,
} from './api';
import { copyText, download, formatBytes, h, replace, safeLink } from './dom';
import { addHistory, clearHistory, curlCommand, historyBody, historyLimit, loadHistory, type HistoryEntry } from './history';
import { renderCallOutcome, renderReadOutcome, type ResultActions } from './results';
import { buildToolForm, makeValidator, type ToolForm } from './schema-form';

interface Tool { name: string; description?: string; inputSchema?: unknown }
interface Resource { uri: string; name?: string; description?: string; mimeType?: string }

const defaultBridge = 'http://localhost:8095';
const bridgeKey = 'mhb-console:bridge';
const argsKey = (tool: string) => `mhb-console:args:${tool}`;

function storageGet(key: string): string | null {
  try { return localStorage.getItem(key); } catch { return null; }
}
function storageSet(key: string, value: string): void {
  try { localStorage.setItem(key, value); } catch { /* storage off: nothing is remembered */ }
}

const fromQuery = normaliseBase(new URLSearchParams(location.search).get('bridge') ?? '');
let base = fromQuery ?? normaliseBase(storageGet(bridgeKey) ?? '') ?? defaultBridge;
let tools: Tool[] = [];
let resources: Resource[] = [];
let history: HistoryEntry[] = loadHistory();
let current: { tool: Tool; form?: ToolForm; validate?: (v: unknown) => string[]; raw: boolean } | undefined;
let inFlight: AbortController | undefined;

// ---- the page's frame ----------------------------------------------------------------------

const bridgeInput = h('input', { id: 'bridge', type: 'url', autocomplete: 'off', spellcheck: 'false', 'aria-describedby': 'bridge-help' });
bridgeInput.value = base;
const healthBadge = h('span', { id: 'health', class: 'badge muted', role: 'status', 'aria-label': 'Service health' }, 'not checked');
const connectionProblem = h('div', { id: 'connection-problem', class: 'banner problem', role: 'alert', hidden: true });
const originWarning = h('div', { id: 'origin-warning', class: 'banner warning', hidden: true });

const tabs = ['tools', 'resources', 'history'] as const;
type Tab = (typeof tabs)[number];
const tabButtons = new Map<Tab, HTMLButtonElement>();
const panels = new Map<Tab, HTMLElement>();

const toolFilter = h('input', { id: 'tool-filter', type: 'search', autocomplete: 'off', placeholder: 'name or description' });
const toolList = h('ul', { id: 'tool-list', class: 'pick-list', 'aria-label': 'Tools' });
const toolDetail = h('div', { id: 'tool-detail', class: 'detail-pane' }, h('p', { class: 'muted' }, 'Pick a tool to see its form.'));
const resourceList = h('ul', { id: 'resource-list', class: 'card-list', 'aria-label': 'Resources' });
const uriInput = h('input', { id: 'read-uri', type: 'text', autocomplete: 'off', spellcheck: 'false' });
const resourceResult = h('div', { id: 'resource-result', 'aria-live': 'polite' });
const historyList = h('ol', { id: 'history-list', class: 'card-list', 'aria-label': 'History entries' });
const historyResult = h('div', { id: 'history-result', 'aria-live': 'polite' });

function selectTab(tab: Tab, focus = false): void {
  for (const t of tabs) {
    const on = t === tab;
    tabButtons.get(t)!.setAttribute('aria-selected', String(on));
    tabButtons.get(t)!.tabIndex = on ? 0 : -1;
    panels.get(t)!.hidden = !on;
  }
  if (focus) tabButtons.get(tab)!.focus();
}

function buildShell(): HTMLElement {
  const tablist = h('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Views' });
  for (const t of tabs) {
    const button = h('button', { type: 'button', role: 'tab', id: `tab-${t}`, 'aria-controls': `panel-${t}` },
      t[0].toUpperCase() + t.slice(1));
    button.addEventListener('click', () => selectTab(t));
    button.addEventListener('keydown', (ev: KeyboardEvent) => {
      const step = ev.key === 'ArrowRight' ? 1 : ev.key === 'ArrowLeft' ? -1 : 0;
      if (step) selectTab(tabs[(tabs.indexOf(t) + step + tabs.length) % tabs.length], true);
    });
    tabButtons.set(t, button);
    tablist.appendChild(button);
  }

  const connectForm = h('form', { class: 'connection', 'aria-label': 'Connection' },
    h('label', { for: 'bridge' }, 'Bridge address'),
    bridgeInput,
    h('button', { type: 'submit' }, 'Connect'),
    healthBadge,
    h('small', { id: 'bridge-help', class: 'help' }, 'Kept in this browser; ?bridge=<address> in the page address overrides it.'));
  connectForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const next = normaliseBase(bridgeInput.value);
    if (!next) {
      showConnectionProblem(`"${bridgeInput.value}" is not an http:// or https:// address.`);
      return;
    }
    base = next;
    bridgeInput.value = base;
    storageSet(bridgeKey, base);
    void connect();
  });

  toolFilter.addEventListener('input', renderToolList);
  const toolsPanel = h('section', { id: 'panel-tools', role: 'tabpanel', 'aria-labelledby': 'tab-tools', class: 'split' },
    h('div', { class: 'list-pane' },
      h('div', { class: 'pane-head' }, h('h2', null, 'Tools'),
        h('button', { type: 'button', class: 'small', onclick: () => void loadTools() }, 'Reload')),
      h('label', { for: 'tool-filter' }, 'Filter tools'), toolFilter, toolList),
    toolDetail);

  const readForm = h('form', { class: 'inline-form', 'aria-label': 'Read a resource by URI' },
    h('label', { for: 'read-uri' }, 'Resource URI'), uriInput, h('button', { type: 'submit' }, 'Read'));
  readForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (uriInput.value.trim()) void readResource(uriInput.value.trim());
  });
  const resourcesPanel = h('section', { id: 'panel-resources', role: 'tabpanel', 'aria-labelledby': 'tab-resources' },
    h('div', { class: 'pane-head' }, h('h2', null, 'Resources'),
      h('button', { type: 'button', class: 'small', onclick: () => void loadResources() }, 'Reload')),
    resourceList, readForm, resourceResult);

  const historyPanel = h('section', { id: 'panel-history', role: 'tabpanel', 'aria-labelledby': 'tab-history' },
    h('div', { class: 'pane-head' }, h('h2', null, 'History'),
      h('button', { type: 'button', class: 'small', onclick: exportHistory }, 'Export as JSON'),
      h('button', { type: 'button', class: 'small', onclick: () => { history = clearHistory(); renderHistory(); replace(historyResult); } }, 'Clear')),
    h('p', { class: 'muted' }, `The last ${historyLimit} calls and reads. Requests and outcomes stay in this browser; the answers only until the page is closed.`),
    historyList, historyResult);

  panels.set('tools', toolsPanel).set('resources', resourcesPanel).set('history', historyPanel);

  return h('div', { class: 'page' },
    h('header', { class: 'topbar' }, h('h1', null, 'MCP bridge console'), connectForm),
    originWarning, connectionProblem,
    h('main', null, tablist, toolsPanel, resourcesPanel, historyPanel));
}

// ---- connection ------------------------------------------------------------------------------

function showConnectionProblem(text: string | undefined): void {
  connectionProblem.hidden = !text;
  replace(connectionProblem, text ?? '');
}

function checkOrigin(): void {
  if (allowedOrigins.includes(location.origin)) return;
  const right = `http://localhost${location.port ? `:${location.port}` : ''}`;
  originWarning.hidden = false;
  replace(originWarning,
    `This page is open as ${location.origin}, which is not an origin the service allows, so the browser will refuse its calls. `,
    allowedOrigins.includes(right)
      ? h('span', null, 'Open it as ', safeLink(`${right}${location.pathname}${location.search}`), ' instead.')
      : 'Open it from an allowed origin, such as http://localhost:5173.');
}

async function checkHealth(): Promise<Outcome> {
  replace(healthBadge, 'checking…');
  healthBadge.className = 'badge muted';
  const o = await send(base, healthRequest());
  const body = o.json as { status?: string; service?: string; version?: string } | undefined;
  if (o.kind === 'ok' && body?.status) {
    replace(healthBadge, `${body.status} · ${body.service ?? 'service'} ${body.version ?? ''}`.trim());
    healthBadge.className = body.status === 'healthy' ? 'badge ok' : 'badge bad';
  } else {
    replace(healthBadge, o.kind === 'network-error' ? 'unreachable' : `HTTP ${o.status}`);
    healthBadge.className = 'badge bad';
  }
  return o;
}

// After a request: a network failure explains itself in the banner and re-checks health.
function noteConnection(o: Outcome): void {
  if (o.kind === 'network-error') {
    showConnectionProblem(o.error);
    replace(healthBadge, 'unreachable');
    healthBadge.className = 'badge bad';
  } else if (o.kind !== 'cancelled') {
    showConnectionProblem(undefined);
  }
}

async function connect(): Promise<void> {
  const health = await checkHealth();
  noteConnection(health);
  if (health.kind === 'network-error') return;
  await Promise.all([loadTools(), loadResources()]);
}

// ---- tools -----------------------------------------------------------------------------------

async function loadTools(): Promise<void> {
  replace(toolList, h('li', { class: 'muted' }, 'Loading tools…'));
  const o = await send(base, listToolsRequest());
  noteConnection(o);
  if (o.kind !== 'ok') {
    replace(toolList, h('li', { class: 'problem' }, o.error ?? 'The tools could not be listed.'));
    return;
  }
  const list = (o.json as { tools?: unknown })?.tools;
  tools = Array.isArray(list) ? list.filter((t): t is Tool => !!t && typeof t.name === 'string') : [];
  renderToolList();
  if (current) {
    const same = tools.find((t) => t.name === current!.tool.name);
    if (same) current.tool = same;
  }
}

function renderToolList(): void {
  const q = toolFilter.value.trim().toLowerCase();
  const shown = tools.filter((t) => !q || t.name.toLowerCase().includes(q) || (t.description ?? '').toLowerCase().includes(q));
  replace(toolList, shown.length ? shown.map((t) => {
    const button = h('button', { type: 'button', class: 'pick', 'aria-pressed': String(current?.tool.name === t.name), 'data-tool': t.name },
      h('span', { class: 'pick-name' }, t.name),
      t.description ? h('span', { class: 'pick-desc' }, t.description) : null);
    button.addEventListener('click', () => openTool(t));
    return h('li', null, button);
  }) : h('li', { class: 'muted' }, tools.length ? 'No tool matches the filter.' : 'No tools.'));
}

function rememberedArgs(tool: string): Record<string, unknown> | undefined {
  try {
    const v = JSON.parse(storageGet(argsKey(tool)) ?? 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

function openTool(tool: Tool, args?: Record<string, unknown>): void {
  inFlight?.abort();
  let form: ToolForm | undefined;
  let fallback: string | undefined;
  try {
    form = buildToolForm(tool.inputSchema);
  } catch (err) {
    fallback = `The form cannot show this schema (${(err as Error).message}); edit the arguments as JSON.`;
  }
  const validate = makeValidator(tool.inputSchema);
  if (!validate) {
    form = undefined;
    fallback = 'The validator cannot read this schema; edit the arguments as JSON. They are sent unchecked.';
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
  current = { tool, form, validate, raw };

  const rawArea = h('textarea', { id: 'raw-args', rows: 10, spellcheck: 'false', 'aria-describedby': 'raw-help' });
  rawArea.value = JSON.stringify(raw ? start ?? (form ? form.get() : {}) : form!.get(), null, 2);
  const rawToggle = h('input', { id: 'raw-toggle', type: 'checkbox', disabled: !form });
  rawToggle.checked = raw;
  const errors = h('ul', { id: 'arg-errors', class: 'problem-list', 'aria-live': 'assertive' });
  const formBox = h('div', { class: 'form-box', hidden: raw }, form?.el ?? null);
  const rawBox = h('div', { class: 'raw-box', hidden: !raw },
    h('label', { for: 'raw-args' }, 'Arguments (JSON object)'), rawArea,
    h('small', { id: 'raw-help', class: 'help' }, 'Sent as the "arguments" member; {} when empty.'));
  const runButton = h('button', { type: 'submit', id: 'run', class: 'primary', 'aria-keyshortcuts': 'Control+Enter' }, 'Run');
  const cancelButton = h('button', { type: 'button', id: 'cancel', disabled: true }, 'Cancel');
  const result = h('div', { id: 'call-result', 'aria-live': 'polite' });

  rawToggle.addEventListener('change', () => {
    replace(errors);
    if (!current?.form) return;
    if (rawToggle.checked) {
      rawArea.value = JSON.stringify(current.form.get(), null, 2);
    } else {
      try {
        current.form.set(parseArgs(rawArea.value));
      } catch (err) {
        rawToggle.checked = true;
        replace(errors, h('li', null, `${(err as Error).message}. The arguments stay in the JSON editor.`));
        return;
      }
    }
    current.raw = rawToggle.checked;
    formBox.hidden = current.raw;
    rawBox.hidden = !current.raw;
  });

  const formEl = h('form', { class: 'tool-form', novalidate: true, 'aria-label': `Arguments of ${tool.name}` },
    fallback ? h('p', { class: 'notice' }, fallback) : null,
    formBox, rawBox, errors,
    h('div', { class: 'actions' }, runButton, cancelButton,
      h('label', { class: 'toggle', for: 'raw-toggle' }, rawToggle, ' Edit as JSON'),
      h('small', { class: 'help' }, 'Ctrl+Enter runs. Cancel stops the page waiting; the MCP server may still finish the call.')));
  formEl.addEventListener('submit', (ev) => {
    ev.preventDefault();
    void runTool();
  });
  cancelButton.addEventListener('click', () => inFlight?.abort());

  replace(toolDetail,
    h('h2', { id: 'tool-title' }, tool.name),
    tool.description ? h('p', { class: 'tool-desc' }, tool.description) : null,
    formEl, result);
  renderToolList();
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

async function runTool(): Promise<void> {
  if (!current || inFlight) return;
  const { tool } = current;
  const errors = document.getElementById('arg-errors')!;
  const rawArea = document.getElementById('raw-args') as HTMLTextAreaElement;
  let args: Record<string, unknown>;
  try {
    args = current.raw || !current.form ? parseArgs(rawArea.value) : current.form.get();
  } catch (err) {
    replace(errors, h('li', null, (err as Error).message));
    return;
  }
  const problems = current.validate?.(args) ?? [];
  if (problems.length) {
    replace(errors, problems.map((p) => h('li', null, p)));
    return;
  }
  replace(errors);
  storageSet(argsKey(tool.name), JSON.stringify(args));
  await perform('call', tool.name, args, callToolRequest(tool.name, args));
}

// ---- resources -------------------------------------------------------------------------------

async function loadResources(): Promise<void> {
  replace(resourceList, h('li', { class: 'muted' }, 'Loading resources…'));
  const o = await send(base, listResourcesRequest());
  noteConnection(o);
  if (o.kind !== 'ok') {
    replace(resourceList, h('li', { class: 'problem' }, o.error ?? 'The resources could not be listed.'));
    return;
  }
  const list = (o.json as { resources?: unknown })?.resources;
  resources = Array.isArray(list) ? list.filter((r): r is Resource => !!r && typeof r.uri === 'string') : [];
  replace(resourceList, resources.length ? resources.map((r) => h('li', { class: 'card' },
    h('p', { class: 'card-title' }, h('strong', null, r.name ?? r.uri), r.mimeType ? h('span', { class: 'muted' }, ` · ${r.mimeType}`) : null),
    h('p', null, h('span', { class: 'uri' }, r.uri)),
    r.description ? h('p', { class: 'muted' }, r.description) : null,
    h('button', { type: 'button', class: 'small', 'data-uri': r.uri, 'aria-label': `Read ${r.uri}`, onclick: () => void readResource(r.uri) }, 'Read')))
    : h('li', { class: 'muted' }, 'No resources.'));
}

async function readResource(uri: string): Promise<void> {
  selectTab('resources');
  uriInput.value = uri;
  await perform('read', uri, undefined, readResourceRequest(uri));
}

const actions: ResultActions = { readResource: (uri) => void readResource(uri) };

// ---- calls, reads and their history ----------------------------------------------------------

async function perform(kind: 'call' | 'read', target: string, args: Record<string, unknown> | undefined, prepared: PreparedRequest): Promise<void> {
  const area = kind === 'call' ? document.getElementById('call-result') ?? historyResult : resourceResult;
  const runButton = document.getElementById('run') as HTMLButtonElement | null;
  const cancelButton = document.getElementById('cancel') as HTMLButtonElement | null;
  const controller = new AbortController();
  if (kind === 'call') {
    inFlight = controller;
    if (runButton) runButton.disabled = true;
    if (cancelButton) cancelButton.disabled = false;
  }
  replace(area, h('p', { class: 'muted', role: 'status' }, kind === 'call' ? `Calling ${target}…` : `Reading ${target}…`));
  const started = new Date();
  const o = await send(base, prepared, controller.signal);
  if (kind === 'call') {
    if (inFlight === controller) inFlight = undefined;
    if (runButton?.isConnected) runButton.disabled = false;
    if (cancelButton?.isConnected) cancelButton.disabled = true;
  }
  noteConnection(o);
  const requestId = prepared.headers['X-Request-ID'];
  if (area.isConnected) {
    replace(area, kind === 'call' ? renderCallOutcome(o, requestId, actions) : renderReadOutcome(o, requestId));
  }
  const toolError = kind === 'call' && o.kind === 'ok' && (o.json as { isError?: unknown })?.isError === true;
  history = addHistory(history, {
    id: requestId ?? String(started.getTime()),
    time: started.toISOString(),
    kind, target, args, base, request: prepared,
    outcome: o.kind, toolError, status: o.status, durationMs: o.durationMs, size: o.size, error: o.error,
  }, o.kind === 'ok' || o.kind === 'http-error' ? o.text : undefined);
  renderHistory();
}

function exportHistory(): void {
  download(`mcp-console-history-${new Date().toISOString().replace(/[:.]/g, '-')}.json`, JSON.stringify(history, null, 2));
}

function replay(entry: HistoryEntry): void {
  if (entry.kind === 'read') {
    void readResource(entry.target);
    return;
  }
  const tool = tools.find((t) => t.name === entry.target);
  if (tool) {
    selectTab('tools');
    openTool(tool, entry.args ?? {});
    void runTool();
  } else {
    void perform('call', entry.target, entry.args, withFreshId(entry.request));
  }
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
  replace(historyResult, h('h3', null, `${entry.kind === 'call' ? 'Call of' : 'Read of'} ${entry.target}`),
    entry.kind === 'call' ? renderCallOutcome(o, id, actions) : renderReadOutcome(o, id));
  historyResult.scrollIntoView({ block: 'nearest' });
}

function statusText(e: HistoryEntry): string {
  if (e.outcome === 'network-error') return 'no answer';
  if (e.outcome === 'cancelled') return 'cancelled';
  return `${e.status}${e.toolError ? ' isError' : ''}`;
}

function renderHistory(): void {
  replace(historyList, history.length ? history.map((e) => {
    const curl = h('button', { type: 'button', class: 'small', 'aria-label': `Copy as curl: ${e.kind} ${e.target}` }, 'Copy as curl');
    curl.addEventListener('click', async () => {
      const ok = await copyText(curlCommand(e.base, e.request));
      curl.textContent = ok ? 'Copied' : 'Copy failed';
      setTimeout(() => { curl.textContent = 'Copy as curl'; }, 1500);
    });
    const bad = e.outcome !== 'ok' || e.toolError;
    return h('li', { class: 'card history-entry', 'data-kind': e.kind },
      h('p', { class: 'card-title' },
        h('span', { class: `badge ${bad ? 'bad' : 'ok'}` }, statusText(e)), ' ',
        h('strong', null, e.kind === 'call' ? e.target : `read ${e.target}`)),
      h('p', { class: 'muted' },
        h('time', { datetime: e.time }, new Date(e.time).toLocaleTimeString()), ` · ${e.durationMs} ms · ${formatBytes(e.size)}`),
      h('div', { class: 'card-actions' },
        h('button', { type: 'button', class: 'small', 'aria-label': `Replay ${e.kind} ${e.target}`, onclick: () => replay(e) }, 'Replay'),
        curl,
        historyBody(e.id) !== undefined
          ? h('button', { type: 'button', class: 'small', 'aria-label': `Show answer: ${e.kind} ${e.target}`, onclick: () => showStored(e) }, 'Show answer')
          : null));
  }) : h('li', { class: 'muted' }, 'Nothing yet.'));
}

// ---- start -------------------------------------------------------------------------------------

document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey) && current && !panels.get('tools')!.hidden) {
    ev.preventDefault();
    void runTool();
  }
});

replace(document.getElementById('app')!, buildShell());
selectTab('tools');
checkOrigin();
renderHistory();
performance.mark('console-shell-rendered');
void connect();
