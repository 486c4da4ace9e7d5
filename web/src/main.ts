// The console: a connection bar, then tools, resources and history in three tabs. This file only
// puts the views together and wires the keys that work everywhere.
import './style.css';
import { h, replace } from './dom';
import { store } from './store';
import { buildConnection, startConnection } from './views/connection';
import { buildHistoryView, renderHistory } from './views/history';
import { stopWaiting } from './views/perform';
import { buildResourcesView, loadResources } from './views/resources';
import { buildToolsView, loadTools, runTool } from './views/tools';

const tabs = ['tools', 'resources', 'history'] as const;
type Tab = (typeof tabs)[number];
const tabButtons = new Map<Tab, HTMLButtonElement>();
const panels = new Map<Tab, HTMLElement>();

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
  const { bar, banners } = buildConnection();
  panels.set('tools', buildToolsView(() => void loadTools()))
    .set('resources', buildResourcesView(selectTab, () => void loadResources()))
    .set('history', buildHistoryView(selectTab));
  return h('div', { class: 'page' },
    h('header', { class: 'topbar' }, h('h1', null, 'MCP bridge console'), bar),
    banners,
    h('main', null, tablist, [...panels.values()]));
}

document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey) && store.current && !panels.get('tools')!.hidden) {
    ev.preventDefault();
    void runTool();
  } else if (ev.key === 'Escape' && !document.querySelector('dialog[open]') && stopWaiting()) {
    ev.preventDefault();
  }
});

replace(document.getElementById('app')!, buildShell());
selectTab('tools');
renderHistory();
performance.mark('console-shell-rendered');
void startConnection(async () => { await Promise.all([loadTools(), loadResources()]); });
