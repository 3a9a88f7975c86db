// How fast the browser view of lumetra serve draws: for each run a simulator and the bridge on
// free ports, the page in Debian's headless Chromium, and Chromium's own figures over a window
// of wall time:
// - frames per second: animation frames the page was given (requestAnimationFrame callbacks);
// - main thread busy: the renderer's main-thread task time (Performance.getMetrics,
//   TaskDuration) over the wall time, and the longest task seen (long-task entries);
// - click to panel: from a click on a mote (an input event through the browser, queued behind
//   whatever the main thread is doing) to the first frame that shows its panel; the median and
//   the slowest of a few clicks on different motes. The click counts from the moment it is sent
//   to the browser, on the wall clock that the page's frame times are turned to.
//
//   node bench/browser_view.mjs                  the four runs
//   node bench/browser_view.mjs --runs grid-log,field-nolog --seconds 20 --json
//
// Options: --runs NAMES (comma-separated, of the names below), --seconds S (the measured
// window, default 10), --warmup S (wall seconds before it, default 15), --clicks N (default 5),
// --json (one JSON object instead of the table). The binaries come from VARNEL_BUILD_DIR
// (default build/release, else build/test) as in the browser tests; puppeteer-core from
// tests/browser/node_modules. The machine's other load counts: compare builds side by side.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
if (!process.env.VARNEL_BUILD_DIR) {
  const release = path.join(repo, 'build/release');
  process.env.VARNEL_BUILD_DIR = fs.existsSync(path.join(release, 'lumetra')) ? release : path.join(repo, 'build/test');
}
const { openPage, startBridge, startBrowser, startSimulator } = await import('../tests/browser/harness.mjs');

const RUNS = {
  'grid-log': { title: '25 motes at 10x, log shown', log: true,
    sim: ['-gui', '-seed=1', '-l=10', '-t=36000', '-rf=examples/grid5x5.nss', '25'],
    bridge: ['--topology', 'examples/grid5x5.nss', '--positions', 'examples/grid5x5.pos'] },
  'grid-nolog': { title: '25 motes at 10x, log hidden', log: false,
    sim: ['-gui', '-seed=1', '-l=10', '-t=36000', '-rf=examples/grid5x5.nss', '25'],
    bridge: ['--topology', 'examples/grid5x5.nss', '--positions', 'examples/grid5x5.pos'] },
  'field-log': { title: '1000 motes at 1x, log shown', log: true,
    sim: ['-gui', '-seed=1', '-l=1', '-t=36000', '-r=packet', '-rf=examples/field1000.nss', '1000'],
    bridge: ['--topology', 'examples/field1000.nss', '--positions', 'examples/field1000.pos'] },
  'field-nolog': { title: '1000 motes at 1x, log hidden', log: false,
    sim: ['-gui', '-seed=1', '-l=1', '-t=36000', '-r=packet', '-rf=examples/field1000.nss', '1000'],
    bridge: ['--topology', 'examples/field1000.nss', '--positions', 'examples/field1000.pos'] },
};

function options(argv) {
  const o = { runs: Object.keys(RUNS), seconds: 10, warmup: 15, clicks: 5, json: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const number = (name, text, min) => {
      const v = Number(text);
      if (!Number.isFinite(v) || v < min) throw new Error(`${name} must be a number of at least ${min}, not "${text}"`);
      return v;
    };
    if (a === '--runs') {
      o.runs = value().split(',').filter(Boolean);
      const unknown = o.runs.filter((r) => !RUNS[r]);
      if (unknown.length || !o.runs.length) {
        throw new Error(`unknown run "${unknown[0] ?? ''}"; the runs are ${Object.keys(RUNS).join(', ')}`);
      }
    } else if (a === '--seconds') o.seconds = number(a, value(), 1);
    else if (a === '--warmup') o.warmup = number(a, value(), 0);
    else if (a === '--clicks') o.clicks = Math.trunc(number(a, value(), 0));
    else if (a === '--json') o.json = true;
    else throw new Error(`unknown option "${a}"; the options are --runs, --seconds, --warmup, --clicks, --json`);
  }
  return o;
}

const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

// Counts animation frames and long tasks inside the page from now on.
function installCounters(page) {
  return page.evaluate(() => {
    const c = { frames: 0, longTasks: [], shownAt: null, wanted: null };
    window.__bench = c;
    const frame = (t) => {
      c.frames++;
      if (c.wanted !== null && c.shownAt === null) {
        const p = document.getElementById('mote-panel');
        if (!p.hidden && p.dataset.mote === String(c.wanted)) c.shownAt = performance.timeOrigin + t;
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new PerformanceObserver((list) => { for (const e of list.getEntries()) c.longTasks.push(e.duration); })
      .observe({ type: 'longtask', buffered: false });
  });
}

async function mainThreadSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

// Clicks mote `id` where it is drawn; resolves with the milliseconds to the frame showing its
// panel, or null when the mote is covered or the panel never showed.
async function clickToPanel(page, id) {
  const point = await page.evaluate((m) => {
    const g = document.querySelector(`.mote[data-mote="${m}"] .mote-body`);
    if (!g) return null;
    const r = g.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !hit.closest('.mote') || hit.closest('.mote').dataset.mote !== String(m)) return null;
    Object.assign(window.__bench, { wanted: m, shownAt: null });
    return { x, y };
  }, id);
  if (!point) return null;
  const sent = Date.now();
  await page.mouse.click(point.x, point.y);
  const deadline = sent + 10000;
  for (;;) {
    const shownAt = await page.evaluate(() => window.__bench.shownAt);
    if (shownAt !== null) {
      await page.evaluate(() => { window.__bench.wanted = null; });
      return Math.max(0, shownAt - sent);
    }
    if (Date.now() > deadline) return null;
    await sleep(20);
  }
}

async function measure(browser, name, o) {
  const run = RUNS[name];
  const sim = await startSimulator(run.sim);
  let bridge = null;
  let page = null;
  try {
    bridge = await startBridge(run.bridge, sim);
    page = await openPage(browser, bridge, { width: 1400, height: 900 });
    if (!run.log) await page.addStyleTag({ content: '.log-area { display: none !important; }' });
    await sleep(o.warmup * 1000);
    const cdp = await page.createCDPSession();
    await cdp.send('Performance.enable');
    await installCounters(page);
    const busy0 = await mainThreadSeconds(cdp);
    const frames0 = await page.evaluate(() => window.__bench.frames);
    const sim0 = await page.evaluate(() => Number(document.querySelector('#sim-time').dataset.ticks));
    const t0 = Date.now();
    await sleep(o.seconds * 1000);
    const wall = (Date.now() - t0) / 1000;
    const busy = (await mainThreadSeconds(cdp)) - busy0;
    const counters = await page.evaluate(() => ({ frames: window.__bench.frames, longTasks: window.__bench.longTasks }));
    const sim1 = await page.evaluate(() => Number(document.querySelector('#sim-time').dataset.ticks));
    const motes = await page.$$eval('.mote', (m) => m.length);
    // Clicks on motes spread over the network, each after the previous panel showed.
    const clicks = [];
    for (let i = 0; i < o.clicks && motes; i++) {
      const id = Math.floor(((i + 0.5) * motes) / o.clicks);
      const ms = await clickToPanel(page, id);
      if (ms !== null) clicks.push(ms);
      await sleep(300);
    }
    clicks.sort((a, b) => a - b);
    return {
      run: name,
      title: run.title,
      frames_per_s: (counters.frames - frames0) / wall,
      main_thread_busy: busy / wall,
      longest_task_ms: counters.longTasks.length ? Math.max(...counters.longTasks) : 0,
      long_tasks: counters.longTasks.length,
      click_to_panel_ms: clicks.length ? clicks[Math.floor((clicks.length - 1) / 2)] : null,
      click_to_panel_max_ms: clicks.length ? clicks[clicks.length - 1] : null,
      clicks: clicks.length,
      simulated_s_per_s: (sim1 - sim0) / 4000000 / wall,
      errors: page.consoleErrors,
    };
  } finally {
    await page?.close().catch(() => {});
    await bridge?.stop();
    await sim.stop();
  }
}

function table(results) {
  const f = (v, digits) => (v === null || v === undefined ? '-' : v.toFixed(digits));
  const lines = ['| run | frames/s | main thread busy | longest task | click to panel (median, max) | simulated s per s |',
    '|---|---|---|---|---|---|'];
  for (const r of results) {
    lines.push(`| ${r.title} | ${f(r.frames_per_s, 1)} | ${f(r.main_thread_busy, 2)} | ${f(r.longest_task_ms, 0)} ms `
      + `| ${f(r.click_to_panel_ms, 0)} ms, ${f(r.click_to_panel_max_ms, 0)} ms (${r.clicks} clicks) `
      + `| ${f(r.simulated_s_per_s, 2)} |`);
  }
  for (const r of results) if (r.errors.length) lines.push(`${r.run}: page errors: ${r.errors.join('; ')}`);
  return lines.join('\n');
}

let o;
try {
  o = options(process.argv.slice(2));
} catch (e) {
  console.error(`browser_view: ${e.message}`);
  process.exit(2);
}
const browser = await startBrowser();
const results = [];
try {
  for (const name of o.runs) {
    if (!o.json) console.error(`measuring ${RUNS[name].title} ...`);
    results.push(await measure(browser, name, o));
  }
} finally {
  await browser.close();
}
console.log(o.json ? JSON.stringify({ seconds: o.seconds, warmup: o.warmup, results }, null, 1) : table(results));
