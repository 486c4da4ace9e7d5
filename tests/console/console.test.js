// The console in a real browser (Debian's chromium through playwright-core), against the real
// service in front of the demo MCP server: one table, each row an action on the page and what the
// page must then show. Rows run in order on one page, as a person would use it. Then one row
// against @modelcontextprotocol/server-everything, and an accessibility check with axe-core.
// Screenshots of the main views and the time to first render go to screenshots/.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { Service, eventually, tempDir } from '../interop/lib/service.js';
import { chromiumArgs, demoServer, everythingServer, screenshotDir, startConsole } from './lib.js';

const port = 5177; // an allowed origin the interop browser test (5173, 5174) does not use
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const run = promisify(execFile);

describe('console', () => {
  let web;
  let svc;
  let browser;
  let context;
  let page;
  const problems = []; // page errors and CSP refusals, checked at the end
  const metrics = {};

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    [web, svc, browser] = await Promise.all([
      startConsole(port),
      Service.start('console-demo', demoServer),
      chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs }),
    ]);
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await web?.stop();
    fs.writeFileSync(path.join(screenshotDir, 'metrics.json'), `${JSON.stringify(metrics, null, 2)}\n`);
  });

  async function newPage(viewport = { width: 1280, height: 900 }) {
    context = await browser.newContext({ viewport, acceptDownloads: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.origin });
    const p = await context.newPage();
    p.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    p.on('console', (msg) => { if (/Content Security Policy/i.test(msg.text())) problems.push(`CSP: ${msg.text()}`); });
    return p;
  }

  const bridge = () => `http://localhost:${svc.port}`;
  const shot = (name, fullPage = false) => page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage });
  const result = () => page.locator('#call-result .outcome');
  const sent = (fragment) => svc.diagnostics().filter((l) => l.startsWith('Sending MCP request: ') && l.includes(fragment));

  async function openTool(name) {
    await page.getByRole('tab', { name: 'Tools' }).click();
    await page.locator(`#tool-list button[data-tool="${name}"]`).click();
    await page.locator('#tool-title', { hasText: name }).waitFor();
  }

  // Puts args into the raw-JSON editor and runs the tool; resolves when the result is shown.
  async function callWith(name, args) {
    await openTool(name);
    const toggle = page.getByLabel('Edit as JSON');
    if (!(await toggle.isChecked()) && !(await toggle.isDisabled())) await toggle.check();
    await page.getByLabel('Arguments (JSON object)').fill(JSON.stringify(args));
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await result().waitFor();
  }

  const countElements = (selector) => page.locator(selector).count();

  const rows = [
    ['first load: health badge, the tool list and the resource list', async () => {
      page = await newPage();
      const start = Date.now();
      const response = await page.goto(`${web.origin}/?bridge=${encodeURIComponent(bridge())}`);
      await page.locator('#tool-list button[data-tool="echo"]').waitFor();
      // The policy comes with the page, both as a header and in the page itself, and holds: no eval.
      assert.match(response.headers()['content-security-policy'], /^default-src 'none'; script-src 'self'; style-src 'self';/);
      assert.match(await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content'), /script-src 'self'/);
      const probe = await context.newPage(); // not watched: the refusals below are the point
      await probe.goto(`${web.origin}/?bridge=${encodeURIComponent(bridge())}`);
      const inlineProbe = await probe.evaluate(() => new Promise((resolve) => {
        const refused = [];
        document.addEventListener('securitypolicyviolation', (ev) => refused.push(ev.violatedDirective));
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true; eval("1")';
        document.head.append(inline);
        setTimeout(() => resolve({ ran: window.__inlineRan === true, refused: [...new Set(refused)] }), 200);
      }));
      assert.deepEqual(inlineProbe, { ran: false, refused: ['script-src-elem'] }); // by the header and the meta tag alike
      await probe.close();
      metrics.firstRenderChromium = await page.evaluate(() => ({
        firstContentfulPaintMs: Math.round(performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1),
        shellRenderedMs: Math.round(performance.getEntriesByName('console-shell-rendered')[0]?.startTime ?? -1),
        domContentLoadedMs: Math.round(performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? -1),
      }));
      metrics.toolsListedMs = Date.now() - start;
      // Three more first visits, each in a fresh context (empty cache), for a steadier figure.
      const fcps = [];
      for (let i = 0; i < 3; i++) {
        const fresh = await browser.newContext({ viewport: { width: 1280, height: 900 } });
        const p = await fresh.newPage();
        await p.goto(`${web.origin}/?bridge=${encodeURIComponent(bridge())}`);
        await p.locator('#tool-list button[data-tool="echo"]').waitFor();
        fcps.push(Math.round(await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1)));
        await fresh.close();
      }
      metrics.firstContentfulPaintFreshContextsMs = fcps;
      await assert.doesNotReject(page.getByRole('status', { name: 'Service health' }).filter({ hasText: 'healthy' }).waitFor());
      const names = await page.locator('#tool-list .pick-name').allTextContents();
      assert.deepEqual(names, ['echo', 'add', 'delay', 'time', 'create_task', 'chart', 'tone', 'share_resource', 'task_stats', 'find_tasks']);
      await page.getByLabel('Filter tools').fill('png');
      assert.deepEqual(await page.locator('#tool-list .pick-name').allTextContents(), ['chart']);
      await page.getByLabel('Filter tools').fill('');
      await page.getByRole('tab', { name: 'Resources' }).click();
      const uris = await page.locator('#resource-list .uri').allTextContents();
      assert.deepEqual(uris, ['demo://readme', 'demo://tools', 'demo://config', 'demo://logo.png']);
      await page.getByRole('tab', { name: 'Tools' }).click();
      await shot('tools');
    }],

    ['one form holds every kind of field; the raw JSON round-trips; empty fields stay out; the schema is checked first', async () => {
      await openTool('create_task');
      const form = page.locator('form.tool-form');
      // Defaults filled in, required marked, descriptions as help.
      assert.equal(await form.getByLabel(/^title/).getAttribute('aria-required'), 'true');
      assert.equal(await form.getByLabel(/^priority/).inputValue(), '1'); // "normal", the second choice
      assert.equal(await form.getByLabel(/^attempts/).inputValue(), '3');
      assert.match(await page.locator('#' + await form.getByLabel(/^attempts/).getAttribute('aria-describedby')).textContent(),
        /How many times to retry.*at least 1, at most 10.*Default: 3/);
      await form.getByLabel(/^title/).fill('Ship it');
      await form.getByLabel(/^notify/).selectOption({ label: 'true' });
      await form.getByRole('button', { name: 'Add tags item' }).click();
      await form.getByLabel(/^tags item 1/).fill('release');
      await form.getByRole('button', { name: 'Add tags item' }).click();
      await form.getByLabel(/^tags item 2/).fill("it's");
      await form.getByLabel(/^name/).fill('Ana');
      await form.getByLabel(/^team/).selectOption({ label: 'dev' });
      await form.getByRole('button', { name: 'Add checklist item' }).click();
      await form.getByLabel(/^step/).fill('test');
      const expected = {
        title: 'Ship it', priority: 'normal', notify: true, attempts: 3, tags: ['release', "it's"],
        assignee: { name: 'Ana', team: 'dev' }, checklist: [{ step: 'test', done: false }],
      };
      await page.getByLabel('Edit as JSON').check();
      const raw = page.getByLabel('Arguments (JSON object)');
      assert.deepEqual(JSON.parse(await raw.inputValue()), expected); // no estimateHours, no null
      await raw.fill(JSON.stringify({ ...expected, attempts: 11, estimateHours: 2.5 }));
      await page.getByLabel('Edit as JSON').uncheck();
      assert.equal(await form.getByLabel(/^attempts/).inputValue(), '11');
      assert.equal(await form.getByLabel(/^estimateHours/).inputValue(), '2.5');

      const before = sent('create_task').length;
      await page.keyboard.press('Control+Enter');
      await page.locator('#arg-errors li').first().waitFor();
      assert.deepEqual(await page.locator('#arg-errors li').allTextContents(), ['attempts: 11 is greater than 10.']);
      assert.equal(sent('create_task').length, before, 'an invalid call went out');

      await form.getByLabel(/^attempts/).fill('5');
      await form.getByLabel(/^estimateHours/).fill('');
      await page.keyboard.press('Control+Enter');
      await result().waitFor();
      assert.ok(await svc.logged(`Sending MCP request: {"jsonrpc":"2.0","id":"${await requestId()}","method":"tools/call","params":{"arguments":{"assignee":{"name":"Ana","team":"dev"},"attempts":5,"checklist":[{"done":false,"step":"test"}],"notify":true,"priority":"normal","tags":["release","it's"],"title":"Ship it"},"name":"create_task"}}`));
      // The text result is JSON, shown pretty-printed.
      assert.match(await result().locator('pre.content-text').first().textContent(), /^\{\n {2}"assignee": \{\n/);
      await shot('form-and-result');
    }],

    ['a schema the form cannot show opens in the JSON editor, and is still checked before sending', async () => {
      await openTool('find_tasks');
      assert.match(await page.locator('form.tool-form .notice').textContent(), /The form cannot show this schema \("oneOf" with several choices\)/);
      assert.equal(await page.getByLabel('Edit as JSON').isDisabled(), true);
      const raw = page.getByLabel('Arguments (JSON object)');
      await raw.fill('{"filter": {"team": "ops", "tag": "urgent"}}');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('#arg-errors li').first().waitFor();
      assert.deepEqual(await page.locator('#arg-errors li').allTextContents(), [
        'filter: Instance does not match exactly one subschema (0 matches).',
        'filter: Property "tag" does not match additional properties schema.',
        'filter: Property "team" does not match additional properties schema.',
      ]);
      assert.deepEqual(sent('find_tasks'), []);
      await raw.fill('{"filter": {"tag": "urgent"}}');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await result().waitFor();
      assert.deepEqual(JSON.parse(await result().locator('pre.content-text').textContent()).tasks.map((t) => t.title),
        ['Patch the gateway', 'Fix the login bug']);
    }],

    ['a call without arguments sends {}, each call with its own X-Request-ID; structuredContent shown', async () => {
      await openTool('time');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await result().waitFor();
      const first = await requestId();
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('#call-result .status-line', { hasNotText: first }).waitFor();
      const second = await requestId();
      assert.match(first, /^console-/);
      assert.notEqual(first, second);
      assert.ok(await svc.logged(`Sending MCP request: {"jsonrpc":"2.0","id":"${second}","method":"tools/call","params":{"arguments":{},"name":"time"}}`));

      await openTool('task_stats');
      await page.locator('form.tool-form').getByLabel(/^team/).selectOption({ label: 'ops' });
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await result().waitFor();
      const structured = result().locator('.structured pre');
      assert.deepEqual(JSON.parse(await structured.textContent()), { done: 11, open: 5, overdue: 1, team: 'ops' });
    }],

    ['the last arguments per tool are remembered', async () => {
      await openTool('echo');
      await page.locator('form.tool-form').getByLabel(/^text/).fill('remember me');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await result().waitFor();
      await openTool('add');
      await openTool('echo');
      assert.equal(await page.locator('form.tool-form').getByLabel(/^text/).inputValue(), 'remember me');
    }],

    ['a tool error (isError) is shown apart from an HTTP failure', async () => {
      await callWith('add', { a: 1e308, b: 1e308 });
      assert.equal(await result().getAttribute('data-kind'), 'ok');
      assert.match(await result().locator('.tool-error').textContent(), /isError: true/);
      assert.match(await result().locator('pre.content-text').textContent(), /the sum is too large/);
      assert.equal(await result().locator('.http-error').count(), 0);
    }],

    ['an HTTP 500 shows its status and the service\'s error text', async () => {
      await page.getByRole('tab', { name: 'Resources' }).click();
      await page.getByLabel('Resource URI').fill('demo://missing');
      await page.getByRole('button', { name: 'Read', exact: true }).click();
      const outcome = page.locator('#resource-result .outcome');
      await outcome.waitFor();
      assert.equal(await outcome.getAttribute('data-kind'), 'http-error');
      assert.equal(await outcome.locator('.badge').textContent(), 'HTTP 500');
      assert.equal(await outcome.locator('.http-error').textContent(),
        'The service answered HTTP 500: MCP error -32602: Resource not found: demo://missing');
      assert.equal(await outcome.locator('.tool-error').count(), 0);
    }],

    ['an image result is shown from its MIME type; audio gets a player', async () => {
      await openTool('chart'); // the form, with its default list of values
      await page.locator('form.tool-form').getByLabel(/^color/).selectOption({ label: 'purple' });
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      const img = result().locator('img.preview');
      await img.waitFor();
      assert.deepEqual(await img.evaluate((el) => [el.complete, el.naturalWidth, el.naturalHeight]), [true, 84, 64]);
      assert.equal(await result().locator('pre.content-text').textContent(), 'A purple bar chart of 5 values');
      await page.mouse.move(0, 0);
      await shot('image', true);
      await callWith('tone', { ms: 100 });
      assert.equal(await result().locator('audio[controls]').count(), 1);
    }],

    ['resources: read as text, and a binary one previewed and downloaded whole', async () => {
      await page.getByRole('tab', { name: 'Resources' }).click();
      await page.getByRole('button', { name: 'Read demo://readme' }).click();
      const outcome = page.locator('#resource-result .outcome');
      await outcome.locator('pre.content-text').waitFor();
      assert.match(await outcome.locator('pre.content-text').textContent(), /^velloran-coordinator-mcp 1\.0\.0\n/);

      await page.getByRole('button', { name: 'Read demo://logo.png' }).click();
      await outcome.locator('img.preview').waitFor();
      assert.equal(await outcome.locator('img.preview').evaluate((el) => el.naturalWidth), 32);
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        outcome.getByRole('button', { name: /^Download contents 1/ }).click(),
      ]);
      assert.equal(download.suggestedFilename(), 'logo.png');
      const direct = await svc.get(`/api/mcp/resources/read?uri=${encodeURIComponent('demo://logo.png')}`);
      const saved = fs.readFileSync(await download.path());
      assert.deepEqual(saved, Buffer.from(direct.json.contents[0].blob, 'base64'));
      assert.deepEqual([...saved.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
      await shot('resources');
    }],

    ['a very large text is cut, with a download of the whole', async () => {
      const text = `${'0123456789'.repeat(15_000)}end`;
      await callWith('echo', { text });
      const block = result().locator('.type-text');
      assert.match(await block.textContent(), /Showing the first 100,000 of 150,003 characters/);
      assert.equal((await block.locator('pre.content-text').textContent()).length, 100_000);
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        block.getByRole('button', { name: /^Download all/ }).click(),
      ]);
      assert.equal(fs.readFileSync(await download.path(), 'utf8'), text);
    }],

    ['server output is text: markup in a result creates no element', async () => {
      const hostile = '<img src=x onerror="window.__xss=1"><script>window.__xss=2</script><b>bold</b>';
      const before = await countElements('img, script, b');
      await callWith('echo', { text: hostile });
      assert.equal(await result().locator('pre.content-text').textContent(), hostile);
      assert.equal(await countElements('img, script, b'), before);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    }],

    ['resource links: only http(s) URLs become links; an embedded resource is shown and can be read', async () => {
      const cases = [
        { uri: 'javascript:window.__xss=3', link: null },
        { uri: 'data:text/html,<script>1</script>', link: null },
        { uri: 'https://example.test/a?b=1', link: 'https://example.test/a?b=1' },
      ];
      for (const c of cases) {
        await callWith('share_resource', { uri: c.uri });
        const item = result().locator('.resource-link');
        assert.equal(await item.locator('.uri, a').first().textContent(), c.uri, c.uri);
        const anchors = await result().locator('a').evaluateAll((as) => as.map((a) => [a.href, a.rel, a.target]));
        assert.deepEqual(anchors, c.link ? [[c.link, 'noopener noreferrer', '_blank']] : [], c.uri);
      }
      assert.match(await result().locator('.type-resource pre.content-text').textContent(), /"maxDelayMs": 60000/);
      await result().getByRole('button', { name: 'Read demo://config' }).click();
      await page.locator('#resource-result .outcome pre.content-text').waitFor();
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    }],

    ['cancel stops the page waiting and says the MCP server may still finish', async () => {
      await callWith('delay', { ms: 500 }); // a first, short one: the tool answers
      await openTool('delay');
      await page.locator('form.tool-form').getByLabel(/^ms/).fill('4000');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.getByRole('button', { name: 'Cancel' }).click();
      await result().waitFor();
      assert.equal(await result().getAttribute('data-kind'), 'cancelled');
      assert.match(await result().textContent(), /The MCP server may still finish the call/);
      assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).isEnabled(), true);
    }],

    ['history: entries with status, duration and size; replay sends the call again', async () => {
      await page.getByRole('tab', { name: 'History' }).click();
      const entries = page.locator('#history-list .history-entry');
      const count = await entries.count();
      assert.ok(count >= 10, `${count} entries`);
      assert.match(await entries.first().textContent(), /cancelled.*delay/);
      const echoEntry = entries.filter({ hasText: 'echo' }).first();
      assert.match(await echoEntry.textContent(), /200.*echo.*\d+ ms · \d+(\.\d)? (B|KiB)/);
      const before = sent('"name":"echo"').length;
      await echoEntry.getByRole('button', { name: 'Replay call echo' }).click();
      await result().waitFor();
      assert.ok(await eventually(() => sent('"name":"echo"').length === before + 1));
      assert.match(await result().locator('pre.content-text').textContent(), /<img src=x/);
      await page.getByRole('tab', { name: 'History' }).click();
      assert.equal(await entries.count(), count + 1);
      // Stored without the answers' bodies, which stay in memory: "Show answer" has them.
      const stored = await page.evaluate(() => localStorage.getItem('mhb-console:history'));
      assert.ok(!stored.includes('the sum is too large'));
      assert.ok(stored.includes('"target":"add"'));
      await entries.filter({ hasText: 'add' }).first().getByRole('button', { name: 'Show answer: call add' }).click();
      assert.match(await page.locator('#history-result pre.content-text').textContent(), /the sum is too large/);
      const [exported] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('button', { name: 'Export as JSON' }).click(),
      ]);
      const list = JSON.parse(fs.readFileSync(await exported.path(), 'utf8'));
      assert.equal(list.length, count + 1);
      assert.deepEqual(Object.keys(list.find((e) => e.target === 'add')).sort(),
        ['args', 'base', 'durationMs', 'id', 'kind', 'outcome', 'request', 'size', 'status', 'target', 'time', 'toolError']);
      await shot('history');
    }],

    ['copy as curl: the command, with quotes and shell characters in the argument, sends the same body', async () => {
      const text = "it's \"quoted\" $HOME `id` \\ ; done";
      await callWith('echo', { text });
      const id = await requestId();
      await page.getByRole('tab', { name: 'History' }).click();
      await page.locator('#history-list .history-entry').first().getByRole('button', { name: /^Copy as curl/ }).click();
      const command = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(command, /^curl -sS -X POST 'http:\/\/localhost:\d+\/api\/mcp\/tools\/call' -H 'Content-Type: application\/json' -H 'X-Request-ID: console-/);
      const { stdout } = await run('bash', ['-c', command]);
      assert.deepEqual(JSON.parse(stdout), { content: [{ type: 'text', text }], isError: false });
      // The page's request and the command's went out the same, id and all.
      const line = sent(`"id":"${id}"`);
      assert.equal(line.length, 2);
      assert.equal(line[0], line[1]);
    }],

    ['narrow layout (390 px): nothing wider than the screen, the form and its Run button reachable', async () => {
      await context.close();
      page = await newPage({ width: 390, height: 844 });
      await page.goto(`${web.origin}/?bridge=${encodeURIComponent(bridge())}`);
      await openTool('create_task');
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'horizontal scrolling');
      const run = page.getByRole('button', { name: 'Run', exact: true });
      await run.scrollIntoViewIfNeeded();
      const box = await run.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
      await shot('narrow');
      await page.getByRole('tab', { name: 'Resources' }).click();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'horizontal scrolling (resources)');
    }],

    ['a page opened as 127.0.0.1 says it is not an allowed origin and links to localhost', async () => {
      const other = await context.newPage();
      await other.goto(`http://127.0.0.1:${port}/?bridge=${encodeURIComponent(bridge())}`);
      const warning = other.locator('#origin-warning');
      await warning.waitFor();
      assert.match(await warning.textContent(), /open as http:\/\/127\.0\.0\.1:5177, which is not an origin the service allows/);
      assert.equal(await warning.locator('a').getAttribute('href'), `http://localhost:${port}/?bridge=${encodeURIComponent(bridge())}`);
      await other.locator('#connection-problem').waitFor();
      assert.match(await other.locator('#connection-problem').textContent(),
        /answers, but not to this page: its cross-origin policy does not allow the origin http:\/\/127\.0\.0\.1:5177/);
      await other.close();
    }],

    ['the service stopped: a plain explanation, the health badge says unreachable', async () => {
      await svc.stop();
      await openTool('time');
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await result().waitFor();
      assert.equal(await result().getAttribute('data-kind'), 'network-error');
      const banner = page.locator('#connection-problem');
      await banner.waitFor();
      assert.match(await banner.textContent(), new RegExp(`Nothing answers at ${bridge().replace(/[.:/]/g, '\\$&')}.*the service is not running`));
      assert.equal(await page.getByRole('status', { name: 'Service health' }).textContent(), 'unreachable');
    }],
  ];

  async function requestId() {
    return (await result().locator('.status-line').textContent()).match(/X-Request-ID (console-[\w-]+)/)[1];
  }

  for (const [name, row] of rows) test(`console: ${name}`, row);

  test('console: no page error and no Content-Security-Policy refusal in any row', () => {
    assert.deepEqual(problems, []);
  });
});

describe('console against server-everything', () => {
  let web;
  let svc;
  let browser;

  before(async () => {
    [web, svc, browser] = await Promise.all([
      startConsole(port),
      Service.start('console-everything', everythingServer),
      chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs }),
    ]);
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await web?.stop();
  });

  test('console: every tool of server-everything opens; echo, an image, structured content and resource links that read', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(`${web.origin}/?bridge=${encodeURIComponent(`http://localhost:${svc.port}`)}`);
    const listed = (await svc.get('/api/mcp/tools')).json.tools.map((t) => t.name);
    await page.locator('#tool-list button[data-tool="echo"]').waitFor();
    assert.deepEqual(await page.locator('#tool-list .pick-name').allTextContents(), listed);
    for (const name of listed) {
      await page.locator(`#tool-list button[data-tool="${name}"]`).click();
      await page.locator('#tool-title', { hasText: name }).waitFor();
      assert.ok(await page.locator('form.tool-form .fields, form.tool-form .muted, #raw-args:visible').count() > 0, name);
    }
    const outcome = page.locator('#call-result .outcome');
    const call = async (name, fill) => {
      await page.locator(`#tool-list button[data-tool="${name}"]`).click();
      await page.locator('#tool-title', { hasText: name }).waitFor();
      await fill?.(page.locator('form.tool-form'));
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await outcome.waitFor();
    };
    await call('echo', (form) => form.getByLabel(/^message/).fill('from the console'));
    assert.equal(await outcome.locator('pre.content-text').textContent(), 'Echo: from the console');
    await call('get-tiny-image');
    assert.ok(await outcome.locator('img.preview').evaluate((el) => el.complete && el.naturalWidth > 0));
    await call('get-structured-content', (form) => form.getByLabel(/^location/).selectOption({ label: 'Chicago' }));
    assert.deepEqual(Object.keys(JSON.parse(await outcome.locator('.structured pre').textContent())).sort(),
      ['conditions', 'humidity', 'temperature']);
    await call('get-resource-links', (form) => form.getByLabel(/^count/).fill('2'));
    assert.deepEqual(await outcome.locator('.resource-link .uri').allTextContents(),
      ['demo://resource/dynamic/blob/1', 'demo://resource/dynamic/text/2']);
    await outcome.getByRole('button', { name: 'Read demo://resource/dynamic/text/2' }).click();
    const read = page.locator('#resource-result .outcome');
    await read.waitFor();
    assert.equal(await read.getAttribute('data-kind'), 'ok');
    assert.ok((await read.locator('pre.content-text').textContent()).length > 0);
    assert.deepEqual(errors, []);
  });
});

describe('console accessibility (axe-core)', () => {
  let web;
  let svc;
  let browser;

  before(async () => {
    [web, svc, browser] = await Promise.all([
      startConsole(port),
      Service.start('console-axe', demoServer),
      chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs }),
    ]);
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await web?.stop();
  });

  async function seriousViolations(page) {
    await page.evaluate(axeSource);
    const found = await page.evaluate(async () => (await window.axe.run(document)).violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`));
    return found;
  }

  const views = [
    ['tools, with the combined form and a result', async (page) => {
      await page.locator('#tool-list button[data-tool="create_task"]').click();
      await page.getByRole('button', { name: 'Add tags item' }).click();
      await page.getByRole('button', { name: 'Add checklist item' }).click();
      await page.getByRole('button', { name: 'Run', exact: true }).click(); // title missing: the checker's message
      await page.locator('#tool-list button[data-tool="chart"]').click();
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('#call-result img.preview').waitFor();
      await page.locator('#call-result details.raw summary').click();
    }],
    ['resources, with a binary read', async (page) => {
      await page.getByRole('tab', { name: 'Resources' }).click();
      await page.getByRole('button', { name: 'Read demo://logo.png' }).click();
      await page.locator('#resource-result img.preview').waitFor();
    }],
    ['history', async (page) => {
      await page.getByRole('tab', { name: 'History' }).click();
      await page.locator('#history-list .history-entry').first().waitFor();
    }],
  ];

  test('console: no serious or critical axe violation in the tools, resources and history views', async () => {
    for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
      const page = await browser.newPage({ viewport });
      await page.goto(`${web.origin}/?bridge=${encodeURIComponent(`http://localhost:${svc.port}`)}`);
      await page.locator('#tool-list button[data-tool="echo"]').waitFor();
      for (const [name, show] of views) {
        await show(page);
        assert.deepEqual(await seriousViolations(page), [], `${name} at ${viewport.width} px`);
      }
      await page.close();
    }
  });
});
