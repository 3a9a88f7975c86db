// The browser view of lumetra serve, in a real headless Chromium: the page
// against a running simulator and against a recording of one.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  openPage, pageTicks, removeDir, startBridge, startBrowser, startLumetra, startSimulator, tempDir,
} from './harness.mjs';

const chain = ['--topology', 'examples/even_chain.nss', '--positions', 'examples/even_chain.pos'];

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// The parent of every mote as the drawing shows it.
function drawnParents(page) {
  return page.$$eval('.mote', (motes) => Object.fromEntries(motes.map((m) => [m.dataset.mote, m.dataset.parent])));
}

// Sets an input element's value as a user would, with its input and change events.
function setInput(page, selector, value) {
  return page.$eval(selector, (e, v) => {
    e.value = String(v);
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

test('the motes appear and the routing tree of the even chain forms', async (t) => {
  const sim = await startSimulator(['-gui', '-seed=2', '-b=0', '-rf=examples/even_chain.nss', '-l=20', '-t=3600', '5']);
  const bridge = await startBridge(chain, sim);
  t.after(async () => { await bridge.stop(); await sim.stop(); });
  const page = await openPage(browser, bridge);

  assert.equal(await page.$$eval('.mote', (m) => m.length), 5);
  assert.equal(await page.$eval('#motes-count', (e) => e.textContent.trim()), '5');
  assert.equal(await page.$$eval('.link', (l) => l.length) > 0, true);
  // Odd motes refuse to forward: 1 and 2 hang on node 0, 3 and 4 on mote 2.
  await page.waitForFunction(() => {
    const p = Object.fromEntries([...document.querySelectorAll('.mote')].map((m) => [m.dataset.mote, m.dataset.parent]));
    return p[1] === '0' && p[2] === '0' && p[3] === '2' && p[4] === '2';
  }, { timeout: 60000 });
  assert.deepEqual(await page.$$eval('.tree-edge', (edges) => edges.map((e) => `${e.dataset.from}>${e.dataset.to}`).sort()),
    ['1>0', '2>0', '3>2', '4>2']);
  assert.deepEqual(await page.$$eval('.mote', (m) => m.map((e) => e.dataset.state)), ['on', 'on', 'on', 'on', 'on']);
  assert.deepEqual(page.consoleErrors, []);
});

test('pause holds the simulation until resume, and a step lets one event through', async (t) => {
  const sim = await startSimulator(['-gui', '-seed=2', '-b=0', '-rf=examples/even_chain.nss', '-l=20', '-t=3600', '5']);
  const bridge = await startBridge(chain, sim);
  t.after(async () => { await bridge.stop(); await sim.stop(); });
  const page = await openPage(browser, bridge);
  await page.waitForFunction(() => Number(document.querySelector('#sim-time').dataset.ticks) > 4000000);

  await page.click('#pause');
  await page.waitForFunction(() => document.querySelector('#status').textContent.includes('paused'));
  // Let the update of the held event reach the page, then watch the time stand.
  await new Promise((r) => setTimeout(r, 300));
  const held = await pageTicks(page);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await pageTicks(page), held);

  const events = () => page.evaluate(() => window.varnel.state.events);
  const before = await events();
  await page.click('#step');
  await page.waitForFunction((n) => window.varnel.state.events > n, {}, before);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await events(), before + 1);

  await page.click('#resume');
  await page.waitForFunction((t0) => Number(document.querySelector('#sim-time').dataset.ticks) > t0 + 4000000, {}, held);
  assert.deepEqual(page.consoleErrors, []);
});

test('a light value set with the slider arrives in the readings at node 0', async (t) => {
  const sim = await startSimulator(['-gui', '-seed=2', '-b=0', '-rf=examples/even_chain.nss', '-l=20', '-t=3600', '5']);
  const bridge = await startBridge(chain, sim);
  t.after(async () => { await bridge.stop(); await sim.stop(); });
  const page = await openPage(browser, bridge);

  await page.click('.mote[data-mote="3"]');
  await page.waitForSelector('#mote-panel[data-mote="3"]', { visible: true });
  await setInput(page, '#mp-light-slider', 777);
  await page.waitForFunction(() => document.querySelector('#message').textContent.includes('777'));
  // Mote 3 reads 777 from now on; its readings travel over mote 2 to node 0.
  await page.waitForFunction(() => document.querySelector('#mp-last-reading').textContent.trim() === '777',
    { timeout: 60000 }).catch(async (e) => {
    const seen = await page.evaluate(() => JSON.stringify({ status: window.varnel.state.status,
      time: window.varnel.state.time_text, mote3: window.varnel.state.motes[3] }));
    throw new Error(`${e.message}; the page shows ${seen}`);
  });

  await page.click('#mp-light-random');
  await page.waitForFunction(() => document.querySelector('#message').textContent.includes('random'));
  assert.deepEqual(page.consoleErrors, []);
});

test('a replay of a recorded run jumps to a chosen time and back', async (t) => {
  const dir = tempDir();
  t.after(() => removeDir(dir));
  const file = path.join(dir, 'chain.rec');
  const sim = await startSimulator(['-gui', '-seed=2', '-rf=examples/even_chain.nss', '-t=300', '5']);
  const recorder = startLumetra(['record', file], sim);
  await recorder.exited;
  await sim.stop();
  assert.match(recorder.output, /Recorded \d+ events/);

  const bridge = await startBridge(['--replay', file, ...chain], null);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  await page.waitForSelector('#replay', { visible: true });
  const [start, end] = await page.$eval('#replay-slider', (s) => [Number(s.min), Number(s.max)]);
  assert.ok(end - start >= 250 * 4000000, `the recording spans ${start} to ${end}`);

  const delivered = (mote) => page.evaluate((m) => window.varnel.state.motes[m].delivered, mote);
  const jump = async (ticks) => {
    await setInput(page, '#replay-slider', ticks);
    await page.waitForFunction((v) => Number(document.querySelector('#sim-time').dataset.ticks) === v, {}, ticks);
  };
  await jump(250 * 4000000);
  const late = await delivered(3);
  assert.ok(late > 0, 'readings of mote 3 arrived in 250 s');
  const parents = await drawnParents(page);
  assert.deepEqual([1, 2, 3, 4].map((m) => parents[m]), ['0', '0', '2', '2']);

  await jump(10 * 4000000);
  assert.ok(await delivered(3) < late, 'fewer readings had arrived at 10 s');
  assert.equal(await page.$eval('#sim-time', (e) => e.textContent.trim()), '0:0:10.00000000');
  assert.deepEqual(page.consoleErrors, []);
});
