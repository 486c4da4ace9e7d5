// JSON as the page shows it: pretty-printed, highlighted by kind (key, text, number, literal), and
// foldable at every object and array. The shown text is exactly JSON.stringify(value, null, 2), so
// copying it gives JSON. Large or deep values are not built as trees: a value deeper than
// depthLimit is not pretty-printed at all (9,000 levels of indentation alone are 80 MB), and one
// over treeLimit nodes is shown as plain text.
import { h } from './dom';

export const depthLimit = 200;
const treeLimit = 5_000;

// How deep a parsed JSON value nests, counted without recursion; stops counting past `limit`.
export function jsonDepth(value: unknown, limit = depthLimit): number {
  let deepest = 0;
  const stack: [unknown, number][] = [[value, 1]];
  while (stack.length) {
    const [v, d] = stack.pop()!;
    if (typeof v !== 'object' || v === null) continue;
    if (d > deepest) deepest = d;
    if (deepest > limit) return deepest;
    for (const child of Array.isArray(v) ? v : Object.values(v)) stack.push([child, d + 1]);
  }
  return deepest;
}

function countNodes(value: unknown, limit: number): number {
  let n = 0;
  const stack: unknown[] = [value];
  while (stack.length && n <= limit) {
    const v = stack.pop();
    n += 1;
    if (typeof v === 'object' && v !== null) for (const c of Array.isArray(v) ? v : Object.values(v)) stack.push(c);
  }
  return n;
}

function scalar(v: unknown): HTMLElement {
  const kind = typeof v === 'string' ? 'string' : typeof v === 'number' ? 'number' : v === null ? 'null' : 'literal';
  return h('span', { class: `j-${kind}` }, JSON.stringify(v));
}

function node(v: unknown, indent: string, folded: boolean): (Node | string)[] {
  if (typeof v !== 'object' || v === null) return [scalar(v)];
  const isArray = Array.isArray(v);
  const entries: [string | undefined, unknown][] = isArray ? v.map((x) => [undefined, x]) : Object.entries(v);
  const [open, close] = isArray ? ['[', ']'] : ['{', '}'];
  if (entries.length === 0) return [`${open}${close}`];
  const inner = `${indent}  `;
  const body = h('span', { class: 'j-body' });
  entries.forEach(([key, child], i) => {
    body.append(`\n${inner}`);
    if (key !== undefined) body.append(h('span', { class: 'j-key' }, JSON.stringify(key)), ': ');
    body.append(...node(child, inner, false));
    if (i < entries.length - 1) body.append(',');
  });
  body.append(`\n${indent}`);
  const toggle = h('span', {
    class: 'j-fold', role: 'button', tabindex: '0', 'aria-expanded': String(!folded),
    'aria-label': `${isArray ? 'list' : 'object'} of ${entries.length}`, title: 'fold or unfold',
  }, open);
  const box = h('span', { class: `j-node${folded ? ' folded' : ''}` }, toggle, body, close);
  return [box];
}

function onFold(ev: Event): void {
  const t = ev.target as HTMLElement;
  if (!t.classList?.contains('j-fold')) return;
  if (ev instanceof KeyboardEvent && ev.key !== 'Enter' && ev.key !== ' ') return;
  ev.preventDefault();
  const box = t.parentElement!;
  const folded = box.classList.toggle('folded');
  t.setAttribute('aria-expanded', String(!folded));
}

// A <pre> with the value. `label` names it for assistive technology.
export function jsonView(value: unknown, label: string, cls = 'content-text'): HTMLPreElement {
  const pre = h('pre', { class: `${cls} json`, tabindex: '0', 'aria-label': label });
  if (countNodes(value, treeLimit) > treeLimit) {
    pre.append(JSON.stringify(value, null, 2));
    return pre;
  }
  pre.append(...node(value, '', false));
  pre.addEventListener('click', onFold);
  pre.addEventListener('keydown', onFold);
  return pre;
}
