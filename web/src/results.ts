// Shows what a call or a read brought back. Everything the MCP server sent is set as text; images
// and audio are previewed only for raster and audio MIME types, from data: URLs; links are made
// only for http: and https: URLs; HTML, SVG and anything else binary is offered as a download.
import type { Outcome } from './api';
import { base64Bytes, copyButton, download, fileName, formatBytes, h, isRasterImage, mediaPreview, safeLink } from './dom';

export const textLimit = 100_000; // characters shown of one text before the rest is cut

export interface ResultActions {
  readResource(uri: string): void;
}

type Json = Record<string, any>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

// A text, pretty-printed when it is a JSON object or array, cut at textLimit with a download of
// the whole.
export function textBlock(text: string, name: string, label: string): HTMLElement {
  let shown = text;
  let kind = 'text';
  try {
    const parsed = JSON.parse(text);
    if (typeof parsed === 'object' && parsed !== null) {
      shown = JSON.stringify(parsed, null, 2);
      kind = 'JSON';
    }
  } catch {
    /* plain text */
  }
  const cut = shown.length > textLimit;
  return h('div', { class: 'text-block' },
    h('div', { class: 'item-bar' },
      h('span', { class: 'item-kind' }, kind),
      copyButton('Copy', () => text, `Copy ${label}`),
      cut ? h('button', { type: 'button', class: 'small', onclick: () => download(name, text) }, `Download all ${formatBytes(new TextEncoder().encode(text).length)}`) : null),
    h('pre', { class: 'content-text', tabindex: '0', 'aria-label': label }, cut ? shown.slice(0, textLimit) : shown),
    cut ? h('p', { class: 'muted' }, `Showing the first ${textLimit.toLocaleString('en')} of ${shown.length.toLocaleString('en')} characters.`) : null);
}

function binaryBlock(base64: unknown, mime: string | undefined, name: string, label: string): HTMLElement {
  if (typeof base64 !== 'string') return h('p', { class: 'problem' }, `${label}: no base64 data`);
  let bytes: Uint8Array | undefined;
  try {
    bytes = base64Bytes(base64);
  } catch {
    bytes = undefined;
  }
  if (!bytes) return h('p', { class: 'problem' }, `${label}: the data is not valid base64`);
  const preview = mediaPreview(mime, base64, label);
  return h('div', { class: 'binary-block' },
    h('div', { class: 'item-bar' },
      h('span', { class: 'item-kind' }, `${mime ?? 'binary'}, ${formatBytes(bytes.length)}`),
      h('button', { type: 'button', class: 'small', 'aria-label': `Download ${label}`, onclick: () => download(name, bytes!) }, 'Download')),
    preview ?? (isRasterImage(mime) ? null : h('p', { class: 'muted' }, 'Not previewed here; download it to look at it.')));
}

function resourceContents(r: Json, actions: ResultActions | undefined, index: number): HTMLElement {
  const uri = typeof r.uri === 'string' ? r.uri : '';
  const mime = typeof r.mimeType === 'string' ? r.mimeType : undefined;
  const label = `contents ${index + 1}${uri ? ` (${uri})` : ''}`;
  const name = fileName(uri, `resource-${index + 1}`);
  return h('div', { class: 'resource-contents' },
    h('p', { class: 'meta' }, h('span', { class: 'uri' }, uri || '(no URI)'), mime ? ` · ${mime}` : '',
      actions && uri ? h('button', { type: 'button', class: 'small', onclick: () => actions.readResource(uri) }, `Read ${uri}`) : null),
    typeof r.text === 'string'
      ? h('div', null, textBlock(r.text, name, label),
        h('button', { type: 'button', class: 'small', onclick: () => download(name, r.text) }, 'Download'))
      : binaryBlock(r.blob, mime, name, label));
}

function contentItem(item: unknown, index: number, actions: ResultActions): HTMLElement {
  const n = index + 1;
  if (!isObject(item)) return h('li', null, textBlock(JSON.stringify(item), `item-${n}.json`, `item ${n}`));
  const type = typeof item.type === 'string' ? item.type : '(no type)';
  let body: HTMLElement;
  switch (type) {
    case 'text':
      body = textBlock(String(item.text ?? ''), `item-${n}.txt`, `text of item ${n}`);
      break;
    case 'image':
    case 'audio':
      body = binaryBlock(item.data, typeof item.mimeType === 'string' ? item.mimeType : undefined,
        `item-${n}.${type === 'image' ? 'img' : 'audio'}`, `${type} of item ${n}`);
      break;
    case 'resource_link': {
      const uri = typeof item.uri === 'string' ? item.uri : '';
      body = h('div', { class: 'resource-link' },
        h('p', null, h('strong', null, String(item.name ?? item.title ?? 'Resource')), ' ', safeLink(uri),
          typeof item.mimeType === 'string' ? ` · ${item.mimeType}` : ''),
        typeof item.description === 'string' ? h('p', { class: 'muted' }, item.description) : null,
        uri ? h('button', { type: 'button', class: 'small', onclick: () => actions.readResource(uri) }, `Read ${uri}`) : null);
      break;
    }
    case 'resource':
      body = isObject(item.resource)
        ? h('div', null, h('p', { class: 'muted' }, 'Embedded resource'), resourceContents(item.resource, actions, index))
        : textBlock(JSON.stringify(item), `item-${n}.json`, `item ${n}`);
      break;
    default:
      body = textBlock(JSON.stringify(item), `item-${n}.json`, `item ${n}`);
  }
  return h('li', { class: `content-item type-${type.replace(/[^a-z_]/g, '')}` }, h('p', { class: 'item-type' }, type), body);
}

function rawBlock(o: Outcome, name: string): HTMLElement {
  const pretty = o.json !== undefined ? JSON.stringify(o.json, null, 2) : o.text;
  const cut = pretty.length > textLimit;
  return h('details', { class: 'raw' },
    h('summary', null, 'Raw JSON'),
    h('div', { class: 'item-bar' },
      copyButton('Copy', () => o.text, 'Copy the raw answer'),
      h('button', { type: 'button', class: 'small', onclick: () => download(name, o.text) }, `Download ${formatBytes(o.size)}`)),
    h('pre', { tabindex: '0', 'aria-label': 'Raw answer' }, cut ? pretty.slice(0, textLimit) : pretty),
    cut ? h('p', { class: 'muted' }, `Showing the first ${textLimit.toLocaleString('en')} characters; download the whole answer.`) : null);
}

function statusLine(o: Outcome, requestId: string | undefined): HTMLElement {
  const badge =
    o.kind === 'ok' ? h('span', { class: 'badge ok' }, `HTTP ${o.status}`)
      : o.kind === 'http-error' ? h('span', { class: 'badge bad' }, `HTTP ${o.status}`)
        : o.kind === 'cancelled' ? h('span', { class: 'badge muted' }, 'Cancelled')
          : h('span', { class: 'badge bad' }, 'No answer');
  return h('p', { class: 'status-line' }, badge,
    h('span', { class: 'elapsed' }, `${o.durationMs} ms`),
    o.kind === 'ok' || o.kind === 'http-error' ? h('span', null, formatBytes(o.size)) : null,
    requestId ? h('span', { class: 'muted' }, `X-Request-ID ${requestId}`) : null);
}

// The common part: the status line and, for anything but a 200, what went wrong.
function outcomeFrame(o: Outcome, requestId: string | undefined): { el: HTMLElement; done: boolean } {
  const el = h('section', { class: `outcome outcome-${o.kind}`, 'aria-label': 'Result', 'data-kind': o.kind }, statusLine(o, requestId));
  if (o.kind === 'network-error') {
    el.appendChild(h('p', { class: 'problem network-error', role: 'alert' }, o.error ?? 'The request failed.'));
    return { el, done: true };
  }
  if (o.kind === 'cancelled') {
    el.appendChild(h('p', { class: 'notice', role: 'status' },
      'Stopped waiting. The MCP server may still finish the call; its answer is then dropped.'));
    return { el, done: true };
  }
  if (o.kind === 'http-error') {
    el.appendChild(h('p', { class: 'problem http-error', role: 'alert' },
      `The service answered ${o.error ?? `HTTP ${o.status}`}`));
    el.appendChild(rawBlock(o, 'answer.json'));
    return { el, done: true };
  }
  return { el, done: false };
}

export function renderCallOutcome(o: Outcome, requestId: string | undefined, actions: ResultActions): HTMLElement {
  const { el, done } = outcomeFrame(o, requestId);
  if (done) return el;
  const result = o.json;
  if (!isObject(result)) {
    el.appendChild(h('p', { class: 'notice' }, 'The answer is not a tool result object.'));
  } else {
    if (result.isError === true) {
      el.appendChild(h('p', { class: 'tool-error', role: 'alert' },
        'The tool reported an error (isError: true). The call itself succeeded; the tool says:'));
    }
    const content = Array.isArray(result.content) ? result.content : [];
    el.appendChild(content.length
      ? h('ol', { class: 'content-list', 'aria-label': 'Content' }, content.map((item, i) => contentItem(item, i, actions)))
      : h('p', { class: 'muted' }, 'No content items.'));
    if (result.structuredContent !== undefined) {
      el.appendChild(h('div', { class: 'structured' }, h('h4', null, 'Structured content'),
        textBlock(JSON.stringify(result.structuredContent), 'structured-content.json', 'structured content')));
    }
  }
  el.appendChild(rawBlock(o, 'result.json'));
  return el;
}

export function renderReadOutcome(o: Outcome, requestId: string | undefined): HTMLElement {
  const { el, done } = outcomeFrame(o, requestId);
  if (done) return el;
  const contents = isObject(o.json) && Array.isArray(o.json.contents) ? o.json.contents : [];
  el.appendChild(contents.length
    ? h('div', { class: 'contents-list' }, contents.map((c, i) => resourceContents(isObject(c) ? c : { text: JSON.stringify(c) }, undefined, i)))
    : h('p', { class: 'muted' }, 'No contents.'));
  el.appendChild(rawBlock(o, 'resource.json'));
  return el;
}
