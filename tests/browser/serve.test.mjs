// The browser view of lumetra serve, in a real headless Chromium: the page
// against a running simulator and against a recording of one.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  freePort, openPage, pageTicks, removeDir, startBridge, startBrowser, startLumetra, startSimulator, tempDir,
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
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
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
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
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
  t.after(() => sim.stop());
  const bridge = await startBridge(chain, sim);
  t.after(() => bridge.stop());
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

// One event as the simulator sends it: the header in network byte order, the record as it is.
function frame(type, mote, time, payload) {
  const head = Buffer.alloc(14);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(mote, 2);
  head.writeBigInt64BE(BigInt(time), 4);
  head.writeUInt16BE(payload.length, 12);
  return Buffer.concat([head, payload]);
}

// A simulator's event port played by the test: the start-up event of five motes, the run-info
// event, three LED events and, with `end`, the end-of-run event, each acknowledged before the
// next; then it closes, as a killed simulator would without the end event.
async function fakeSimulator(end) {
  const init = Buffer.alloc(9);
  init.writeInt32LE(5, 0);
  init[4] = 1;
  init.writeUInt32LE(100000000, 5);
  const info = Buffer.alloc(2048);
  info.write('{"schema":1,"simulator":"varnel","motes":5}');
  const events = [frame(16, 65535, 0, init), frame(128, 65535, 0, info)];
  for (const mote of [1, 2, 3]) events.push(frame(64, mote, 4000 * mote, Buffer.from([5])));
  if (end) events.push(frame(256, 65535, 20000, Buffer.alloc(4)));
  const server = net.createServer(async (socket) => {
    server.close();
    const acks = [];
    let waiting = null;
    socket.on('data', (d) => { for (const b of d) { acks.push(b); if (waiting) waiting(); } });
    for (const e of events) {
      socket.write(e);
      while (!acks.length) await new Promise((r) => { waiting = r; });
      acks.shift();
    }
    socket.end();
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { server, env: { VARNEL_EVENT_PORT: String(port), VARNEL_COMMAND_PORT: String(await freePort()) } };
}

test('a run shows as ended only after its end event; a simulator that just goes shows as died', async (t) => {
  const cases = [
    { end: true, status: 'ended', note: 'The run has ended.' },
    { end: false, status: 'died', note: 'The simulator stopped without ending its run (killed or crashed).' },
  ];
  for (const c of cases) {
    const sim = await fakeSimulator(c.end);
    t.after(() => sim.server.close());
    const bridge = await startBridge(chain, sim);
    t.after(() => bridge.stop());
    const page = await openPage(browser, bridge);
    await page.waitForFunction((s) => document.querySelector('#status').dataset.status === s, {}, c.status)
      .catch(async (e) => {
        throw new Error(`${e.message}: the page shows ${await page.$eval('#status', (x) => x.textContent)}`);
      });
    await page.waitForSelector('#run-note', { visible: true });
    assert.equal(await page.$eval('#run-note', (e) => e.textContent.trim()), c.note, c.status);
    // No pause, step or other control for a run that is over.
    assert.equal(await page.$eval('#live-controls', (e) => e.hidden), true, c.status);
    assert.equal(await page.$eval('#pause', (e) => e.offsetParent === null), true, c.status);
    await page.click('.mote[data-mote="1"]');
    await page.waitForSelector('#mote-panel[data-mote="1"]', { visible: true });
    assert.equal(await page.$eval('#mp-onoff', (e) => e.disabled), true, c.status);
    assert.equal(await page.$$eval('.mote', (m) => m.length), 5);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  }
});

// Holds a stream of the bridge open from here; resolves with the request once it is answered.
function holdStream(bridge) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${bridge.base}api/stream`, { headers: { Authorization: `Bearer ${bridge.token}` } }, (res) => {
      res.on('data', () => {});
      resolve({ req, status: res.statusCode });
    });
    req.on('error', reject);
  });
}

test('the 33rd browser is told that too many browsers are connected', async (t) => {
  const bridge = await startBridge([], null);
  const held = [];
  t.after(async () => { for (const h of held) h.req.destroy(); await bridge.stop(); });
  for (let i = 0; i < 32; i++) held.push(await holdStream(bridge));
  assert.deepEqual(held.map((h) => h.status), Array(32).fill(200));

  const page = await browser.newPage();
  await page.goto(bridge.url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('#connection').textContent.includes('too many browsers'),
    { timeout: 20000 });
  const text = await page.$eval('#connection', (e) => e.textContent);
  assert.match(text, /too many browsers are connected \(at most 32\)/);
  assert.doesNotMatch(text, /reconnecting/);
  // One browser leaves: the page gets its updates.
  held.pop().req.destroy();
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('#connection').hidden, { timeout: 20000 });
  await page.close();
});

test('the page opens only with the token; the first load sets it as a cookie and drops it from the address',
  async (t) => {
    const bridge = await startBridge([], null);
    t.after(() => bridge.stop());
    assert.match(bridge.token, /^[0-9a-f]{48}$/);

    const stranger = await browser.createBrowserContext();
    t.after(() => stranger.close());
    const refused = await stranger.newPage();
    const response = await refused.goto(bridge.base, { waitUntil: 'load' });
    assert.equal(response.status(), 401);
    const text = await refused.evaluate(() => document.body.textContent);
    assert.match(text, /this bridge takes requests only with its token: open the address that lumetra serve printed/);
    assert.ok(!text.includes(bridge.token));

    const page = await openPage(browser, bridge);
    assert.equal(page.url(), bridge.base);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the cookie is not for scripts');
    // The page's commands carry the cookie.
    await page.click('#pause');
    await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Paused'));
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });
