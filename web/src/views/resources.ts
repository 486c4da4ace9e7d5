// The resources view: the list, and a read of any of them or of any URI typed in.
import { listResourcesRequest, readResourceRequest, send } from '../api';
import { h, replace } from '../dom';
import type { ResultActions } from '../results';
import { store, toResources } from '../store';
import { nameView, plainName, proseView } from '../text';
import { noteMcp } from './connection';
import { perform } from './perform';

const resourceList = h('ul', { id: 'resource-list', class: 'card-list', 'aria-label': 'Resources' });
const uriInput = h('input', { id: 'read-uri', type: 'text', autocomplete: 'off', spellcheck: 'false' });
const resourceResult = h('div', { id: 'resource-result', 'aria-live': 'polite' });

let selectTab: (tab: 'resources') => void = () => {};

export async function loadResources(): Promise<void> {
  replace(resourceList, h('li', { class: 'muted' }, 'Loading resources…'));
  const o = await send(store.base, listResourcesRequest());
  noteMcp(o);
  if (o.kind !== 'ok') {
    replace(resourceList, h('li', { class: 'problem' }, (o.error ?? 'The resources could not be listed.').slice(0, 2000)));
    return;
  }
  store.resources = toResources((o.json as { resources?: unknown } | null)?.resources);
  replace(resourceList, store.resources.length ? store.resources.map((r) => h('li', { class: 'card' },
    h('p', { class: 'card-title' }, h('strong', null, nameView(r.name ?? r.uri, 'resource-name')),
      r.mimeType !== undefined ? h('span', { class: 'muted' }, ` · ${plainName(r.mimeType)}`) : null),
    h('p', null, nameView(r.uri, 'uri')),
    r.description !== undefined ? h('p', { class: 'muted' }, proseView(r.description)) : null,
    h('button', { type: 'button', class: 'small', 'data-uri': r.uri, 'aria-label': `Read ${plainName(r.uri)}`, onclick: () => void readResource(r.uri) }, 'Read')))
    : h('li', { class: 'muted' }, 'No resources.'));
}

export async function readResource(uri: string): Promise<void> {
  selectTab('resources');
  uriInput.value = uri;
  await perform('read', uri, undefined, readResourceRequest(uri), resourceResult, resultActions);
}

export const resultActions: ResultActions = { readResource: (uri) => void readResource(uri) };

export function buildResourcesView(select: (tab: 'resources') => void, reload: () => void): HTMLElement {
  selectTab = select;
  const readForm = h('form', { class: 'inline-form', 'aria-label': 'Read a resource by URI' },
    h('label', { for: 'read-uri' }, 'Resource URI'), uriInput, h('button', { type: 'submit' }, 'Read'));
  readForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (uriInput.value.trim()) void readResource(uriInput.value.trim());
  });
  return h('section', { id: 'panel-resources', role: 'tabpanel', 'aria-labelledby': 'tab-resources' },
    h('div', { class: 'pane-head' }, h('h2', null, 'Resources'),
      h('button', { type: 'button', class: 'small', onclick: reload }, 'Reload')),
    resourceList, readForm, resourceResult);
}
