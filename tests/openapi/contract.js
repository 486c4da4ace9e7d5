// Checks one recorded exchange against an OpenAPI 3.1 document: its status must be one the
// document gives for that method and path, its Content-Type one of that response's media types
// (UTF-8 when it names a charset), its body valid against that media type's schema, and the
// response's header fields as the document has them. A request that matches no operation must
// get one of the router's own answers, which the document keeps as named components.
import Ajv2020 from 'ajv/dist/2020.js';
import { parse } from 'yaml';

export const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// A checker for the document's text: contract.problemsOf(exchange) lists what is wrong with one
// exchange (empty when nothing is), contract.operationStatuses() every documented
// "METHOD path -> status".
export function contractOf(documentText) {
  const doc = parse(documentText, { maxAliasCount: -1 });
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  // The document is a schema resource of its own, so that "#/components/..." references resolve.
  ajv.addSchema(doc, 'openapi');

  function resolve(node) {
    while (node && typeof node.$ref === 'string') {
      node = node.$ref.slice(2).split('/').reduce((at, key) => at?.[key.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
    }
    return node;
  }

  function component(name) {
    const response = doc.components?.responses?.[name];
    if (!response) throw new Error(`the document has no component response ${name}`);
    return { name: `components/responses/${name}`, response };
  }

  // A schema of the document with its local references pointing into the document resource.
  const validators = new Map();
  function validator(schema) {
    const key = JSON.stringify(schema);
    if (!validators.has(key)) {
      const rebased = JSON.parse(key, (k, v) => (k === '$ref' && typeof v === 'string' && v.startsWith('#/') ? `openapi${v}` : v));
      validators.set(key, ajv.compile(rebased));
    }
    return validators.get(key);
  }

  function decodePath(rawPath) {
    try {
      return decodeURIComponent(rawPath);
    } catch {
      return null;
    }
  }

  // The documented response that this exchange must match, or a reason why none can.
  function expected(request, status) {
    const { method, target } = request;
    const answer = (name, response) => (response ? { name, response: resolve(response) } : null);
    if (method === 'OPTIONS' && target === '*') return status === 200 ? component('ServerOptions') : null;
    const rawPath = target.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?]*/i, '').split('?')[0] || '/';
    const path = decodePath(rawPath);
    const key = method.toLowerCase();
    const operation = method === method.toUpperCase() && methods.includes(key) ? doc.paths?.[path]?.[key] : undefined;
    if (operation) return answer(`${method} ${path} ${status}`, operation.responses?.[String(status)]);

    // No operation: the router's and the HTTP layer's own answers.
    const unrouted = {
      400: 'BadRequest',
      401: 'Unauthorized',
      403: 'CrossOriginRefused',
      404: 'NotFound',
      413: 'PayloadTooLarge',
      431: 'HeaderFieldsTooLarge',
      501: 'NotImplemented',
    };
    if (unrouted[status]) return component(unrouted[status]);
    if (status === 204 && method === 'OPTIONS') return component('Preflight');
    const routeOfSlash = path && path.length > 1 && path.endsWith('/') ? doc.paths?.[path.slice(0, -1)] : undefined;
    // OPTIONS has no routes of its own: the document's OPTIONS operations are the preflight's.
  if (routeOfSlash?.[key] && key !== 'options' && method === method.toUpperCase()) {
      if (status === 301 && method === 'GET') return component('MovedPermanently');
      if (status === 307 && method !== 'GET') return component('TemporaryRedirect');
    }
    return null;
  }

  function headerValues(headers, name) {
    return headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);
  }

  function problemsOf(exchange) {
    const { request, response } = exchange;
    const match = expected(request, response.status);
    if (!match?.response) return [`status ${response.status} is not documented for ${request.method} ${request.target}`];
    const documented = match.response;
    const problems = [];
    const body = response.bodyBase64 !== undefined ? Buffer.from(response.bodyBase64, 'base64').toString('latin1') : response.body;
    const bodyless = request.method === 'HEAD';
    const contentType = headerValues(response.headers, 'Content-Type')[0];

    if (!documented.content) {
      if (contentType !== undefined) problems.push(`Content-Type ${contentType}, where ${match.name} has no body`);
      if (body !== '') problems.push(`a body, where ${match.name} has none`);
    } else if (contentType === undefined && body === '' && documented['x-empty-body-allowed']) {
      // The documented empty form of this answer.
    } else if (contentType === undefined) {
      problems.push(`no Content-Type, where ${match.name} has ${Object.keys(documented.content).join(', ')}`);
    } else {
      const [essence, ...parameters] = contentType.split(';').map((part) => part.trim().toLowerCase());
      const charset = parameters.find((p) => p.startsWith('charset='));
      if (charset && charset !== 'charset=utf-8') problems.push(`Content-Type ${contentType} is not UTF-8`);
      const mediaKey = Object.keys(documented.content).find((k) => k.split(';')[0].trim().toLowerCase() === essence);
      if (!mediaKey) {
        problems.push(`Content-Type ${contentType} is not one of ${match.name}'s: ${Object.keys(documented.content).join(', ')}`);
      } else if (!bodyless) {
        const schema = documented.content[mediaKey].schema ?? {};
        let value = body;
        let readable = true;
        if (essence === 'application/json' || essence.endsWith('+json')) {
          try {
            value = JSON.parse(body);
          } catch (e) {
            problems.push(`the body is not JSON: ${e.message}`);
            readable = false;
          }
        }
        const validate = validator(schema);
        if (readable && !validate(value)) {
          problems.push(`the body does not match ${match.name} ${mediaKey}: ${ajv.errorsText(validate.errors)}`);
        }
      }
    }

    for (const [name, header] of Object.entries(documented.headers ?? {})) {
      const definition = resolve(header);
      const values = headerValues(response.headers, name);
      if (values.length === 0 && definition.required) problems.push(`no ${name} field, which ${match.name} requires`);
      for (const v of values) {
        const validate = validator(definition.schema ?? {});
        if (!validate(v)) problems.push(`${name}: ${JSON.stringify(v)} does not match ${match.name}: ${ajv.errorsText(validate.errors)}`);
      }
    }
    return problems;
  }

  function operationStatuses() {
    const out = [];
    for (const [path, item] of Object.entries(doc.paths ?? {})) {
      for (const method of methods) {
        for (const status of Object.keys(item[method]?.responses ?? {})) out.push(`${method.toUpperCase()} ${path} -> ${status}`);
      }
    }
    return out;
  }

  return { problemsOf, operationStatuses };
}
