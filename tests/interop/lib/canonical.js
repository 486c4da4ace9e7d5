// The service's JSON output form: compact, object members sorted by the UTF-8 bytes of their keys,
// <, >, & and U+2028/U+2029 escaped. A value read from a peer and encoded here must equal, byte for
// byte, what the service writes after it has read and written the same value.
const escapes = { '<': '\\u003c', '>': '\\u003e', '&': '\\u0026', '\u2028': '\\u2028', '\u2029': '\\u2029' };

function text(s) {
  return JSON.stringify(s).replace(/[<>&\u2028\u2029]/g, (c) => escapes[c]);
}

function byUtf8(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

export function canonical(value) {
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'string') return text(value);
    if (Object.is(value, -0)) return '-0';
    return JSON.stringify(value);
  }
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  const keys = Object.keys(value).sort(byUtf8);
  return `{${keys.map((k) => `${text(k)}:${canonical(value[k])}`).join(',')}}`;
}
