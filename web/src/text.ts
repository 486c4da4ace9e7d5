// Names and texts from the MCP server as the page shows them. A value that should be a text and
// is not (an object, a number) is shown as its JSON. Characters that change how a text looks
// without showing themselves (bidirectional overrides, zero-width characters, line breaks and
// other controls) are written out as \u escapes in a marked span, so "\u202Eohce" cannot pass for
// "echo", and the entry that holds one is marked.
import { h } from './dom';

// Bidi controls, zero-width and invisible formatting characters, C0/C1 controls, line and
// paragraph separators.
const hidden = /[\u0000-\u001F\u007F-\u009F\u00AD\u061C\u115F\u1160\u17B4\u17B5\u180E\u200B-\u200F\u202A-\u202E\u2028\u2029\u2060-\u2064\u2066-\u206F\u3164\uFEFF\uFFA0\uFFF9-\uFFFB]/g;
const hiddenButBreaks = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u00AD\u061C\u115F\u1160\u17B4\u17B5\u180E\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u206F\u3164\uFEFF\uFFA0\uFFF9-\uFFFB]/g;

export const nameLimit = 200; // characters of a name shown before it is cut

// Any value as a text: a text as it is, anything else as its JSON.
export function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value === undefined) return '';
  try { return JSON.stringify(value) ?? String(value); } catch { return String(value); }
}

export function hasHidden(s: string): boolean {
  hidden.lastIndex = 0;
  return hidden.test(s);
}

const escapeOf = (c: string) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// Nodes for a text with every hidden character as a visible, marked escape.
function escaped(s: string, pattern: RegExp): (Node | string)[] {
  const out: (Node | string)[] = [];
  let at = 0;
  pattern.lastIndex = 0;
  for (let m = pattern.exec(s); m; m = pattern.exec(s)) {
    if (m.index > at) out.push(s.slice(at, m.index));
    out.push(h('span', { class: 'escape', title: 'an invisible or direction-changing character' }, escapeOf(m[0])));
    at = m.index + 1;
  }
  if (at < s.length) out.push(s.slice(at));
  return out;
}

// A name (of a tool, a resource, a link): its text escaped, cut after nameLimit characters, and
// marked, with the reason, when it is not a text or holds hidden characters.
export function nameView(value: unknown, cls = 'name'): HTMLElement {
  const isText = typeof value === 'string';
  const s = asText(value);
  const cut = s.length > nameLimit;
  const shown = cut ? s.slice(0, nameLimit) : s;
  const odd = !isText || hasHidden(shown);
  const span = h('span', { class: `${cls}${odd ? ' odd' : ''}`, dir: 'ltr' }, escaped(shown, hidden));
  if (cut) span.append(h('span', { class: 'cut' }, `… (${(s.length - nameLimit).toLocaleString('en')} more characters)`));
  if (!isText) span.prepend(h('span', { class: 'mark' }, 'not a text: '));
  else if (odd) span.prepend(h('span', { class: 'mark', title: 'This name holds invisible or direction-changing characters, shown as \\u escapes.' }, 'hidden characters: '));
  return span;
}

// A description or other longer text: kept as written (line breaks included), with the other
// hidden characters escaped.
// Cut after `limit` characters.
export function proseView(value: unknown, cls = 'prose', limit = 10_000): HTMLElement {
  const isText = typeof value === 'string';
  const s = asText(value);
  const el = h('span', { class: `${cls}${isText ? '' : ' odd'}` }, escaped(s.length > limit ? s.slice(0, limit) : s, hiddenButBreaks));
  if (s.length > limit) el.append(h('span', { class: 'cut' }, `… (${(s.length - limit).toLocaleString('en')} more characters)`));
  if (!isText) el.prepend(h('span', { class: 'mark' }, 'not a text: '));
  return el;
}

// A plain, escaped one-line form of a name for places that take only text (aria-label, title).
export function plainName(value: unknown): string {
  const s = asText(value);
  const cut = s.length > nameLimit ? `${s.slice(0, nameLimit)}…` : s;
  return cut.replace(hidden, escapeOf);
}
