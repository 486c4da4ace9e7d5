// The stdio MCP server behind the endpoint in the routing tests (sdk.test.js). Every answer
// carries what the caller sent, so a test sees at once which session an answer, a progress
// notification or a request from here was meant for. Uses the SDK's low-level Server class as a
// library; run it through servers/routing-server.sh.
//
// Tools (A = arguments):
//   echo         A {value, gather?}: answers {"value": value} as its text. With gather = n the
//                call is held until n echo calls are held at once (or 20 s have passed), then all
//                held calls are answered in reverse order of arrival; the text then also says
//                whether all n were held together ("gathered": true).
//   progress     A {value, steps}: sends `steps` progress notifications (message = value) on the
//                call's own token, 10 ms apart, then answers {"value": value}.
//   wait-cancel  A {key}: never answers; when the call is cancelled its key is recorded.
//   waiting      answers the keys of the wait-cancel calls waiting now, as a JSON array.
//   cancelled    answers the recorded keys as a JSON array, in order.
//   ask-sampling A {prompt}: sends sampling/createMessage with the prompt while the call waits,
//                answers "sampled: <the client's text>", or the error's message as a tool error.
//   ask-elicit   A {message}: sends elicitation/create, answers the result as JSON, or the error's
//                message as a tool error.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  ElicitResultSchema,
  ErrorCode,
  ListToolsRequestSchema,
  McpError,
} from '@modelcontextprotocol/sdk/types.js';

const obj = (properties, required = []) => ({ type: 'object', properties, required });
const str = { type: 'string' };
const int = { type: 'integer' };
const tools = [
  { name: 'echo', description: 'Answers its value', inputSchema: obj({ value: str, gather: int }, ['value']) },
  { name: 'progress', description: 'Reports progress, then answers its value', inputSchema: obj({ value: str, steps: int }, ['value']) },
  { name: 'wait-cancel', description: 'Waits until cancelled', inputSchema: obj({ key: str }, ['key']) },
  { name: 'waiting', description: 'The keys of the wait-cancel calls waiting now', inputSchema: obj({}) },
  { name: 'cancelled', description: 'The keys of the cancelled wait-cancel calls', inputSchema: obj({}) },
  { name: 'ask-sampling', description: 'Asks the client for a completion', inputSchema: obj({ prompt: str }, ['prompt']) },
  { name: 'ask-elicit', description: 'Asks the client for input', inputSchema: obj({ message: str }, ['message']) },
];

const text = (t, isError = false) => ({ content: [{ type: 'text', text: t }], ...(isError ? { isError } : {}) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const held = [];
let gatherTimer;
function release(gathered) {
  clearTimeout(gatherTimer);
  gatherTimer = undefined;
  for (const h of held.splice(0).reverse()) h(gathered);
}

const waiting = new Set();
const cancelled = [];

async function callTool(name, args, extra) {
  switch (name) {
    case 'echo': {
      const { value, gather } = args;
      if (!gather) return text(JSON.stringify({ value }));
      const gathered = await new Promise((resolve) => {
        held.push(resolve);
        if (held.length >= gather) release(true);
        else gatherTimer ??= setTimeout(() => release(false), 20000);
      });
      return text(JSON.stringify({ value, gathered }));
    }
    case 'progress': {
      const token = extra._meta?.progressToken;
      const steps = args.steps ?? 3;
      for (let i = 1; i <= steps; i++) {
        if (token !== undefined) {
          await extra.sendNotification({
            method: 'notifications/progress',
            params: { progressToken: token, progress: i, total: steps, message: args.value },
          });
        }
        await sleep(10);
      }
      return text(JSON.stringify({ value: args.value }));
    }
    case 'wait-cancel':
      waiting.add(args.key);
      await new Promise((resolve) => extra.signal.addEventListener('abort', resolve, { once: true }));
      waiting.delete(args.key);
      cancelled.push(args.key);
      return text('cancelled');
    case 'waiting':
      return text(JSON.stringify([...waiting]));
    case 'cancelled':
      return text(JSON.stringify(cancelled));
    case 'ask-sampling':
      try {
        const r = await extra.sendRequest({
          method: 'sampling/createMessage',
          params: { messages: [{ role: 'user', content: { type: 'text', text: args.prompt } }], maxTokens: 50 },
        }, CreateMessageResultSchema);
        return text(`sampled: ${r.content?.text}`);
      } catch (err) {
        return text(err.message, true);
      }
    case 'ask-elicit':
      try {
        const r = await extra.sendRequest({
          method: 'elicitation/create',
          params: { message: args.message, requestedSchema: obj({ answer: str }, ['answer']) },
        }, ElicitResultSchema);
        return text(JSON.stringify(r));
      } catch (err) {
        return text(err.message, true);
      }
    default:
      throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${name}`);
  }
}

const server = new Server({ name: 'mcp-http-bridge-routing-fixture', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, (req, extra) => callTool(req.params.name, req.params.arguments ?? {}, extra));
await server.connect(new StdioServerTransport());
