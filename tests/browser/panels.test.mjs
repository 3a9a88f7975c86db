// The page's status, log, delivery chart and finding a mote, in a real headless Chromium: the
// speed it shows, the end of a run, a simulator killed while paused, a simulator restarted under
// the bridge, debug output as lines, finding one's way in a larger network, and a mote panel that
// shows only the variables the node image running has.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, startBridge, startBrowser, startSimulator } from './harness.mjs';

const chain = ['--topology', 'examples/even_chain.nss', '--positions', 'examples/even_chain.pos'];
const field = ['--topology', 'examples/field100.nss', '--positions', 'examples/field100.pos'];
const chainRun = (more) => ['-gui', '-seed=2', '-b=0', '-rf=examples/even_chain.nss', ...more, '5'];

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());
const status = (page) => page.$eval('#status', (e) => e.dataset.status);

// Types into an input as a user would, replacing what it held.
async function typeInto(page, selector, value) {
  await page.$eval(selector, (e) => { e.value = ''; });
  await page.type(selector, value);
}

test('the page shows the speed the run goes at beside its rate limit, and no limit as such', async (t) => {
  const cases = [
    { limit: '-l=20', rate: '20×' },
    { limit: '-l=inf', rate: 'no limit' },
  ];
  for (const c of cases) {
    const sim = await startSimulator(chainRun([c.limit, '-t=36000']));
    t.after(() => sim.stop());
    const bridge = await startBridge(chain, sim);
    t.after(() => bridge.stop());
    const page = await openPage(browser, bridge);
    assert.equal(await text(page, '#rate-now'), c.rate, c.limit);
    await page.waitForFunction(() => Number(document.querySelector('#speed').dataset.factor) > 0, { timeout: 20000 });
    const shown = await text(page, '#speed');
    assert.match(shown, /^[\d,.]+× · [\d,]+ events\/s$/, c.limit);
    assert.ok(Number(await page.$eval('#speed', (e) => e.dataset.eventsPerS)) > 0, c.limit);
    assert.doesNotMatch(await page.$eval('header', (e) => e.textContent), /4294967/, c.limit);
    if (c.rate === 'no limit') {
      assert.equal(await page.$eval('#rate-input', (e) => [e.value, e.placeholder].join('|')), '|no limit');
    }
    // Paused, the simulation stands: the speed drops to 0.
    await page.click('#pause');
    await page.waitForFunction(() => document.querySelector('#speed').textContent.startsWith('0×'), { timeout: 20000 });
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  }
});

test('at the end of a run the chart holds the final deliveries, as the bridge counted them', async (t) => {
  const sim = await startSimulator(chainRun(['-l=40', '-t=240']));
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  assert.equal(await status(page), 'running', 'the page opened before the run ended');
  await page.waitForFunction(() => document.querySelector('#status').dataset.status === 'ended', { timeout: 60000 });
  // The bridge's whole state, fetched afresh, and what the stream brought the page.
  const same = () => page.evaluate(async () => {
    const all = await (await fetch('api/state')).json();
    return JSON.stringify(all.delivery) === JSON.stringify(window.varnel.state.delivery);
  });
  const deadline = Date.now() + 10000;
  while (!(await same()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  assert.ok(await same(), 'the page has the final deliveries');
  const counted = await page.evaluate(() => Object.values(window.varnel.state.delivery.counts).flat().reduce((a, b) => a + b, 0));
  const delivered = await page.evaluate(() => window.varnel.state.motes.reduce((a, m) => a + m.delivered, 0));
  assert.ok(counted > 0);
  assert.equal(counted, delivered);
  assert.deepEqual(page.consoleErrors, []);
});

test('a simulator killed while paused shows as died, and pause is no longer offered', async (t) => {
  const sim = await startSimulator(chainRun(['-l=20', '-t=36000']));
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  await page.waitForFunction(() => Number(document.querySelector('#sim-time').dataset.ticks) > 4000000);
  await page.click('#pause');
  await page.waitForFunction(() => document.querySelector('#status').dataset.status === 'paused');
  sim.proc.kill('SIGKILL');
  await page.waitForFunction(() => document.querySelector('#status').dataset.status === 'died', { timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}: the page shows ${await status(page)}`); });
  assert.equal(await page.$eval('#live-controls', (e) => e.hidden), true);
  assert.equal(await page.$eval('#pause', (e) => e.offsetParent === null), true);
  assert.equal(await text(page, '#run-note'), 'The simulator stopped without ending its run (killed or crashed).');
  assert.deepEqual(page.consoleErrors, []);
});

test('a simulator restarted under the bridge starts a clean view', async (t) => {
  const first = await startSimulator(chainRun(['-l=inf', '-t=36000']));
  t.after(() => first.stop());
  const bridge = await startBridge(chain, first);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  // The first run gets well past the first minute, with a long log.
  await page.waitForFunction(() => Number(document.querySelector('#sim-time').dataset.ticks) > 120 * 4000000,
    { timeout: 60000 });
  await first.stop();
  await page.waitForFunction(() => ['died', 'ended'].includes(document.querySelector('#status').dataset.status));
  const oldEnd = await page.evaluate(() => window.varnel.state.time);

  const second = await startSimulator(chainRun(['-l=1', '-t=36000']), {}, first);
  t.after(() => second.stop());
  await page.waitForFunction(() => document.querySelector('#status').dataset.status === 'running', { timeout: 30000 });
  await page.waitForFunction(() => window.varnel.state.log.length > 0, { timeout: 30000 });
  const now = await page.evaluate(() => window.varnel.state.time);
  assert.ok(now < oldEnd, `the new run is at ${now}, the old one ended at ${oldEnd}`);
  // Neither the kept entries nor the rows shown are the old run's.
  const stale = await page.evaluate((t0) => window.varnel.state.log.filter((e) => e.time > t0).length, now + 4000000);
  assert.equal(stale, 0);
  await page.waitForFunction(() => document.querySelectorAll('.log-row').length > 0);
  const rowTimes = await page.$$eval('.log-row .log-time', (r) => r.map((e) => e.textContent));
  assert.ok(rowTimes.every((x) => x.startsWith('0:0:')), rowTimes.join(' '));
  assert.equal(await page.$eval('#delivery', (e) => e.textContent.includes('Minutes 0–29')), true);
  assert.deepEqual(page.consoleErrors, []);
});

test('debug output arrives in the log as lines, a packet dump as one row', async (t) => {
  const sim = await startSimulator(chainRun(['-l=20', '-t=36000']), { DBG: 'am' });
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  await page.select('#log-filter-kind', 'debug');
  await page.waitForFunction(() => window.varnel.state.log.filter((e) => e.kind === 'debug').length > 200,
    { timeout: 30000 });
  const texts = await page.evaluate(() => window.varnel.state.log.filter((e) => e.kind === 'debug').map((e) => e.text));
  const dumps = texts.filter((x) => /^\s*([0-9a-f]{2} ){44}\s*$/.test(x));
  const bytes = texts.filter((x) => /^\s*[0-9a-f]{2}\s*$/.test(x));
  assert.ok(dumps.length > 5, texts.slice(0, 20).join(' | '));
  assert.equal(bytes.length, 0, texts.slice(0, 20).join(' | '));
  assert.ok(texts.some((x) => x.startsWith('Sending message:')));
  // The rows in sight are debug rows, one line each.
  const rows = await page.$$eval('.log-row', (r) => r.map((e) => [e.dataset.kind, e.offsetHeight]));
  assert.ok(rows.length > 0);
  assert.ok(rows.every(([kind, h]) => kind === 'debug' && h === 18), JSON.stringify(rows.slice(0, 5)));
  assert.deepEqual(page.consoleErrors, []);
});

test('in a network of 100 motes a mote is found by number, the chart sorts and scrolls, the log filter explains itself',
  async (t) => {
    const sim = await startSimulator(['-gui', '-seed=1', '-l=inf', '-t=36000', '-rf=examples/field100.nss', '100']);
    t.after(() => sim.stop());
    const bridge = await startBridge(field, sim);
    t.after(() => bridge.stop());
    const page = await openPage(browser, bridge);
    await page.waitForFunction(() => window.varnel.state.motes.filter((m) => m.delivered > 0).length > 10,
      { timeout: 60000 });

    // Find: the mote is selected and centred.
    await typeInto(page, '#find-mote', '57');
    await page.click('#find');
    await page.waitForSelector('#mote-panel[data-mote="57"]', { visible: true });
    const off = await page.evaluate(() => {
      const stage = document.querySelector('#stage').getBoundingClientRect();
      const m = document.querySelector('.mote[data-mote="57"] .mote-body').getBoundingClientRect();
      return [Math.abs(m.left + m.width / 2 - (stage.left + stage.width / 2)),
        Math.abs(m.top + m.height / 2 - (stage.top + (stage.height - 36) / 2))];
    });
    assert.ok(off[0] < 3 && off[1] < 3, `mote 57 is ${off} px from the centre`);
    assert.equal(await page.$eval('.mote[data-mote="57"]', (e) => e.classList.contains('selected')), true);
    const refusals = [
      ['100', 'No mote 100: the motes are 0 to 99'],
      ['abc', '"abc" is not a mote number'],
    ];
    for (const [typed, said] of refusals) {
      await typeInto(page, '#find-mote', typed);
      await page.click('#find');
      await page.waitForSelector('#find-note', { visible: true });
      assert.equal(await text(page, '#find-note'), said);
      assert.equal(await page.$eval('#mote-panel', (e) => e.dataset.mote), '57', 'the selection stays');
    }

    // The chart: a row for every mote, in each order.
    const order = () => page.$eval('#delivery', (e) => e.dataset.order.split(',').map(Number));
    const motes = () => page.evaluate(() => window.varnel.state.motes.map((m) => ({ d: m.delivered, s: m.sent })));
    assert.deepEqual(await order(), [...Array(100).keys()]);
    for (const sort of ['delivered', 'ratio']) {
      await page.select('#delivery-sort', sort);
      const rows = await order();
      const m = await motes();
      assert.deepEqual([...rows].sort((a, b) => a - b), [...Array(100).keys()], sort);
      const key = (id) => (sort === 'delivered' ? m[id].d : m[id].s ? m[id].d / m[id].s : Infinity);
      // The chart orders by what it had at its last update: checked on its own numbers' order.
      const keys = rows.map(key);
      const inversions = keys.filter((k, i) => i > 0 && k < keys[i - 1]).length;
      assert.ok(inversions <= 3, `${sort}: ${inversions} rows out of order`);
    }
    const scroll = await page.$eval('.delivery-scroll', (s) => {
      s.scrollTop = s.scrollHeight;
      return [s.scrollHeight, s.clientHeight];
    });
    assert.ok(scroll[0] >= 100 * 11, `the chart scrolls over ${scroll[0]} px`);
    assert.ok(scroll[0] > scroll[1]);
    // A click on a row selects its mote.
    const box = await page.$eval('.delivery-canvas', (c) => { const b = c.getBoundingClientRect(); return [b.left, b.bottom]; });
    await page.mouse.click(box[0] + 20, box[1] - 5);
    await page.waitForFunction(() => document.querySelector('#mote-panel').dataset.mote !== '57');

    // The log filter says what it cannot read, and shows no rows for it.
    const filters = [
      ['abc', /"abc" is not a mote number or a range/],
      ['9-3', /the range 9-3 runs backwards/],
    ];
    for (const [typed, said] of filters) {
      await typeInto(page, '#log-filter-mote', typed);
      await page.waitForSelector('#log-filter-note', { visible: true });
      assert.match(await text(page, '#log-filter-note'), said);
      assert.equal(await page.$eval('#log-filter-mote', (e) => e.getAttribute('aria-invalid')), 'true');
      assert.equal(await page.$$eval('.log-row', (r) => r.length), 0, typed);
    }
    await typeInto(page, '#log-filter-mote', '3, 40-42');
    await page.waitForFunction(() => document.querySelector('#log-filter-note').hidden);
    await page.waitForFunction(() => document.querySelectorAll('.log-row').length > 0, { timeout: 30000 });
    const shown = await page.$$eval('.log-row', (r) => [...new Set(r.map((e) => e.dataset.mote))]);
    assert.ok(shown.every((m) => ['3', '40', '41', '42'].includes(m)), shown.join(','));
    assert.deepEqual(page.consoleErrors, []);
  });

test('the mote panel shows the variables the image has and says nothing of those it lacks', async (t) => {
  const sim = await startSimulator(chainRun(['-l=20', '-t=3600']));
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  // An image without the sensing application's focus: the simulator resolves no such name.
  const missing = 'QuorlM$focused';
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const body = request.method() === 'POST' ? request.postData() : null;
    if (body && JSON.parse(body).name === missing) {
      request.respond({ status: 502, contentType: 'application/json',
        body: JSON.stringify({ ok: false, error: `no variable is named "${missing}" (names look like TimerM$mState)` }) });
    } else {
      request.continue();
    }
  });
  await page.click('.mote[data-mote="3"]');
  await page.waitForSelector('#mote-panel[data-mote="3"]', { visible: true });
  await page.waitForFunction((name) => document.querySelector(`[data-var-row="${name}"]`).hidden, {}, missing);
  const rows = await page.$$eval('#mp-vars .var-row', (r) => r.map((e) => ({
    name: e.dataset.varRow, hidden: e.hidden, value: e.querySelector('.var-value').textContent })));
  for (const row of rows) {
    if (row.name === missing) continue;
    assert.equal(row.hidden, false, row.name);
    assert.match(row.value, /^\d+$/, `${row.name} reads ${row.value}`);
  }
  assert.equal(rows.filter((r) => r.hidden).length, 1);
  // The browser notes each refused request; nothing else went wrong.
  assert.deepEqual(page.consoleErrors.filter((e) => !e.includes('status of 502')), []);
});
