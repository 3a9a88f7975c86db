// Takes the README's picture of the page: the 25-mote grid after four
// simulated minutes, mote 12 selected.
//   node tests/browser/screenshot.mjs [OUTPUT.png]   (default docs/lumetra-serve.png)
import path from 'node:path';
import { openPage, repo, startBridge, startBrowser, startSimulator } from './harness.mjs';

const output = path.resolve(process.argv[2] ?? path.join(repo, 'docs/lumetra-serve.png'));
const sim = await startSimulator(['-gui', '-seed=1', '-l=50', '-t=3600', '-rf=examples/grid5x5.nss', '25']);
const bridge = await startBridge(['--topology', 'examples/grid5x5.nss', '--positions', 'examples/grid5x5.pos'], sim);
const browser = await startBrowser();
try {
  const page = await openPage(browser, bridge, { width: 1400, height: 900 });
  await page.waitForFunction(() => Number(document.querySelector('#sim-time').dataset.ticks) > 240 * 4000000,
    { timeout: 120000 });
  await page.click('.mote[data-mote="12"]');
  await new Promise((r) => setTimeout(r, 1500));
  await page.screenshot({ path: output });
  console.log(`wrote ${output}`);
} finally {
  await browser.close();
  await bridge.stop();
  await sim.stop();
}
