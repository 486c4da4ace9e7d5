// A form built from a tool's input schema: text, number, integer, boolean, enum, arrays, nested
// objects, with required marks, defaults and the descriptions as help. Fields left empty are left
// out of the arguments (never sent as null). A schema the form cannot show (references,
// combinators other than "or null", tuples, free-form maps) raises Unsupported, and the console
// falls back to the raw-JSON editor.
import { h, uid } from './dom';

type Schema = Record<string, any>;
export class Unsupported extends Error {}

const UNSET = Symbol('unset');
type Got = unknown | typeof UNSET;

interface Field {
  el: HTMLElement;
  get(): Got;
  set(v: unknown): void; // throws Unsupported when the form cannot show v
}

export interface ToolForm {
  el: HTMLElement;
  empty: boolean; // the tool takes no arguments
  get(): Record<string, unknown>;
  set(v: unknown): void;
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// Members are set and looked up as own properties only, so that a member named "__proto__",
// "constructor" or "toString" is a member like any other.
export function setOwn(o: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(o, key, { value, enumerable: true, writable: true, configurable: true });
}
const own = (o: Record<string, unknown>, key: string) => (Object.hasOwn(o, key) ? o[key] : undefined);

// A JSON pointer segment.
const segment = (name: string) => name.replaceAll('~', '~0').replaceAll('/', '~1');

// The schema with "or null" folded away and its type made explicit.
function normalise(input: unknown): Schema {
  if (!isPlainObject(input)) throw new Unsupported('a schema that is not an object');
  for (const k of ['$ref', 'allOf', 'not', 'if', 'patternProperties', 'prefixItems', 'dependentSchemas']) {
    if (k in input) throw new Unsupported(`"${k}"`);
  }
  let s: Schema = { ...input };
  for (const k of ['anyOf', 'oneOf']) {
    if (!(k in s)) continue;
    const options = (s[k] as unknown[]).filter((o) => !(isPlainObject(o) && o.type === 'null'));
    if (options.length !== 1) throw new Unsupported(`"${k}" with several choices`);
    const { [k]: _dropped, ...rest } = s;
    s = { ...rest, ...(options[0] as Schema) };
  }
  if (Array.isArray(s.type)) {
    const types = s.type.filter((t: unknown) => t !== 'null');
    if (types.length !== 1) throw new Unsupported('several types');
    s.type = types[0];
  }
  if ('const' in s && !('enum' in s)) s.enum = [s.const];
  if (s.type === undefined) {
    if (Array.isArray(s.enum)) s.type = typeof s.enum[0] === 'string' ? 'string' : 'enum';
    else if (isPlainObject(s.properties)) s.type = 'object';
    else if ('items' in s) s.type = 'array';
    else throw new Unsupported('a value of any type');
  }
  if (!['string', 'number', 'integer', 'boolean', 'object', 'array', 'enum'].includes(s.type)) {
    throw new Unsupported(`type "${String(s.type)}"`);
  }
  return s;
}

function helpText(s: Schema): string {
  const parts: string[] = [];
  if (typeof s.description === 'string' && s.description.trim()) {
    const d = s.description.trim();
    parts.push(/[.!?:)]$/.test(d) ? d : `${d}.`);
  }
  const range: string[] = [];
  if (typeof s.minimum === 'number') range.push(`at least ${s.minimum}`);
  if (typeof s.maximum === 'number') range.push(`at most ${s.maximum}`);
  if (range.length) parts.push(`${s.type === 'integer' ? 'A whole number' : 'A number'}, ${range.join(', ')}.`);
  else if (s.type === 'integer') parts.push('A whole number.');
  if (s.default !== undefined) parts.push(`Default: ${JSON.stringify(s.default)}.`);
  return parts.join(' ');
}

function labelFor(id: string, name: string, s: Schema, required: boolean): HTMLLabelElement {
  return h('label', { for: id },
    h('span', { class: 'field-name' }, name),
    required ? h('span', { class: 'required', 'aria-hidden': 'true', title: 'required' }, ' *') : null,
    h('span', { class: 'field-type' }, ` ${s.type === 'enum' ? 'choice' : s.type}`));
}

function help(s: Schema): { el: HTMLElement | null; id?: string } {
  const text = helpText(s);
  if (!text) return { el: null };
  const id = uid('help');
  return { el: h('small', { id, class: 'help' }, text), id };
}

function scalarField(s: Schema, name: string, required: boolean, inList: boolean, path: string): Field {
  const id = uid('f');
  const hint = inList ? { el: null, id: undefined } : help(s);
  const common = { id, name, 'aria-required': required ? 'true' : null, 'aria-describedby': hint.id ?? null };

  let control: HTMLInputElement | HTMLSelectElement;
  let get: () => Got;
  let set: (v: unknown) => void;

  if (Array.isArray(s.enum) || s.type === 'boolean') {
    const choices: unknown[] = Array.isArray(s.enum) ? s.enum : [true, false];
    const select = h('select', common,
      h('option', { value: '' }, required ? '(choose)' : '(not set)'),
      choices.map((c, i) => h('option', { value: String(i) }, typeof c === 'string' ? c : JSON.stringify(c))));
    control = select;
    get = () => (select.value === '' ? UNSET : choices[Number(select.value)]);
    set = (v) => {
      if (v === undefined) { select.value = ''; return; }
      const i = choices.findIndex((c) => JSON.stringify(c) === JSON.stringify(v));
      if (i < 0) throw new Unsupported(`${name}: ${JSON.stringify(v)} is not one of the choices`);
      select.value = String(i);
    };
  } else if (s.type === 'number' || s.type === 'integer') {
    const input = h('input', { ...common, type: 'text', inputmode: s.type === 'integer' ? 'numeric' : 'decimal', autocomplete: 'off' });
    control = input;
    get = () => {
      const t = input.value.trim();
      if (t === '') return UNSET;
      const n = Number(t);
      // A text that is no number goes to the validator as text, which then says what is wrong.
      return Number.isFinite(n) ? n : t;
    };
    set = (v) => {
      if (v === undefined) input.value = '';
      else if (typeof v === 'number') input.value = String(v);
      else throw new Unsupported(`${name}: not a number`);
    };
  } else if (s.type === 'string') {
    const input = h('input', { ...common, type: 'text', autocomplete: 'off', spellcheck: 'false' });
    control = input;
    get = () => (input.value === '' ? UNSET : input.value);
    set = (v) => {
      if (v === undefined) input.value = '';
      else if (typeof v === 'string') input.value = v;
      else throw new Unsupported(`${name}: not a text`);
    };
  } else {
    throw new Unsupported(`type ${String(s.type)}`);
  }
  // A list item's label is just its place; the list's legend says what the items are.
  const el = h('div', { class: 'field', 'data-path': path }, inList ? h('label', { for: id }, name) : labelFor(id, name, s, required), control, hint.el);
  return { el, get, set };
}

function objectField(s: Schema, name: string | undefined, required: boolean, inList: boolean, path: string): Field {
  const props: Record<string, unknown> = isPlainObject(s.properties) ? s.properties : {};
  if (Object.keys(props).length === 0 && s.additionalProperties !== undefined && s.additionalProperties !== false) {
    throw new Unsupported('an object with free-form members');
  }
  const requiredNames = new Set<string>(Array.isArray(s.required) ? s.required : []);
  // Required members first; the rest in the schema's order (the service sorts keys, so that is
  // often alphabetical).
  const entries = Object.entries(props);
  const ordered = [...entries.filter(([k]) => requiredNames.has(k)), ...entries.filter(([k]) => !requiredNames.has(k))];
  const children = ordered.map(([key, ps]) => [key, buildField(ps, key, requiredNames.has(key), `${path}/${segment(key)}`)] as const);
  const hint = help(s);
  const el = name === undefined
    ? h('div', { class: 'fields', 'data-path': path }, children.map(([, f]) => f.el))
    : h('fieldset', { class: 'object', 'data-path': path, 'aria-describedby': hint.id ?? null },
      h('legend', null, h('span', { class: 'field-name' }, name),
        required && !inList ? h('span', { class: 'required', 'aria-hidden': 'true' }, ' *') : null,
        inList ? null : h('span', { class: 'field-type' }, ' object')),
      hint.el,
      children.map(([, f]) => f.el));
  return {
    el,
    get() {
      const out: Record<string, unknown> = {};
      let any = false;
      for (const [key, f] of children) {
        const v = f.get();
        if (v !== UNSET) { setOwn(out, key, v); any = true; }
      }
      return any || required ? out : UNSET;
    },
    set(v) {
      if (v !== undefined && !isPlainObject(v)) throw new Unsupported(`${name ?? 'arguments'}: not an object`);
      const value = v ?? {};
      const unknown = Object.keys(value).filter((k) => !Object.hasOwn(props, k));
      if (unknown.length) throw new Unsupported(`members the schema does not name: ${unknown.join(', ')}`);
      for (const [key, f] of children) f.set(own(value, key));
    },
  };
}

function arrayField(s: Schema, name: string, required: boolean, path: string): Field {
  if (!isPlainObject(s.items)) throw new Unsupported(`${name}: items of any kind`);
  const itemSchema = s.items;
  buildField(itemSchema, `${name} item`, true, `${path}/0`, true, true); // throws now rather than on "Add"
  const itemHelp = helpText(normalise(itemSchema));
  const hintText = [helpText(s), itemHelp ? `Each item: ${itemHelp}` : ''].filter(Boolean).join(' ');
  const hint = hintText ? { id: uid('help'), text: hintText } : undefined;
  const list = h('ol', { class: 'items' });
  const items: { field: Field; li: HTMLLIElement }[] = [];
  // After a removal the items move up: their labels and the places errors are shown at follow.
  const relabel = () => items.forEach(({ li, field }, i) => {
    const remove = li.querySelector<HTMLButtonElement>('button.remove');
    if (remove) remove.setAttribute('aria-label', `Remove ${name} item ${i + 1}`);
    const was = field.el.getAttribute('data-path') ?? '';
    const now = `${path}/${i}`;
    if (was === now) return;
    for (const el of [field.el, ...field.el.querySelectorAll('[data-path]')]) {
      el.setAttribute('data-path', now + (el.getAttribute('data-path') ?? '').slice(was.length));
    }
  });
  const add = (v?: unknown) => {
    const field = buildField(itemSchema, `${name} item ${items.length + 1}`, true, `${path}/${items.length}`, v === undefined, true);
    if (v !== undefined) field.set(v);
    const li = h('li', null, field.el);
    const remove = h('button', { type: 'button', class: 'small remove' }, 'Remove');
    remove.addEventListener('click', () => {
      const at = items.findIndex((it) => it.li === li);
      if (at >= 0) items.splice(at, 1);
      li.remove();
      relabel();
    });
    li.appendChild(remove);
    items.push({ field, li });
    list.appendChild(li);
    relabel();
    return field;
  };
  const addButton = h('button', { type: 'button', class: 'small' }, `Add ${name} item`);
  addButton.addEventListener('click', () => {
    add();
    items[items.length - 1].li.querySelector<HTMLElement>('input, select, textarea')?.focus();
  });
  const el = h('fieldset', { class: 'array', 'data-path': path, 'aria-describedby': hint?.id ?? null },
    h('legend', null, h('span', { class: 'field-name' }, name),
      required ? h('span', { class: 'required', 'aria-hidden': 'true' }, ' *') : null,
      h('span', { class: 'field-type' }, ' list')),
    hint ? h('small', { id: hint.id, class: 'help' }, hint.text) : null, list, addButton);
  return {
    el,
    get() {
      const values = items.map(({ field }) => field.get()).filter((v) => v !== UNSET);
      return values.length || required ? values : UNSET;
    },
    set(v) {
      if (v !== undefined && !Array.isArray(v)) throw new Unsupported(`${name}: not a list`);
      items.splice(0).forEach(({ li }) => li.remove());
      for (const item of v ?? []) add(item);
    },
  };
}

function buildField(raw: unknown, name: string, required: boolean, path: string, withDefault = true, inList = false): Field {
  const s = normalise(raw);
  let field: Field;
  if (s.type === 'object') field = objectField(s, name, required, inList, path);
  else if (s.type === 'array') field = arrayField(s, name, required, path);
  else field = scalarField(s, name, required, inList, path);
  if (withDefault && s.default !== undefined) {
    try { field.set(s.default); } catch { /* a default the form cannot show stays out */ }
  }
  return field;
}

export function buildToolForm(schema: unknown): ToolForm {
  const s = schema === undefined || (isPlainObject(schema) && Object.keys(schema).length === 0)
    ? { type: 'object' } : normalise(schema);
  if (s.type !== 'object') throw new Unsupported('arguments that are not an object');
  const root = objectField(s, undefined, true, false, '');
  const empty = !isPlainObject(s.properties) || Object.keys(s.properties).length === 0;
  // Defaults of the top-level members: buildField set them.
  return {
    el: empty ? h('p', { class: 'muted' }, 'This tool takes no arguments; it is called with {}.') : root.el,
    empty,
    get: () => root.get() as Record<string, unknown>,
    set: (v) => root.set(v),
  };
}

// Arguments to start from in the JSON editor: the required members (with their default, or an
// empty value of their type) and every member that has a default. Local references are followed a
// few levels deep; anything else is left for the person to fill in.
export function skeleton(schema: unknown): Record<string, unknown> {
  const root = schema;
  const resolve = (v: unknown, depth: number): Schema | undefined => {
    let s = v;
    for (let i = 0; i < 8 && isPlainObject(s) && typeof s.$ref === 'string' && s.$ref.startsWith('#'); i++) {
      let target: unknown = root;
      for (const part of s.$ref.slice(1).split('/').filter(Boolean)) {
        target = isPlainObject(target) ? own(target, part.replaceAll('~1', '/').replaceAll('~0', '~')) : undefined;
      }
      s = target;
    }
    return isPlainObject(s) && depth < 6 ? s : undefined;
  };
  const fill = (v: unknown, depth: number): unknown => {
    const s = resolve(v, depth);
    if (!s) return null;
    if (s.default !== undefined) return s.default;
    if (Object.hasOwn(s, 'const')) return s.const;
    if (Array.isArray(s.enum) && s.enum.length) return s.enum[0];
    const choices = (Array.isArray(s.oneOf) ? s.oneOf : Array.isArray(s.anyOf) ? s.anyOf : [])
      .filter((o: unknown) => !(isPlainObject(o) && o.type === 'null'));
    if (choices.length && s.type === undefined && !isPlainObject(s.properties)) return fill(choices[0], depth + 1);
    const type = Array.isArray(s.type) ? s.type.find((t: unknown) => t !== 'null') : s.type;
    if (type === 'object' || isPlainObject(s.properties)) return members(s, depth);
    if (type === 'array') return [];
    if (type === 'string') return '';
    if (type === 'number' || type === 'integer') return 0;
    if (type === 'boolean') return false;
    return null;
  };
  const members = (s: Schema, depth: number): Record<string, unknown> => {
    const out: Record<string, unknown> = {};
    const props = isPlainObject(s.properties) ? s.properties : {};
    const required = new Set(Array.isArray(s.required) ? s.required.filter((r: unknown) => typeof r === 'string') : []);
    for (const name of required) setOwn(out, name, fill(own(props, name), depth + 1));
    for (const [name, ps] of Object.entries(props)) {
      const d = resolve(ps, depth + 1)?.default;
      if (!required.has(name) && d !== undefined) setOwn(out, name, d);
    }
    return out;
  };
  const s = resolve(schema, 0);
  return s ? members(s, 0) : {};
}
