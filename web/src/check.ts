// Checks arguments against a tool's input schema in a Worker with a time limit. The answer is one
// of: the errors found (none when the arguments fit), or why the schema could not be checked.
// When the whole check fails or runs over the limit, it runs once more without the schema's
// patterns, and the answer says that the patterns were not checked.
import type { CheckReply, CheckRequest } from './check-worker';

export const checkLimitMs = 1000;

export interface CheckOutcome {
  errors: { at: string; message: string }[]; // at: a JSON pointer ('' for the arguments)
  unchecked?: string; // what was not checked, and why
  failed?: string; // the schema could not be checked at all, and why
}

function runOnce(req: CheckRequest): Promise<CheckReply | 'timeout'> {
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = new Worker(new URL('./check-worker.ts', import.meta.url), { type: 'module' });
    } catch (err) {
      resolve({ ok: false, reason: `no checker could start (${String(err)})` });
      return;
    }
    const timer = setTimeout(() => { worker.terminate(); resolve('timeout'); }, checkLimitMs);
    worker.onmessage = (ev: MessageEvent<CheckReply>) => { clearTimeout(timer); worker.terminate(); resolve(ev.data); };
    worker.onerror = (ev) => { clearTimeout(timer); worker.terminate(); ev.preventDefault(); resolve({ ok: false, reason: ev.message || 'the checker failed' }); };
    worker.postMessage(req);
  });
}

const pointer = (at: string) => at.replace(/^#/, '');

export async function checkArguments(schema: unknown, args: Record<string, unknown>): Promise<CheckOutcome> {
  if (schema === undefined) return { errors: [] };
  const req = { schema: JSON.stringify(schema), args: JSON.stringify(args), withoutPatterns: false };
  const first = await runOnce(req);
  if (first !== 'timeout' && first.ok) return { errors: first.errors.map((e) => ({ at: pointer(e.at), message: e.message })) };
  const why = first === 'timeout' ? `checking took over ${checkLimitMs / 1000} s` : first.reason;
  if (!JSON.stringify(schema).includes('"pattern"')) return { errors: [], failed: why };
  const second = await runOnce({ ...req, withoutPatterns: true });
  if (second !== 'timeout' && second.ok) {
    return {
      errors: second.errors.map((e) => ({ at: pointer(e.at), message: e.message })),
      unchecked: `The schema's patterns were not checked: ${why}. Everything else was.`,
    };
  }
  return { errors: [], failed: `${why}; without its patterns: ${second === 'timeout' ? 'it still took too long' : second.reason}` };
}
