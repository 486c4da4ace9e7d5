// Shows what a call or a read brought back. Everything the MCP server sent is set as text; images
// and audio are previewed only for raster and audio MIME types, from data: URLs; links are made
// only for http: and https: URLs; HTML, SVG and anything else binary is offered as a download.
// Nothing the server sends can make the page build without bound: content items are shown a
// page at a time, texts and messages are cut, and JSON is pretty-printed only when it nests less
// than depthLimit levels.
import type { Outcome } from './api';
import { str, type ContentItem, type ContentType, type ResourceContents, isContentItem } from './content';
import {
  base64Bytes, copyButton, download, fileName, formatBytes, h, isRasterImage, mediaPreview, safeLink, withExtension,
} from './dom';
import { depthLimit, jsonDepth, jsonView } from './json-view';
import { asText, hasHidden, nameView, plainName, proseView } from './text';

export const textLimit = 100_000; // characters shown of one text before the rest is cut
export const messageLimit = 2_000; // characters shown of an error message
export const itemPage = 50; // content items shown at once

export interface ResultActions {
  readResource(uri: string): void;
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

const downloadButton = (label: string, name: string, data: () => Uint8Array | string, accessible?: string) =>
  h('button', { type: 'button', class: 'small', 'aria-label': accessible ?? null, onclick: () => download(name, data()) }, label);

// A value as JSON: foldable and highlighted, or, when it nests too deep or is too long, a message
// and the first textLimit characters of `source` with a download of the whole.
function jsonBlock(value: unknown, source: string, name: string, label: string): HTMLElement {
  const depth = jsonDepth(value);
  const bar = h('div', { class: 'item-bar' }, h('span', { class: 'item-kind' }, 'JSON'), copyButton('Copy', () => source, `Copy ${label}`));
  if (depth > depthLimit) {
    bar.append(downloadButton(`Download ${formatBytes(new TextEncoder().encode(source).length)}`, name, () => source));
    return h('div', { class: 'text-block' }, bar,
      h('p', { class: 'notice deep' }, `This JSON nests more than ${depthLimit} levels deep, so it is not laid out here; download it to look at it.`),
      h('pre', { class: 'content-text', tabindex: '0', 'aria-label': label }, source.slice(0, 2_000)));
  }
  // An answer of megabytes is shown as it came, cut, rather than pretty-printed whole first.
  if (source.length > 4 * textLimit) return plainBlock(source, source, name, label, 'JSON');
  const pretty = JSON.stringify(value, null, 2);
  if (pretty.length > textLimit) return plainBlock(pretty, source, name, label, 'JSON');
  return h('div', { class: 'text-block' }, bar, jsonView(value, label));
}

function plainBlock(shown: string, whole: string, name: string, label: string, kind: string): HTMLElement {
  const cut = shown.length > textLimit;
  return h('div', { class: 'text-block' },
    h('div', { class: 'item-bar' },
      h('span', { class: 'item-kind' }, kind),
      copyButton('Copy', () => whole, `Copy ${label}`),
      cut ? downloadButton(`Download all ${formatBytes(new TextEncoder().encode(whole).length)}`, name, () => whole) : null),
    h('pre', { class: 'content-text', tabindex: '0', 'aria-label': label }, cut ? shown.slice(0, textLimit) : shown),
    cut ? h('p', { class: 'muted' }, `Showing the first ${textLimit.toLocaleString('en')} of ${shown.length.toLocaleString('en')} characters.`) : null);
}

// A text: laid out as JSON when it is a JSON object or array, cut at textLimit with a download of
// the whole.
export function textBlock(text: string, name: string, label: string): HTMLElement {
  if (/^\s*[[{]/.test(text)) {
    let parsed: unknown;
    try { parsed = JSON.parse(text); } catch { parsed = undefined; }
    if (typeof parsed === 'object' && parsed !== null) return jsonBlock(parsed, text, withExtension(name.replace(/\.txt$/, ''), 'application/json'), label);
  }
  return plainBlock(text, text, name, label, 'text');
}

// A full-size view of an image, in a dialog over the page.
let viewer: HTMLDialogElement | undefined;
function showFullSize(img: HTMLImageElement, label: string): void {
  if (!viewer) {
    viewer = h('dialog', { class: 'image-viewer', 'aria-label': 'Image at full size' });
    document.body.append(viewer);
    viewer.addEventListener('click', (ev) => { if (ev.target === viewer) viewer!.close(); });
  }
  const big = h('img', { alt: label, class: 'full-size' });
  big.src = img.src;
  const close = h('button', { type: 'button', class: 'small' }, 'Close');
  close.addEventListener('click', () => viewer!.close());
  viewer.replaceChildren(h('div', { class: 'viewer-bar' }, h('span', null, label), close), big);
  viewer.showModal();
  close.focus();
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
  const full = preview instanceof HTMLImageElement
    ? h('button', { type: 'button', class: 'small', 'aria-label': `Open ${label} at full size`, onclick: () => showFullSize(preview, label) }, 'Full size')
    : null;
  return h('div', { class: 'binary-block' },
    h('div', { class: 'item-bar' },
      h('span', { class: 'item-kind' }, `${mime ?? 'binary'}, ${formatBytes(bytes.length)}`),
      downloadButton('Download', withExtension(name, mime), () => bytes!, `Download ${label}`), full),
    preview ?? (isRasterImage(mime) ? null : h('p', { class: 'muted' }, 'Not previewed here; download it to look at it.')));
}

// A URI: a link when it is http(s) and shows no hidden characters; otherwise escaped text.
function uriView(uri: string): HTMLElement {
  return hasHidden(uri) ? nameView(uri, 'uri') : safeLink(uri);
}

function resourceContents(r: ResourceContents, actions: ResultActions | undefined, index: number): HTMLElement {
  const uri = str(r.uri) ?? '';
  const mime = str(r.mimeType);
  const label = `contents ${index + 1}${uri ? ` (${plainName(uri)})` : ''}`;
  const name = withExtension(fileName(uri, `resource-${index + 1}`), mime);
  const readLabel = `Read ${plainName(uri)}`;
  return h('div', { class: 'resource-contents' },
    h('p', { class: 'meta' }, uri ? nameView(uri, 'uri') : h('span', { class: 'uri' }, '(no URI)'), mime ? ` · ${mime}` : '',
      actions && uri ? h('button', { type: 'button', class: 'small', onclick: () => actions.readResource(uri) }, readLabel) : null),
    typeof r.text === 'string'
      ? h('div', null, textBlock(r.text, name, label), downloadButton('Download', name, () => r.text as string))
      : r.blob !== undefined ? binaryBlock(r.blob, mime, name, label)
        : textBlock(asText(r), `${name}.json`, label));
}

interface ItemContext { n: number; actions: ResultActions }
type Renderer<T extends ContentItem> = (item: T, ctx: ItemContext) => HTMLElement;

// One renderer per content type; anything else is shown as its JSON.
const renderers: { [K in ContentType]: Renderer<Extract<ContentItem, { type: K }>> } = {
  text: (item, { n }) => typeof item.text === 'string'
    ? textBlock(item.text, `item-${n}.txt`, `text of item ${n}`)
    : h('div', null, h('p', { class: 'notice' }, 'This text item holds no text; its value is shown as JSON.'),
      jsonBlock(item.text ?? null, asText(item.text ?? null), `item-${n}.json`, `text of item ${n}`)),
  image: (item, { n }) => binaryBlock(item.data, str(item.mimeType), `item-${n}`, `image of item ${n}`),
  audio: (item, { n }) => binaryBlock(item.data, str(item.mimeType), `item-${n}`, `audio of item ${n}`),
  resource_link: (item, { actions }) => {
    const uri = str(item.uri) ?? '';
    return h('div', { class: 'resource-link' },
      h('p', null, h('strong', null, nameView(item.name ?? item.title ?? 'Resource')), ' ', uriView(uri),
        typeof item.mimeType === 'string' ? ` · ${item.mimeType}` : ''),
      item.description !== undefined ? h('p', { class: 'muted' }, proseView(item.description)) : null,
      uri ? h('button', { type: 'button', class: 'small', onclick: () => actions.readResource(uri) }, `Read ${plainName(uri)}`) : null);
  },
  resource: (item, { n, actions }) => isObject(item.resource)
    ? h('div', null, h('p', { class: 'muted' }, 'Embedded resource'), resourceContents(item.resource, actions, n - 1))
    : textBlock(asText(item), `item-${n}.json`, `item ${n}`),
};

function contentItem(item: unknown, index: number, actions: ResultActions): HTMLElement {
  const n = index + 1;
  if (!isContentItem(item)) {
    const type = isObject(item) ? asText(item.type ?? '(no type)') : '(not an object)';
    return h('li', { class: 'content-item type-other' }, h('p', { class: 'item-type' }, plainName(type)),
      textBlock(asText(item), `item-${n}.json`, `item ${n}`));
  }
  const render = renderers[item.type] as Renderer<ContentItem>;
  return h('li', { class: `content-item type-${item.type}` }, h('p', { class: 'item-type' }, item.type), render(item, { n, actions }));
}

// The items a page at a time, with "Show more" for the rest.
function contentList(items: unknown[], actions: ResultActions): HTMLElement {
  const list = h('ol', { class: 'content-list', 'aria-label': 'Content' });
  const more = h('button', { type: 'button', class: 'small show-more' });
  let shown = 0;
  const showMore = () => {
    const next = Math.min(items.length, shown + itemPage);
    for (let i = shown; i < next; i++) list.append(contentItem(items[i], i, actions));
    shown = next;
    more.hidden = shown >= items.length;
    more.textContent = `Show ${Math.min(itemPage, items.length - shown)} more (${(items.length - shown).toLocaleString('en')} not shown)`;
  };
  more.addEventListener('click', showMore);
  showMore();
  return h('div', null,
    items.length > itemPage ? h('p', { class: 'muted item-count' }, `${items.length.toLocaleString('en')} content items`) : null,
    list, more);
}

// The raw answer, laid out only when opened.
function rawBlock(o: Outcome, name: string): HTMLElement {
  const body = h('div');
  const details = h('details', { class: 'raw' },
    h('summary', null, 'Raw JSON'),
    h('div', { class: 'item-bar' },
      copyButton('Copy', () => o.text, 'Copy the raw answer'),
      downloadButton(`Download the raw answer (${formatBytes(o.size)})`, name, () => o.text)),
    body);
  details.addEventListener('toggle', () => {
    if (!details.open || body.firstChild) return;
    body.append(o.json !== undefined ? jsonBlock(o.json, o.text, name, 'Raw answer') : plainBlock(o.text, o.text, name, 'Raw answer', 'text'));
  });
  return details;
}

function statusLine(o: Outcome, requestId: string | undefined): HTMLElement {
  const badge =
    o.kind === 'ok' ? h('span', { class: 'badge ok' }, `HTTP ${o.status}`)
      : o.kind === 'http-error' ? h('span', { class: 'badge bad' }, `HTTP ${o.status}`)
        : o.kind === 'cancelled' ? h('span', { class: 'badge muted' }, 'Stopped waiting')
          : h('span', { class: 'badge bad' }, 'No answer');
  return h('p', { class: 'status-line' }, badge,
    h('span', { class: 'elapsed' }, `${o.durationMs} ms`),
    o.kind === 'ok' || o.kind === 'http-error' ? h('span', null, formatBytes(o.size)) : null,
    requestId ? h('span', { class: 'muted' }, `X-Request-ID ${requestId}`) : null);
}

// A message cut at messageLimit characters, saying how much was left out.
export function cutMessage(text: string): string {
  if (text.length <= messageLimit) return text;
  return `${text.slice(0, messageLimit)}… (${(text.length - messageLimit).toLocaleString('en')} more characters; the whole answer is under Raw JSON)`;
}

// The common part: the status line and, for anything but a 200, what went wrong.
function outcomeFrame(o: Outcome, requestId: string | undefined): { el: HTMLElement; done: boolean } {
  const el = h('section', { class: `outcome outcome-${o.kind}`, 'aria-label': 'Result', 'data-kind': o.kind }, statusLine(o, requestId));
  if (o.kind === 'network-error') {
    el.append(h('p', { class: 'problem network-error', role: 'alert' }, o.error ?? 'The request failed.'));
    return { el, done: true };
  }
  if (o.kind === 'cancelled') {
    el.append(h('p', { class: 'notice', role: 'status' },
      'Stopped waiting. The tool may still run: the service cannot cancel a call, and the MCP server may still finish it; its answer is then dropped.'));
    return { el, done: true };
  }
  if (o.kind === 'http-error') {
    el.append(h('p', { class: 'problem http-error', role: 'alert' }, cutMessage(`The service answered ${o.error ?? `HTTP ${o.status}`}`)));
    el.append(rawBlock(o, 'answer.json'));
    return { el, done: true };
  }
  return { el, done: false };
}

export function renderCallOutcome(o: Outcome, requestId: string | undefined, actions: ResultActions): HTMLElement {
  const { el, done } = outcomeFrame(o, requestId);
  if (done) return el;
  const result = o.json;
  if (!isObject(result)) {
    el.append(h('p', { class: 'notice' }, 'The answer is not a tool result object.'));
  } else {
    if (result.isError === true) {
      el.append(h('p', { class: 'tool-error', role: 'alert' },
        'The tool reported an error (isError: true). The call itself succeeded; the tool says:'));
    }
    const content = Array.isArray(result.content) ? result.content : [];
    el.append(content.length ? contentList(content, actions) : h('p', { class: 'muted' }, 'No content items.'));
    if (result.structuredContent !== undefined) {
      const value = result.structuredContent;
      el.append(h('div', { class: 'structured' }, h('h4', null, 'Structured content'),
        jsonDepth(value) > depthLimit
          ? h('div', null, h('p', { class: 'notice deep' },
            `The structured content nests more than ${depthLimit} levels deep, so it is not laid out here; the raw answer below holds it.`),
          downloadButton(`Download the raw answer (${formatBytes(o.size)})`, 'result.json', () => o.text))
          : jsonBlock(value, JSON.stringify(value), 'structured-content.json', 'structured content')));
    }
  }
  el.append(rawBlock(o, 'result.json'));
  return el;
}

export function renderReadOutcome(o: Outcome, requestId: string | undefined): HTMLElement {
  const { el, done } = outcomeFrame(o, requestId);
  if (done) return el;
  const contents = isObject(o.json) && Array.isArray(o.json.contents) ? o.json.contents : [];
  el.append(contents.length
    ? h('div', { class: 'contents-list' }, contents.slice(0, itemPage).map((c, i) => resourceContents(isObject(c) ? c : { text: asText(c) }, undefined, i)),
      contents.length > itemPage ? h('p', { class: 'muted' }, `Showing ${itemPage} of ${contents.length.toLocaleString('en')} contents; the raw answer holds them all.`) : null)
    : h('p', { class: 'muted' }, 'No contents.'));
  el.append(rawBlock(o, 'resource.json'));
  return el;
}
