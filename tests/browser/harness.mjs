// Processes for the browser tests: a simulator, the lumetra bridge and a
// headless Chromium (Debian's, driven with puppeteer-core), each on ports of
// its own so that the tests can run beside the rest of the suite.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.VARNEL_BUILD_DIR ?? path.join(repo, 'build/test');
export const varnelBinary = process.env.VARNEL_BINARY ?? path.join(build, 'varnel');
export const lumetraBinary = process.env.LUMETRA_BINARY ?? path.join(build, 'lumetra');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

// A port nobody listens on now, below the kernel's range for the local ports
// of outgoing connections (32768 and up), so that no connection of another
// test is given it before the simulator or the bridge binds it.
export async function freePort() {
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.unref();
      server.on('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port between 20000 and 32000');
}

// A child process whose output is kept for the failure message.
class Child {
  constructor(binary, args, env, name) {
    this.name = name;
    this.output = '';
    this.exited = new Promise((resolve) => {
      this.proc = spawn(binary, args, { cwd: repo, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
      this.proc.stdout.on('data', (d) => { this.output += d; });
      this.proc.stderr.on('data', (d) => { this.output += d; });
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  // Waits until the output contains `text`.
  async waitForOutput(text, ms = 20000) {
    const deadline = Date.now() + ms;
    while (!this.output.includes(text)) {
      if (this.proc.exitCode !== null) throw new Error(`${this.name} exited: ${this.output}`);
      if (Date.now() > deadline) throw new Error(`${this.name} did not print "${text}": ${this.output}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// The simulator on ports of its own; `args` are its options and mote count. `extraEnv` adds to
// or replaces its environment (DBG, say); with `like`, a simulator started before, it takes that
// one's ports, as a simulator restarted under the same bridge does.
export async function startSimulator(args, extraEnv = {}, like = null) {
  const commandPort = like ? Number(like.env.VARNEL_COMMAND_PORT) : await freePort();
  const eventPort = like ? Number(like.env.VARNEL_EVENT_PORT) : await freePort();
  const env = {
    VARNEL_COMMAND_PORT: String(commandPort), VARNEL_EVENT_PORT: String(eventPort), DBG: '', VARNEL_PROGRESS: '0',
    ...extraEnv,
  };
  const sim = new Child(varnelBinary, args, env, 'varnel');
  sim.env = env;
  await listening(sim, commandPort);
  return sim;
}

// Resolves once the simulator accepts connections on `port` (a command
// connection that closes at once starts nothing), so that a front end started
// next finds it.
async function listening(sim, port) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const socket = net.createConnection({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (up) return;
    if (sim.proc.exitCode !== null || sim.proc.signalCode !== null) throw new Error(`varnel exited: ${sim.output}`);
    if (Date.now() > deadline) throw new Error(`varnel does not listen on ${port}: ${sim.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `lumetra SUBCOMMAND ...` talking to `sim`.
export function startLumetra(args, sim, extraEnv = {}) {
  return new Child(lumetraBinary, args, { ...(sim ? sim.env : {}), ...extraEnv }, 'lumetra');
}

// The bridge for `sim` (or a replay, with sim null); resolves once it serves.
// `url` is the address it prints (with its token), `base` the one without,
// `token` the token ('' with --no-token).
// A port that another test took between the look and the bind is tried again with another.
export async function startBridge(args, sim, extraEnv = {}) {
  for (let attempt = 1; ; attempt++) {
    const httpPort = await freePort();
    const bridge = startLumetra(['serve', '--http-port', String(httpPort), ...args], sim, extraEnv);
    try {
      return await bridgeServing(bridge, httpPort);
    } catch (e) {
      if (attempt === 5 || !bridge.output.includes('cannot listen on')) throw e;
    }
  }
}

async function bridgeServing(bridge, httpPort) {
  const base = `http://127.0.0.1:${httpPort}/`;
  await bridge.waitForOutput(`open ${base}`);
  const line = () => bridge.output.split('\n').slice(0, -1).find((l) => l.startsWith(`open ${base}`));
  while (!line()) await new Promise((r) => setTimeout(r, 20));
  bridge.url = line().slice('open '.length);
  bridge.base = base;
  bridge.token = new URL(bridge.url).searchParams.get('token') ?? '';
  return bridge;
}

export async function startBrowser() {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// Opens the page of `bridge` and waits until it has drawn its first state.
export async function openPage(browser, bridge, viewport = { width: 1400, height: 900 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  page.consoleErrors = [];
  page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  await page.goto(bridge.url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
  return page;
}

export function tempDir() {
  return mkdtempSync(path.join(os.tmpdir(), 'varnel-browser-'));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// The simulation time the page shows, in ticks.
export async function pageTicks(page) {
  return page.$eval('#sim-time', (e) => Number(e.dataset.ticks));
}
