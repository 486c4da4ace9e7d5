// The connection bar: the bridge address, the health badge, and the banners that say why nothing
// answers. A `?bridge=` address in the page's link that is not on this machine is used only once
// the person has said yes to it; the answer is remembered per address.
import { allowedOrigins, healthRequest, normaliseBase, send, type Outcome } from '../api';
import { h, replace, safeLink } from '../dom';
import { defaultBridge, saveBridge, savedBridge, storageGet, storageSet, store } from '../store';

const decisionsKey = 'mhb-console:bridge-decisions';

const bridgeInput = h('input', { id: 'bridge', type: 'url', autocomplete: 'off', spellcheck: 'false', 'aria-describedby': 'bridge-help' });
const healthBadge = h('span', { id: 'health', class: 'badge muted', role: 'status', 'aria-label': 'Service health' }, 'not checked');
const connectionProblem = h('div', { id: 'connection-problem', class: 'banner problem', role: 'alert', hidden: true });
const originWarning = h('div', { id: 'origin-warning', class: 'banner warning', hidden: true });
const bridgeNotice = h('div', { id: 'bridge-notice', class: 'banner warning', role: 'region', 'aria-label': 'Bridge address from the link', hidden: true });

let health = { text: 'not checked', cls: 'badge muted' };
let mcpDown = false;
let onConnect: () => Promise<void> = async () => {};

function showBadge(): void {
  if (mcpDown) {
    replace(healthBadge, 'MCP server not answering');
    healthBadge.className = 'badge bad';
  } else {
    replace(healthBadge, health.text);
    healthBadge.className = health.cls;
  }
}

export function showConnectionProblem(text: string | undefined): void {
  connectionProblem.hidden = !text;
  replace(connectionProblem, text ?? '');
}

// After any request: a network failure explains itself in the banner and marks the badge.
export function noteConnection(o: Outcome): void {
  if (o.kind === 'network-error') {
    showConnectionProblem(o.error);
    health = { text: 'unreachable', cls: 'badge bad' };
    mcpDown = false;
    showBadge();
  } else if (o.kind !== 'cancelled') {
    showConnectionProblem(undefined);
  }
}

// After a request that reached the MCP server (or tried to): the service answers /health with 200
// whatever the MCP server does, so a write that failed or a time-out is what says it is down, and
// the next success says it is back.
export function noteMcp(o: Outcome): void {
  noteConnection(o);
  const down = o.kind === 'http-error' && /^HTTP 500: (failed to write request|request timeout)/.test(o.error ?? '');
  if (down) mcpDown = true;
  else if (o.kind === 'ok') mcpDown = false;
  showBadge();
}

async function checkHealth(): Promise<Outcome> {
  health = { text: 'checking…', cls: 'badge muted' };
  showBadge();
  const o = await send(store.base, healthRequest());
  const body = o.json as { status?: unknown; service?: unknown; version?: unknown } | undefined;
  if (o.kind === 'ok' && typeof body?.status === 'string') {
    const text = `${body.status} · ${typeof body.service === 'string' ? body.service : 'service'} ${typeof body.version === 'string' ? body.version : ''}`.trim();
    health = { text, cls: body.status === 'healthy' ? 'badge ok' : 'badge bad' };
  } else {
    health = { text: o.kind === 'network-error' ? 'unreachable' : `HTTP ${o.status}`, cls: 'badge bad' };
  }
  showBadge();
  return o;
}

export async function connect(): Promise<void> {
  const o = await checkHealth();
  noteConnection(o);
  if (o.kind === 'network-error') return;
  await onConnect();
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

// ---- the address in the link -----------------------------------------------------------------

export function isLoopback(base: string): boolean {
  const host = new URL(base).hostname.toLowerCase();
  return host === 'localhost' || host.endsWith('.localhost') || /^127(\.\d{1,3}){3}$/.test(host) || host === '[::1]';
}

// Why an address cannot be a bridge address, or undefined when it can.
export function whyNotBase(address: string): string | undefined {
  let url: URL;
  try { url = new URL(address.trim()); } catch { return 'it is not an absolute address'; }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return `only http:// and https:// addresses are used, not ${url.protocol}`;
  if (url.username || url.password) return 'it holds a user name or password';
  if (url.search || url.hash) return 'it holds a query or a fragment';
  return undefined;
}

type Decision = 'yes' | 'no';
function decisions(): Record<string, Decision> {
  try {
    const v = JSON.parse(storageGet(decisionsKey) ?? '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}
function decide(origin: string, d: Decision): void {
  const all = decisions();
  Object.defineProperty(all, origin, { value: d, enumerable: true, writable: true, configurable: true });
  storageSet(decisionsKey, JSON.stringify(all));
}

// Chooses the bridge address: the link's ?bridge= when it is usable (asking first when it is not
// on this machine), else the saved one, else the default. Resolves once there is an answer.
function chooseBridge(): Promise<void> {
  const fallback = normaliseBase(savedBridge() ?? '') ?? defaultBridge;
  const useBase = (b: string) => { store.base = b; bridgeInput.value = b; };
  useBase(fallback);
  const asked = new URLSearchParams(location.search).get('bridge');
  if (asked === null) return Promise.resolve();
  const why = whyNotBase(asked);
  const fromLink = normaliseBase(asked);
  if (why || !fromLink) {
    bridgeNotice.hidden = false;
    replace(bridgeNotice, `The page's link asks for the bridge address "${asked}", which is not used: ${why ?? 'it is not an address'}. Using ${fallback}.`);
    return Promise.resolve();
  }
  const origin = new URL(fromLink).origin; // the answer holds for every address on that origin
  const earlier = Object.hasOwn(decisions(), origin) ? decisions()[origin] : undefined;
  if (isLoopback(fromLink) || earlier === 'yes') {
    useBase(fromLink);
    return Promise.resolve();
  }
  bridgeNotice.hidden = false;
  if (earlier === 'no') {
    const change = h('button', { type: 'button', class: 'small' }, `Connect to ${fromLink}`);
    change.addEventListener('click', () => {
      decide(origin, 'yes');
      bridgeNotice.hidden = true;
      useBase(fromLink);
      void connect();
    });
    replace(bridgeNotice, `The page's link asks for the bridge at ${fromLink}; you said earlier not to connect to it. Using ${fallback}. `, change);
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const yes = h('button', { type: 'button', class: 'primary' }, `Connect to ${fromLink}`);
    const no = h('button', { type: 'button' }, `Stay with ${fallback}`);
    const answer = (d: Decision) => {
      decide(origin, d);
      if (d === 'yes') useBase(fromLink);
      replace(bridgeNotice, d === 'yes' ? `Connected to ${fromLink}, as the link asked.` : `Not connected to ${fromLink}; using ${fallback}.`);
      resolve();
    };
    yes.addEventListener('click', () => answer('yes'));
    no.addEventListener('click', () => answer('no'));
    replace(bridgeNotice,
      h('p', null, `The page's link asks the console to use the bridge at ${fromLink}, which is not on this machine. `
        + `Its tools would then be called from this page, with what you type. Connect to it? (The answer is remembered for ${origin}.)`),
      h('p', { class: 'card-actions' }, yes, no));
    yes.focus();
  });
}

export function buildConnection(): { bar: HTMLElement; banners: HTMLElement[] } {
  const form = h('form', { class: 'connection', 'aria-label': 'Connection' },
    h('label', { for: 'bridge' }, 'Bridge'),
    bridgeInput,
    h('button', { type: 'submit' }, 'Connect'),
    healthBadge,
    h('small', { id: 'bridge-help', class: 'help' }, 'The bridge address, kept in this browser; ?bridge=<address> in the page address overrides it.'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const next = normaliseBase(bridgeInput.value);
    if (!next) {
      showConnectionProblem(`"${bridgeInput.value}" is not used as the bridge address: ${whyNotBase(bridgeInput.value) ?? 'it is not an address'}.`);
      return;
    }
    store.base = next;
    bridgeInput.value = next;
    saveBridge(next);
    mcpDown = false;
    void connect();
  });
  return { bar: form, banners: [bridgeNotice, originWarning, connectionProblem] };
}

export async function startConnection(loadLists: () => Promise<void>): Promise<void> {
  onConnect = loadLists;
  checkOrigin();
  await chooseBridge();
  await connect();
}
