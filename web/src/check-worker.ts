// Checks a tool's arguments against its input schema, off the page's thread: the page gives this
// worker a time limit and ends it when the check runs over (a pattern that backtracks can take
// minutes). Schema and arguments come as JSON texts, so property names such as "__proto__" stay
// plain members.
import { Validator } from '@cfworker/json-schema';

export interface CheckRequest { schema: string; args: string; withoutPatterns: boolean }
export type CheckReply = { ok: true; errors: { at: string; message: string }[] } | { ok: false; reason: string };

const wrapperKeywords = new Set(['properties', 'items', 'prefixItems', 'additionalItems', 'contains', 'allOf', '$ref', '$dynamicRef', '$recursiveRef', 'false']);

// The schema without its "pattern" and "patternProperties" keywords (and "format", whose regular
// expressions are the validator's own and safe, stays).
function dropPatterns(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(dropPatterns);
  if (typeof v !== 'object' || v === null) return v;
  const out: Record<string, unknown> = {};
  for (const [k, child] of Object.entries(v)) {
    if (k === 'pattern' && typeof child === 'string') continue;
    Object.defineProperty(out, k, { value: dropPatterns(child), enumerable: true, writable: true, configurable: true });
  }
  return out;
}

function check({ schema, args, withoutPatterns }: CheckRequest): CheckReply {
  try {
    let s = JSON.parse(schema);
    if (withoutPatterns) s = dropPatterns(s);
    const declared = typeof s?.$schema === 'string' ? s.$schema : '';
    const draft = declared.includes('draft-04') ? '4' : declared.includes('draft-07') ? '7'
      : declared.includes('2019-09') ? '2019-09' : '2020-12';
    const result = new Validator(s, draft, false).validate(JSON.parse(args));
    if (result.valid) return { ok: true, errors: [] };
    // The validator also reports each level above a failure ("Property x does not match
    // schema"); the keywords that failed themselves say what is wrong.
    const leaves = result.errors.filter((e) => !wrapperKeywords.has(e.keyword));
    const seen = new Set<string>();
    const errors = (leaves.length ? leaves : result.errors)
      .map((e) => ({ at: e.instanceLocation, message: e.error }))
      .filter((e) => !seen.has(e.at + e.message) && seen.add(e.at + e.message) !== undefined);
    return { ok: true, errors };
  } catch (err) {
    const message = err instanceof RangeError ? 'the schema refers to itself without end' : String((err as Error)?.message ?? err);
    return { ok: false, reason: message };
  }
}

self.onmessage = (ev: MessageEvent<CheckRequest>) => {
  (self as unknown as Worker).postMessage(check(ev.data));
};
