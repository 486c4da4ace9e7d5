// The API contract test: every answer that the end-to-end suite recorded (MHB_E2E_EXCHANGES, one
// JSON line per exchange) is checked against docs/openapi.yaml (see contract.js).
//
// Usage: node check-exchanges.js <openapi.yaml> <exchanges.jsonl>
import { readFileSync } from 'node:fs';
import { contractOf } from './contract.js';

const [documentPath, exchangesPath] = process.argv.slice(2);
if (!documentPath || !exchangesPath) {
  console.error('usage: node check-exchanges.js <openapi.yaml> <exchanges.jsonl>');
  process.exit(2);
}
const { problemsOf, operationStatuses } = contractOf(readFileSync(documentPath, 'utf8'));

const lines = readFileSync(exchangesPath, 'utf8').split('\n').filter((l) => l !== '');
let passed = 0;
let failed = 0;
const seen = new Map();
for (const line of lines) {
  const exchange = JSON.parse(line);
  const problems = problemsOf(exchange);
  const { request, response } = exchange;
  const key = `${request.method} ${request.target.split('?')[0].slice(0, 60)} -> ${response.status}`;
  seen.set(key, (seen.get(key) ?? 0) + 1);
  if (problems.length === 0) {
    passed++;
    continue;
  }
  failed++;
  console.log(`not ok: ${exchange.test}: ${request.method} ${request.target.slice(0, 200)} -> ${response.status}`);
  for (const p of problems) console.log(`  ${p.slice(0, 500)}`);
}

// What the recorded answers covered, so that a suite that stopped recording shows.
const documented = operationStatuses();
const unseen = documented.filter((d) => !seen.has(d));
console.log(`${lines.length} answers recorded by the end-to-end suite; ${documented.length - unseen.length} of the ${documented.length} documented operation statuses seen`);
console.log(`not seen (opt-in, faults and HTTP-layer refusals on other routes): ${unseen.join('; ')}`);
if (lines.length === 0) {
  console.log('no answers were recorded: was MHB_E2E_EXCHANGES set for the end-to-end suite?');
  failed++;
}
console.log(`contract: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
