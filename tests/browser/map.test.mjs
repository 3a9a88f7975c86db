// The map of lumetra serve in a real headless Chromium: links drawn by the hop success of the
// readings on them (against `lumetra stats --links` of the same recording), readings lost at a
// link and motes where readings die marked, and packets drawn on their way between motes.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  openPage, removeDir, startBridge, startBrowser, startLumetra, startSimulator, tempDir,
} from './harness.mjs';

const grid = ['--topology', 'examples/grid5x5.nss', '--positions', 'examples/grid5x5.pos'];
const chain = ['--topology', 'examples/even_chain.nss', '--positions', 'examples/even_chain.pos'];

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

function setInput(page, selector, value) {
  return page.$eval(selector, (e, v) => {
    e.value = String(v);
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

// The canvas pixel at stage point (x, y), as [r, g, b, a], and the most opaque one around it.
function pixelNear(page, x, y) {
  return page.evaluate((px, py) => {
    const c = document.querySelector('.network-fx');
    const ratio = c.width / c.clientWidth;
    const d = c.getContext('2d').getImageData(Math.round(px * ratio) - 3, Math.round(py * ratio) - 3, 7, 7).data;
    let best = [0, 0, 0, 0];
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > best[3]) best = [d[i], d[i + 1], d[i + 2], d[i + 3]];
    return best;
  }, x, y);
}

test('every link is drawn by the hop success that lumetra stats --links gives its readings', async (t) => {
  const dir = tempDir();
  t.after(() => removeDir(dir));
  const file = path.join(dir, 'grid.rec');
  const sim = await startSimulator(['-gui', '-seed=1', '-l=inf', '-t=400', '-rf=examples/grid5x5.nss', '25']);
  const recorder = startLumetra(['record', file], sim);
  await recorder.exited;
  await sim.stop();
  const stats = startLumetra(['stats', '--links', '--json', '--from', file], null);
  await stats.exited;
  const expected = JSON.parse(stats.output.slice(stats.output.indexOf('{'), stats.output.lastIndexOf('}') + 1));

  const bridge = await startBridge(['--replay', file, ...grid], null);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  const end = await page.$eval('#replay-slider', (s) => Number(s.max));
  await setInput(page, '#replay-slider', end);
  await page.waitForFunction((v) => Number(document.querySelector('#sim-time').dataset.ticks) === v, {}, end);
  // Links are drawn again in batches: wait for the last one.
  await new Promise((r) => setTimeout(r, 1200));
  const drawn = await page.$$eval('.link', (links) => Object.fromEntries(links.map((l) => [
    `${l.dataset.from}>${l.dataset.to}`, { success: l.dataset.success, grade: l.dataset.grade, sent: l.dataset.sent }])));
  const grades = new Set();
  let compared = 0;
  for (const l of expected.links) {
    if (l.to === 65535) continue;
    const key = `${l.from}>${l.to}`;
    assert.ok(drawn[key], `link ${key} is drawn`);
    assert.equal(drawn[key].sent, String(l.sent), key);
    if (l.hop_success === null) continue;
    assert.equal(drawn[key].success, l.hop_success.toFixed(3), key);
    const grade = l.hop_success >= 0.95 ? 'good' : l.hop_success >= 0.8 ? 'fair' : l.hop_success >= 0.5 ? 'poor' : 'bad';
    assert.equal(drawn[key].grade, grade, key);
    grades.add(grade);
    compared++;
  }
  assert.ok(compared > 20, `${compared} links compared`);
  assert.ok(grades.has('good') && (grades.has('poor') || grades.has('bad')), `grades drawn: ${[...grades]}`);
  // A link that carried no reading is shaded by its configured loss only.
  const unused = await page.$$eval('.link[data-sent="0"]', (l) => l.map((e) => e.dataset.grade));
  assert.ok(unused.length > 0 && unused.every((g) => g === ''), 'links without readings have no grade');

  // The motes where readings died lately are ringed, as the links' dead ends say.
  const diedAt = new Set(expected.motes.filter((m) => m.not_passed_on > 0).map((m) => String(m.mote)));
  const ringed = await page.$$eval('.mote[data-dies="not_passed_on"]', (m) => m.map((e) => e.dataset.mote));
  assert.ok(ringed.length > 0, 'some mote is ringed');
  for (const id of ringed) assert.ok(diedAt.has(id), `mote ${id} is ringed, and readings died there`);
  const tip = await page.evaluate(() => window.varnel.network.linkText(15, 10));
  assert.match(tip, /^link 15 → 10: hop success \d+\.\d% \(\d+ of \d+ readings handed over, \d+ lost on it\)/);
  assert.deepEqual(page.consoleErrors, []);
});

test('a reading lost on a link is marked there for a moment', async (t) => {
  const sim = await startSimulator(['-gui', '-seed=1', '-l=20', '-t=3600', '-rf=examples/grid5x5.nss', '25']);
  t.after(() => sim.stop());
  const bridge = await startBridge(grid, sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  const handle = await page.waitForFunction(() => {
    const fx = document.querySelector('.network-fx');
    const d = window.varnel.network.drops.find((x) => x.kind === 'link' && x.drawn);
    return d && fx.dataset.drops.includes(`${d.from}>${d.to}:link`)
      ? { from: d.from, to: d.to, start: d.start, ...d.drawn } : null;
  }, { timeout: 90000, polling: 20 });
  const drop = await handle.jsonValue();
  const at = await page.evaluate((d) => window.varnel.network.drawnAt(d), drop);
  const [r, g, b, a] = await pixelNear(page, at.x, at.y);
  assert.ok(a > 100 && r > 150 && g < 80 && b < 80, `a red cross at the link ${drop.from} > ${drop.to}: ${[r, g, b, a]}`);
  // It goes again.
  await page.waitForFunction((d) => !window.varnel.network.drops.some((x) => x.start === d.start),
    { timeout: 20000 }, drop);
  assert.deepEqual(page.consoleErrors, []);
});

test('a packet is drawn on its way from its sender to the mote it is addressed to, a broadcast as a ring',
  async (t) => {
    const sim = await startSimulator(['-gui', '-seed=2', '-b=0', '-rf=examples/even_chain.nss', '-l=20', '-t=36000', '5']);
    t.after(() => sim.stop());
    const bridge = await startBridge(chain, sim);
    t.after(() => bridge.stop());
    const page = await openPage(browser, bridge);
    // Once mote 4 hangs on mote 2, the run goes on at real time, as slow as the eye follows.
    await page.waitForSelector('.mote[data-mote="4"][data-parent="2"]', { timeout: 90000 });
    await setInput(page, '#rate-input', 1);
    await page.click('#rate-apply');
    // Mote 4's readings go to mote 2: a dot between the two, partway.
    const handle = await page.waitForFunction(() => {
      const p = window.varnel.network.packets.find((x) => x.from === 4 && x.to === 2 && x.drawn);
      const fx = document.querySelector('.network-fx');
      return p && fx.dataset.packets.split(' ').includes('4>2') ? { ...p.drawn } : null;
    }, { timeout: 30000, polling: 'raf' });
    const drawn = await handle.jsonValue();
    const ends = await page.evaluate(() => {
      const n = window.varnel.network;
      return [n.drawnAt({ x: n.x[4], y: n.y[4] }), n.drawnAt({ x: n.x[2], y: n.y[2] })];
    });
    const at = await page.evaluate((d) => window.varnel.network.drawnAt(d), drawn);
    // On the segment from mote 4 to mote 2.
    const [a, b] = ends;
    const cross = (at.x - a.x) * (b.y - a.y) - (at.y - a.y) * (b.x - a.x);
    const len = Math.hypot(b.x - a.x, b.y - a.y);
    assert.ok(Math.abs(cross) / len < 2, `the packet at ${JSON.stringify(at)} is on the line from 4 to 2`);
    const along = ((at.x - a.x) * (b.x - a.x) + (at.y - a.y) * (b.y - a.y)) / (len * len);
    assert.ok(along >= 0 && along <= 1, `between the two motes: ${along}`);
    const [r, g, bl, alpha] = await pixelNear(page, at.x, at.y);
    assert.ok(alpha > 100 && r > 200 && g < 140 && bl < 100, `the dot is painted: ${[r, g, bl, alpha]}`);
    // Route updates are broadcasts.
    await page.waitForFunction(() => /(^| )\d+>\*( |$)/.test(document.querySelector('.network-fx').dataset.packets),
      { timeout: 60000, polling: 'raf' });
    assert.deepEqual(page.consoleErrors, []);
  });

test('a fast run shows a sample of its packets, at most one on its way per sender', async (t) => {
  const sim = await startSimulator(['-gui', '-seed=1', '-l=100', '-t=36000', '-rf=examples/grid5x5.nss', '25']);
  t.after(() => sim.stop());
  const bridge = await startBridge(grid, sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  await page.waitForFunction(() => Number(document.querySelector('#sim-time').dataset.ticks) > 60 * 4000000,
    { timeout: 60000 });
  const most = await page.evaluate(() => new Promise((resolve) => {
    let max = 0, repeated = false;
    const end = performance.now() + 2000;
    const look = () => {
      const senders = window.varnel.network.packets.filter((p) => !p.serial).map((p) => p.from);
      max = Math.max(max, senders.length);
      if (new Set(senders).size !== senders.length) repeated = true;
      if (performance.now() < end) requestAnimationFrame(look);
      else resolve({ max, repeated });
    };
    look();
  }));
  assert.equal(most.repeated, false, 'no sender has two packets on their way');
  assert.ok(most.max > 0 && most.max <= 25, `packets on their way at once: ${most.max}`);
  assert.deepEqual(page.consoleErrors, []);
});

test('labels show only where they fit, and a large network draws the links that carried readings', async (t) => {
  const sim = await startSimulator(['-gui', '-seed=1', '-l=20', '-t=3600', '-r=packet', '-rf=examples/field1000.nss',
    '1000']);
  t.after(() => sim.stop());
  const bridge = await startBridge(['--topology', 'examples/field1000.nss', '--positions', 'examples/field1000.pos'], sim);
  t.after(() => bridge.stop());
  const page = await openPage(browser, bridge);
  const hidden = () => page.$eval('#network', (s) => s.classList.contains('no-labels'));
  assert.equal(await hidden(), true, 'a fitted view of 1000 motes has no room for labels');
  await page.waitForFunction(() => document.querySelectorAll('.link').length > 50, { timeout: 120000 });
  const { drawn, note } = await page.evaluate(() => ({
    drawn: document.querySelectorAll('.link').length, note: document.querySelector('#net-note').textContent }));
  assert.ok(drawn < 5000, `${drawn} links drawn`);
  assert.match(note, /^Drawing the \d+ links that carried at least 3 readings, of 13954\.$/);
  const sparse = await page.$$eval('.link', (l) => l.every((e) => Number(e.dataset.sent) >= 3));
  assert.equal(sparse, true, 'every drawn link carried at least 3 readings');
  // Zoomed in far enough, the labels come.
  const box = await page.$eval('#stage', (s) => { const r = s.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.move(box.x, box.y);
  for (let i = 0; i < 12 && await hidden(); i++) await page.mouse.wheel({ deltaY: -400 });
  assert.equal(await hidden(), false);
  assert.deepEqual(page.consoleErrors, []);
});
