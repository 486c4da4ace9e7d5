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
import { chromiumArgs, demoServer, everythingServer, hostileServer, screenshotDir, startConsole } from './lib.js';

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
      assert.equal(await page.locator('#tool-count').textContent(), '10');
      await page.getByLabel('Filter tools').fill('png');
      assert.deepEqual(await page.locator('#tool-list .pick-name').allTextContents(), ['chart']);
      assert.equal(await page.locator('#tool-count').textContent(), '1 of 10');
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
      // The error also sits at its field, which is marked and takes the focus.
      const attempts = form.getByLabel(/^attempts/);
      assert.equal(await attempts.getAttribute('aria-invalid'), 'true');
      assert.equal(await page.locator('[data-path="/attempts"] .field-error').textContent(), '11 is greater than 10.');
      assert.equal(await attempts.evaluate((el) => el === document.activeElement), true);

      await form.getByLabel(/^attempts/).fill('5');
      await form.getByLabel(/^estimateHours/).fill('');
      await page.keyboard.press('Control+Enter');
      await result().waitFor();
      assert.ok(await svc.logged(`Sending MCP request: {"jsonrpc":"2.0","id":"${await requestId()}","method":"tools/call","params":{"arguments":{"assignee":{"name":"Ana","team":"dev"},"attempts":5,"checklist":[{"done":false,"step":"test"}],"notify":true,"priority":"normal","tags":["release","it's"],"title":"Ship it"},"name":"create_task"}}`));
      // The text result is JSON, shown pretty-printed.
      assert.match(await result().locator('pre.content-text').first().textContent(), /^\{\n {2}"assignee": \{\n/);
      await shot('form-and-result');
    }],

    ['an error in a list item sits at its field, also after an item above it is removed', async () => {
      await openTool('create_task'); // with the arguments of the last call: one checklist item
      const form = page.locator('form.tool-form');
      await form.getByRole('button', { name: 'Add checklist item' }).click();
      await form.getByRole('button', { name: 'Remove checklist item 1' }).click();
      const before = sent('create_task').length;
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await page.locator('#arg-errors li').first().waitFor();
      assert.deepEqual(await page.locator('#arg-errors li').allTextContents(), ['checklist.0: Instance does not have required property "step".']);
      assert.equal(await page.locator('[data-path="/checklist/0/step"] .field-error').textContent(), 'Required.');
      assert.equal(sent('create_task').length, before);
    }],

    ['a schema the form cannot show opens in the JSON editor, and is still checked before sending', async () => {
      await openTool('find_tasks');
      assert.match(await page.locator('form.tool-form .notice').textContent(), /The form cannot show this schema \("oneOf" with several choices\)/);
      assert.equal(await page.getByLabel('Edit as JSON').isDisabled(), true);
      const raw = page.getByLabel('Arguments (JSON object)');
      // It opens with the required members and the defaults, the schema beside them.
      assert.deepEqual(JSON.parse(await raw.inputValue()), { filter: { team: 'ops' }, limit: 10 });
      assert.match(await page.locator('.schema-view pre').textContent(), /"oneOf": \[/);
      assert.ok(await page.locator('.schema-view pre').isVisible());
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
      assert.equal(await result().count(), 0);
      await openTool('echo');
      assert.equal(await page.locator('form.tool-form').getByLabel(/^text/).inputValue(), 'remember me');
      // Its last result is still there, and is marked stale once the arguments change.
      assert.equal(await result().locator('pre.content-text').textContent(), 'remember me');
      assert.equal(await page.locator('.stale-note').isVisible(), false);
      await page.locator('form.tool-form').getByLabel(/^text/).fill('something else');
      assert.equal(await page.locator('.stale-note').isVisible(), true);
      assert.match(await result().getAttribute('class'), /stale/);
      await page.locator('form.tool-form').getByLabel(/^text/).fill('remember me');
      assert.equal(await page.locator('.stale-note').isVisible(), false);
    }],

    ['keyboard: arrows through the list, Enter into the form, Enter in the filter opens a single match; a deep link', async () => {
      await page.getByLabel('Filter tools').fill('');
      await page.getByLabel('Filter tools').focus();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.tool), 'add');
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.tool), 'find_tasks');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await page.locator('#tool-title', { hasText: 'task_stats' }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.closest('form.tool-form') !== null), true);
      await page.getByLabel('Filter tools').fill('sum');
      await page.keyboard.press('Enter');
      await page.locator('#tool-title', { hasText: 'add' }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'a');
      assert.equal(new URL(page.url()).hash, '#tool=add');
      await page.getByLabel('Filter tools').fill('');
      const other = await context.newPage();
      await other.goto(`${web.origin}/?bridge=${encodeURIComponent(bridge())}#tool=chart`);
      await other.locator('#tool-title', { hasText: 'chart' }).waitFor();
      await other.close();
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
      const [saved] = await Promise.all([page.waitForEvent('download'), result().getByRole('button', { name: 'Download image of item 1' }).click()]);
      assert.equal(saved.suggestedFilename(), 'item-1.png');
      await result().getByRole('button', { name: 'Open image of item 1 at full size' }).click();
      const full = page.locator('dialog.image-viewer[open] img.full-size');
      await full.waitFor();
      assert.deepEqual(await full.evaluate((el) => [el.naturalWidth, el.getBoundingClientRect().width]), [84, 84]);
      await page.keyboard.press('Escape');
      await page.locator('dialog.image-viewer[open]').waitFor({ state: 'detached' });
      // JSON folds: the raw answer's top level, folded and unfolded.
      await result().locator('details.raw summary').click();
      const fold = result().locator('details.raw pre .j-fold').first();
      await fold.click();
      assert.equal(await fold.getAttribute('aria-expanded'), 'false');
      assert.equal(await result().locator('details.raw pre .j-body').first().isVisible(), false);
      await fold.press('Enter');
      assert.equal(await fold.getAttribute('aria-expanded'), 'true');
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
      assert.match(await result().textContent(), /The tool may still run/);
      assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).isEnabled(), true);
      // Esc does the same, and the time counts while the page waits.
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      const clock = page.locator('#call-result .waiting .elapsed');
      await clock.waitFor();
      assert.ok(await eventually(async () => parseFloat(await clock.textContent()) >= 0.5, 3000), await clock.textContent());
      await page.keyboard.press('Escape');
      await result().waitFor();
      assert.equal(await result().getAttribute('data-kind'), 'cancelled');
    }],

    ['history: entries with status, duration and size; replay sends the call again', async () => {
      await page.getByRole('tab', { name: 'History' }).click();
      const entries = page.locator('#history-list .history-entry');
      const count = await entries.count();
      assert.ok(count >= 10, `${count} entries`);
      assert.match(await entries.first().textContent(), /stopped waiting.*delay/);
      const echoEntry = entries.filter({ hasText: 'echo' }).first();
      assert.match(await echoEntry.textContent(), /200.*echo.*\d+ ms · \d+(\.\d)? (B|KiB)arguments \{"text":"<img src=x/);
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
      await entries.filter({ hasText: 'create_task' }).first().getByRole('button', { name: 'Load into form: call create_task' }).click();
      await page.locator('#tool-title', { hasText: 'create_task' }).waitFor();
      assert.equal(await page.locator('form.tool-form').getByLabel(/^title/).inputValue(), 'Ship it');
      assert.equal(await page.locator('form.tool-form').getByLabel(/^attempts/).inputValue(), '5');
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
      // The command went out as the page's request did, under a fresh X-Request-ID.
      const fresh = command.match(/X-Request-ID: (console-[\w-]+)/)[1];
      assert.notEqual(fresh, id);
      const [pageLine] = sent(`"id":"${id}"`);
      const [curlLine] = sent(`"id":"${fresh}"`);
      assert.equal(curlLine, pageLine.replace(id, fresh));
    }],

    ['narrow layout (390 px): nothing wider than the screen, the form and its Run button reachable', async () => {
      await context.close();
      page = await newPage({ width: 390, height: 844 });
      await page.goto(`${web.origin}/?bridge=${encodeURIComponent(bridge())}`);
      await openTool('create_task');
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'horizontal scrolling');
      // The header takes at most a fifth of the height, and the whole bridge address shows.
      const header = await page.locator('header.topbar').boundingBox();
      assert.ok(header.height <= 844 / 5, `header ${header.height} px high`);
      assert.ok(await page.locator('#bridge').evaluate((el) => el.scrollWidth <= el.clientWidth), 'the bridge address is cut');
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

// The same page against a hostile MCP server (hostile-server.js): each row one trap, and after each
// the page still answers a click within 200 ms. The longest main-thread task of the heavy rows
// goes to screenshots/metrics.json.
describe('console against a hostile MCP server', () => {
  let web;
  let svc;
  let browser;
  let context;
  let page;
  const problems = [];
  const metrics = {};
  const longTasks = () => page.evaluate(() => window.__longTasks.splice(0));

  before(async () => {
    [web, svc, browser] = await Promise.all([
      startConsole(port),
      Service.start('console-hostile', hostileServer),
      // bridge.test stands for a bridge on another machine; it leads to this one.
      chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...chromiumArgs, '--host-resolver-rules=MAP bridge.test 127.0.0.1'] }),
    ]);
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    await context.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push(Math.round(e.duration)); })
        .observe({ type: 'longtask', buffered: true });
    });
    page = await context.newPage();
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => { if (/Content Security Policy/i.test(msg.text())) problems.push(`CSP: ${msg.text()}`); });
    await page.goto(`${web.origin}/?bridge=${encodeURIComponent(`http://localhost:${svc.port}`)}`);
    await page.locator('#tool-list button[data-tool="fine"]').waitFor();
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await web?.stop();
    fs.mkdirSync(screenshotDir, { recursive: true });
    fs.writeFileSync(path.join(screenshotDir, 'metrics-hostile.json'), `${JSON.stringify(metrics, null, 2)}\n`);
  });

  // The newest result: a tool's last result stays on screen until the next one, so Run marks it old.
  const result = () => page.locator('#call-result .outcome:not([data-old])');
  const markOld = () => page.evaluate(() => document.querySelector('#call-result .outcome')?.setAttribute('data-old', ''));
  const note = () => page.locator('#run-note');
  const cssString = (v) => v.replace(/[\\"]/g, '\\$&').replace(/\n/g, '\\a ');
  const pick = (name) => page.locator(`#tool-list button[data-tool="${cssString(name)}"]`);

  // The time from a real click on a tab to the frame after its handler ran, in the page's clock.
  async function clickDelay() {
    await page.evaluate(() => {
      window.__clickDelay = new Promise((resolve) => {
        document.addEventListener('click', (ev) => requestAnimationFrame(() => resolve(performance.now() - ev.timeStamp)), { once: true, capture: true });
      });
    });
    const box = await page.locator('#tab-history').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const ms = await page.evaluate(() => window.__clickDelay);
    await page.locator('#tab-tools').click();
    return Math.round(ms);
  }
  async function assertResponsive(what) {
    const ms = await clickDelay();
    assert.ok(ms < 200, `${what}: a click took ${ms} ms to be answered`);
    return ms;
  }

  async function run(name, args) {
    await page.locator('#tab-tools').click();
    await pick(name).first().click();
    await page.locator('#tool-detail form.tool-form').waitFor();
    if (args !== undefined) {
      const toggle = page.getByLabel('Edit as JSON');
      if (!(await toggle.isChecked()) && !(await toggle.isDisabled())) await toggle.check();
      await page.getByLabel('Arguments (JSON object)').fill(JSON.stringify(args));
    }
    await markOld();
    await page.getByRole('button', { name: 'Run', exact: true }).click();
  }

  const rows = [
    ['one bad entry blanks no list: descriptions, titles and resource names that are not texts are shown as JSON', async () => {
      assert.equal(await page.locator('#tool-list button.pick').count(), 16);
      assert.equal(await page.locator('#tool-count').textContent(), '16');
      assert.match(await pick('long_description').locator('.pick-desc').textContent(), /^A description of 1 MB: d{277}… \(1,048,\d{3} more characters\)$/);
      assert.match(await pick(`long_${'n'.repeat(100_000)}`).locator('.pick-name').textContent(), /^long_n{195}… \(99,805 more characters\)$/);
      assert.equal(await pick('object_description').locator('.pick-desc').textContent(), 'not a text: {"text":"a description that is an object"}');
      assert.equal(await pick('number_description').locator('.pick-desc').textContent(), 'not a text: 42');
      await page.getByRole('tab', { name: 'Resources' }).click();
      assert.deepEqual(await page.locator('#resource-list .resource-name').allTextContents(),
        ['not a text: {"an":"object"}', 'not a text: 7', 'hidden characters: safe\\u202Eexe.txt', 'plain']);
      // Title and hints of a tool.
      await page.getByRole('tab', { name: 'Tools' }).click();
      await pick('many_items').click();
      assert.equal(await page.locator('.tool-display-title').textContent(), 'A hundred thousand items');
      assert.deepEqual(await page.locator('#tool-detail .hint').allTextContents(), ['read-only', 'idempotent']);
      await pick('fine').click();
      assert.equal(await page.locator('.tool-desc').textContent(), 'Answers at once.\nIts description has two lines.');
    }],

    ['bidirectional overrides, zero-width characters and line breaks are shown escaped and marked everywhere', async () => {
      const cases = [['\u202Eohce', '\\u202Eohce'], ['zero\u200Bwidth', 'zero\\u200Bwidth'], ['two\nlines', 'two\\u000Alines']];
      for (const [name, shown] of cases) {
        const entry = pick(name);
        assert.equal(await entry.locator('.pick-name').textContent(), `hidden characters: ${shown}`, shown);
        await entry.click();
        assert.equal(await page.locator('#tool-title').textContent(), `hidden characters: ${shown}`);
      }
      await run('fine');
      await result().waitFor();
      assert.deepEqual(JSON.parse(await result().locator('.type-text pre.content-text').nth(1).textContent()), { an: 'object', in: ['a', 'text'] });
      assert.match(await result().locator('.resource-link').textContent(), /safe\\u202Eexe\.txt.*hostile:\/\/safe\\u202Etxt\.exe/);
      await result().getByRole('button', { name: 'Read hostile://safe\\u202Etxt.exe' }).click();
      await page.locator('#resource-result .outcome').waitFor();
      await page.getByRole('tab', { name: 'History' }).click();
      assert.match(await page.locator('#history-list').textContent(), /read hidden characters: hostile:\/\/safe\\u202Etxt\.exe/);
      // Nowhere on the page is such a character left to act.
      assert.equal(await page.evaluate(() => /[\u202A-\u202E\u2066-\u2069\u200B]/.test(document.body.innerText)), false);
    }],

    ['a pattern that backtracks is given up after a second: the rest is checked, the call sent, and the page says so', async () => {
      await page.locator('#tab-tools').click();
      await pick('backtrack').click();
      await page.locator('form.tool-form').getByLabel(/^text/).fill(`${'a'.repeat(34)}!`);
      await longTasks();
      await markOld();
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      metrics.backtrackClickWhileCheckingMs = await assertResponsive('while checking');
      await result().waitFor({ timeout: 10000 });
      assert.match(await note().textContent(), /The schema's patterns were not checked: checking took over 1 s\. Everything else was\./);
      assert.match(await result().locator('pre.content-text').textContent(), /got \{"text":"a+!"\}/);
      metrics.backtrackLongestTaskMs = Math.max(0, ...await longTasks());
      metrics.backtrackClickAfterMs = await assertResponsive('after');
    }],

    ['an invalid pattern and a schema that refers to itself: Run ends in a visible state every time', async () => {
      await run('bad_pattern', { text: 'x' });
      await result().waitFor();
      assert.match(await note().textContent(), /The schema's patterns were not checked: Invalid regular expression/);
      assert.match(await result().textContent(), /bad_pattern ran/);

      await run('self_ref');
      await note().locator('.problem').waitFor();
      assert.match(await note().textContent(), /^Not sent: the arguments could not be checked against the tool's schema \(the schema refers to itself without end\)/);
      assert.equal(await page.locator('.schema-view').isVisible(), true);
      await markOld();
      await note().getByRole('button', { name: 'Send unchecked' }).click();
      await result().waitFor();
      assert.match(await result().textContent(), /self_ref ran/);
      assert.match(await note().textContent(), /Sent without checking/);
      await assertResponsive('after');
    }],

    ['100,000 content items: a page of them, and "show more"', async () => {
      await longTasks();
      const started = Date.now();
      await run('many_items');
      await result().locator('.content-list').waitFor({ timeout: 30000 });
      metrics.manyItemsShownAfterMs = Date.now() - started;
      assert.equal(await result().locator('.content-item').count(), 50);
      assert.match(await result().locator('.item-count').textContent(), /^100,000 content items$/);
      await result().getByRole('button', { name: /^Show 50 more \(99,950 not shown\)$/ }).click();
      assert.equal(await result().locator('.content-item').count(), 100);
      metrics.manyItemsLongestTaskMs = Math.max(0, ...await longTasks());
      metrics.manyItemsClickAfterMs = await assertResponsive('after');
    }],

    ['structuredContent nested 9,000 deep: a message and the raw answer to download', async () => {
      await run('deep_structure');
      await result().waitFor({ timeout: 30000 });
      assert.match(await result().locator('.structured .deep').textContent(), /nests more than 200 levels deep/);
      const [saved] = await Promise.all([page.waitForEvent('download'), result().getByRole('button', { name: /^Download the raw answer \(/ }).click()]);
      const raw = fs.readFileSync(await saved.path(), 'utf8');
      assert.ok(raw.startsWith('{"content":') && raw.includes('{"a":'.repeat(100)), raw.slice(0, 80));
      await assertResponsive('after');
    }],

    ['a 5 MB error message is cut like a long text; the whole is a download away', async () => {
      await run('huge_error');
      await result().waitFor({ timeout: 30000 });
      const message = await result().locator('.http-error').textContent();
      assert.ok(message.length < 2200, `${message.length} characters shown`);
      assert.match(message, /^The service answered HTTP 500: MCP error -32000: huge:x+… \([\d,]+ more characters; the whole answer is under Raw JSON\)$/);
      await result().locator('details.raw summary').click();
      const [saved] = await Promise.all([page.waitForEvent('download'), result().getByRole('button', { name: 'Download the raw answer' }).click()]);
      assert.match(fs.readFileSync(await saved.path(), 'utf8'), /:end"\}$/);
      await assertResponsive('after');
    }],

    ['members named __proto__, constructor and toString: usable in the form and kept across the JSON editor', async () => {
      await pick('odd_names').click();
      const form = page.locator('form.tool-form');
      assert.equal(await page.locator('#tool-detail .hint').textContent(), 'destructive');
      await form.getByLabel(/^__proto__/).fill('p');
      await form.getByLabel(/^constructor/).fill('7');
      await form.getByLabel(/^toString/).selectOption({ label: 'true' });
      await page.getByLabel('Edit as JSON').check();
      const raw = page.getByLabel('Arguments (JSON object)');
      assert.deepEqual(JSON.parse(await raw.inputValue()), JSON.parse('{"__proto__":"p","constructor":7,"toString":true}'));
      await raw.fill('{"__proto__":"q","constructor":8,"toString":false}');
      await page.getByLabel('Edit as JSON').uncheck();
      assert.equal(await form.getByLabel(/^__proto__/).inputValue(), 'q');
      assert.equal(await form.getByLabel(/^constructor/).inputValue(), '8');
      await markOld();
      await page.getByRole('button', { name: 'Run', exact: true }).click();
      await result().waitFor();
      assert.equal(await result().locator('pre.content-text').textContent(), '{\n  "__proto__": "q",\n  "constructor": 8,\n  "toString": false\n}');
      assert.ok(await eventually(() => svc.diagnostics().some((l) => l.includes('"params":{"arguments":{"__proto__":"q","constructor":8,"toString":false},"name":"odd_names"}'))));
    }],

    ['local storage full: the oldest history entries are dropped, and the page says so', async () => {
      const freed = await page.evaluate(() => {
        const chunk = 'x'.repeat(256 * 1024);
        let i = 0;
        try { for (;;) localStorage.setItem(`filler-${i++}`, chunk); } catch { /* full */ }
        for (let k = 1; k <= 2; k++) localStorage.removeItem(`filler-${i - 1 - k}`); // about 600 KB free
        return i;
      });
      assert.ok(freed > 4);
      for (let i = 0; i < 6; i++) {
        await page.getByLabel('Filter tools').fill('long_nnn');
        await page.getByLabel('Filter tools').press('Enter');
        await markOld();
        await page.getByRole('button', { name: 'Run', exact: true }).click();
        await result().waitFor();
      }
      await page.getByLabel('Filter tools').fill('');
      await page.getByRole('tab', { name: 'History' }).click();
      assert.match(await page.locator('#history-storage').textContent(), /^Local storage is full: the oldest \d+ entr(y was|ies were) dropped/);
      const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('mhb-console:history')));
      assert.ok(kept.length >= 1 && kept[0].target.startsWith('long_'), `${kept.length} kept`);
      assert.ok(await page.locator('#history-list .history-entry').count() > kept.length);
      await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('filler-')) localStorage.removeItem(k); });
      await page.getByRole('tab', { name: 'Tools' }).click();
    }],

    ['the health badge says the MCP server is not answering after a time-out, until the next success', async () => {
      await run('hang');
      await result().waitFor({ timeout: 20000 });
      assert.match(await result().locator('.http-error').textContent(), /request timeout after 10s/);
      const badge = page.getByRole('status', { name: 'Service health' });
      assert.equal(await badge.textContent(), 'MCP server not answering');
      await run('fine');
      await result().locator('.content-list').waitFor();
      assert.match(await badge.textContent(), /^healthy/);
    }],

    ['?bridge= to another machine: asked once per address and remembered; an unusable value says why', async () => {
      const elsewhere = `http://bridge.test:${svc.port}`;
      const other = await context.newPage();
      const asked = [];
      other.on('request', (r) => { if (r.url().startsWith(elsewhere)) asked.push(r.url()); });
      const open = () => other.goto(`${web.origin}/?bridge=${encodeURIComponent(elsewhere)}`);
      await open();
      const notice = other.locator('#bridge-notice');
      await notice.getByRole('button', { name: `Connect to ${elsewhere}` }).waitFor();
      assert.match(await notice.textContent(), /which is not on this machine/);
      await other.waitForTimeout(300);
      assert.deepEqual(asked, [], 'the page called the bridge before it was allowed to');
      await notice.getByRole('button', { name: /^Stay with / }).click();
      await open();
      assert.match(await notice.textContent(), /you said earlier not to connect to it/);
      assert.deepEqual(asked, []);
      await notice.getByRole('button', { name: `Connect to ${elsewhere}` }).click();
      await other.locator('#tool-list button[data-tool="fine"]').waitFor();
      await open();
      await other.locator('#tool-list button[data-tool="fine"]').waitFor();
      assert.equal(await notice.isVisible(), false);
      for (const [value, why] of [['javascript:alert(1)', /only http:\/\/ and https:\/\/ addresses are used/], ['http://localhost:1/?x=1', /it holds a query or a fragment/], ['bridge', /not an absolute address/]]) {
        await other.goto(`${web.origin}/?bridge=${encodeURIComponent(value)}`);
        assert.match(await notice.textContent(), why, value);
      }
      await other.close();
    }],
  ];

  for (const [name, row] of rows) test(`console, hostile server: ${name}`, row);

  test('console, hostile server: no page error and no Content-Security-Policy refusal', () => {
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
    const looks = [
      { viewport: { width: 1280, height: 900 }, colorScheme: 'light' },
      { viewport: { width: 390, height: 844 }, colorScheme: 'light' },
      { viewport: { width: 1280, height: 900 }, colorScheme: 'dark' }, // the theme follows the system
    ];
    for (const { viewport, colorScheme } of looks) {
      const page = await browser.newPage({ viewport, colorScheme });
      await page.goto(`${web.origin}/?bridge=${encodeURIComponent(`http://localhost:${svc.port}`)}`);
      await page.locator('#tool-list button[data-tool="echo"]').waitFor();
      if (colorScheme === 'dark') {
        assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), 'rgb(21, 24, 28)');
        await page.screenshot({ path: path.join(screenshotDir, 'dark.png') });
      }
      for (const [name, show] of views) {
        await show(page);
        assert.deepEqual(await seriousViolations(page), [], `${name} at ${viewport.width} px, ${colorScheme}`);
      }
      await page.close();
    }
  });
});
