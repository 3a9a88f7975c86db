// Takes the pictures of the page in the README and docs/browser-view.md: the 25-mote grid after
// four simulated minutes, mote 12 selected, and the 1000-mote field (examples/field1000.nss,
// -r=packet) after four minutes.
//   node tests/browser/screenshot.mjs [GRID.png [FIELD.png]]
//                                     (default docs/lumetra-serve.png, docs/lumetra-serve-1000.png)
import path from 'node:path';
import { openPage, repo, startBridge, startBrowser, startSimulator } from './harness.mjs';

const shots = [
  { output: path.resolve(process.argv[2] ?? path.join(repo, 'docs/lumetra-serve.png')), mote: 12,
    sim: ['-gui', '-seed=1', '-l=50', '-t=3600', '-rf=examples/grid5x5.nss', '25'],
    bridge: ['--topology', 'examples/grid5x5.nss', '--positions', 'examples/grid5x5.pos'] },
  { output: path.resolve(process.argv[3] ?? path.join(repo, 'docs/lumetra-serve-1000.png')), mote: null,
    sim: ['-gui', '-seed=1', '-l=20', '-t=3600', '-r=packet', '-rf=examples/field1000.nss', '1000'],
    bridge: ['--topology', 'examples/field1000.nss', '--positions', 'examples/field1000.pos'] },
];
const browser = await startBrowser();
try {
  for (const shot of shots) {
    const sim = await startSimulator(shot.sim);
    const bridge = await startBridge(shot.bridge, sim);
    try {
      const page = await openPage(browser, bridge, { width: 1400, height: 900 });
      await page.waitForFunction(() => Number(document.querySelector('#sim-time').dataset.ticks) > 240 * 4000000,
        { timeout: 180000 });
      if (shot.mote !== null) await page.click(`.mote[data-mote="${shot.mote}"]`);
      await new Promise((r) => setTimeout(r, 1500));
      await page.screenshot({ path: shot.output });
      console.log(`wrote ${shot.output}`);
      await page.close();
    } finally {
      await bridge.stop();
      await sim.stop();
    }
  }
} finally {
  await browser.close();
}
