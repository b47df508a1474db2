// The real window when its page misbehaves or its web process dies: the page stays the one
// document, comes back with its state after a crash, and gives way to a plain message when it
// keeps crashing.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';

import { Child, findWindow, sleep, startGateway, waitFor, windowGeometry } from './harness.mjs';
import { OSTREL, OUT, SIMGW, startViewer } from './setup.mjs';

const run = promisify(execFile);

const SNAPSHOT = `
  const text = (id) => document.getElementById(id).textContent;
  const filled = (css) => [...document.querySelectorAll(css)].filter((td) => td.textContent !== '');
  return {
    url: location.href,
    status: text('status-text'),
    updates: Number(/Updates: (\\d+)/.exec(text('update-count'))?.[1] ?? 0),
    bidLevels: filled('#book-body td.bid-price').length,
    prints: document.querySelectorAll('#tas-body tr').length,
  };`;

async function childrenOf(pid) {
  try {
    const { stdout } = await run('pgrep', ['-P', String(pid)]);
    return stdout.split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

async function commandName(pid) {
  try {
    const { stdout } = await run('ps', ['-o', 'comm=', '-p', String(pid)]);
    return stdout.trim();
  } catch {
    return '';
  }
}

// The web processes of one ostrel process (the name is cut to 15 characters by the kernel), but
// one already killed.
async function webProcesses(ostrelPid, killed) {
  const found = [];
  for (const pid of await childrenOf(ostrelPid)) {
    if (pid !== killed && (await commandName(pid)).startsWith('WebKitWebProces')) found.push(pid);
  }
  return found;
}

const some = (list) => (list.length > 0 ? list : undefined);

async function running(pid) {
  try {
    const { stdout } = await run('ps', ['-o', 'stat=', '-p', String(pid)]);
    return !stdout.trim().startsWith('Z');
  } catch {
    return false;
  }
}

// The ostrel process WebKitWebDriver started.
async function ostrelUnder(driverPid) {
  for (const pid of await childrenOf(driverPid)) {
    if ((await commandName(pid)) === 'ostrel') return pid;
  }
  return undefined;
}

async function killWebProcess(ostrelPid) {
  const [pid] = await waitFor('a web process', async () => some(await webProcesses(ostrelPid)));
  process.kill(pid, 'SIGKILL');
  return pid;
}

// A picture of the window's content.
async function shot(window, name) {
  const file = join(OUT, `${name}.png`);
  await run('import', ['-window', window, file]);
  return file;
}

const CROPS = mkdtempSync(join(tmpdir(), 'ostrel-crops-'));

// How many pixels of a rectangle of the page ({x, y, width, height}) differ between two pictures.
async function pixelsChanged(a, b, rect) {
  const area = `${Math.ceil(rect.width)}x${Math.ceil(rect.height)}+${Math.floor(rect.x)}+${Math.floor(rect.y)}`;
  const crop = async (file) => {
    const out = join(CROPS, `${basename(file)}.${area}.png`);
    await run('convert', [file, '-crop', area, '+repage', out]);
    return out;
  };
  try {
    const { stderr } = await run('compare', ['-metric', 'AE', '-fuzz', '10%', await crop(a), await crop(b), 'null:']);
    return Number(stderr);
  } catch (error) {
    if (error.code === 1) return Number(error.stderr);  // they differ
    throw error;
  }
}

// The share of a picture's pixels of a kind: coloured (saturated), light or dark.
const COLOURED = ['-colorspace', 'HSL', '-channel', 'G', '-separate', '-threshold', '30%'];
const LIGHT = ['-colorspace', 'Gray', '-threshold', '75%'];
const DARK = ['-colorspace', 'Gray', '-negate', '-threshold', '90%'];
async function share(file, kind) {
  const { stdout } = await run('convert', [file, ...kind, '-format', '%[fx:mean]', 'info:']);
  return Number(stdout);
}

// Visible windows of the program: its main window, and any menu it pops up.
async function visibleWindows(pid) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '']);
    return stdout.split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

const count = (text, line) => text.split('\n').filter((l) => l.includes(line)).length;

describe('the page driven through WebKitWebDriver', () => {
  let viewer;
  let session;
  let ostrelPid;
  const page = () => session.run(SNAPSHOT);
  const live = (p) => p && p.url === 'ostrel://app/index.html' && p.status === 'AAPL' &&
    p.bidLevels > 0 && p.updates > 0 && p.prints > 0 && p;

  before(async () => {
    viewer = await startViewer({ gatewayArgs: ['--seed', '13'], args: ['AAPL'] });
    ({ session } = viewer);
    ostrelPid = await waitFor('the ostrel process', () => ostrelUnder(session.driver.pid));
    await waitFor('the live feed', async () => live(await page()), 20000, 200);
  });

  after(async () => {
    await session?.end();
    // Once the page crashed the driver has no session left to end the program with.
    if (ostrelPid && (await running(ostrelPid))) {
      process.kill(ostrelPid, 'SIGTERM');
      await waitFor('the program to end', async () => !(await running(ostrelPid)));
    }
    await viewer?.stop(OUT, 'recovery-driven');
  });

  it('stays on its document when a script navigates elsewhere in its own scheme', async () => {
    for (const target of ['ostrel://app/nope.html', 'ostrel://app/main.js', 'ostrel://app/?x=1']) {
      await session.run(`location.href = ${JSON.stringify(target)};`);
      await sleep(700);
      const p = await page();
      assert.ok(live(p), `${target}: ${JSON.stringify(p)}`);
    }
  });

  it('shows no menu of its own on a right click', async () => {
    const window = await findWindow('AAPL Varnet');
    const before = await visibleWindows(ostrelPid);
    await run('xdotool', ['mousemove', '--window', window, '500', '300', 'click', '3']);
    await sleep(700);
    assert.deepEqual(await visibleWindows(ostrelPid), before);
    await run('xdotool', ['key', 'Escape']);
  });

  // The driver ends its session when the page crashes: from then on the window is read from its
  // pictures, at the places the page gave for what it shows from its state and from its feed.
  it('comes back with its state and its feed after its web process is killed', async () => {
    const window = await findWindow('AAPL Varnet');
    const rects = await session.run(`
      const rect = (id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return {x: r.x, y: r.y, width: r.width, height: r.height};
      };
      return {state: ['connect-btn', 'status-text', 'company-info'].map(rect),
              feed: rect('update-count')};`);
    const before = await shot(window, 'before-crash');

    const killed = await killWebProcess(ostrelPid);
    await waitFor('the warning', () =>
      count(session.driver.output, 'Web process ended (crashed); reloading the page') === 1);
    await waitFor('a new web process', async () => some(await webProcesses(ostrelPid, killed)));

    // The same state shown as before, and a feed that moves: not the last picture of the old page.
    await waitFor('the page with its state and a moving feed', async () => {
      const first = await shot(window, 'after-crash-1');
      for (const rect of rects.state) {
        if ((await pixelsChanged(before, first, rect)) > 0) return false;
      }
      await sleep(1500);
      const second = await shot(window, 'after-crash-2');
      return (await pixelsChanged(first, second, rects.feed)) > 0;
    }, 20000, 500);
  });
});

describe('the window run directly', () => {
  it('reloads a crashed page three times a minute, then says the page stopped working and stops the feed', async () => {
    const gateway = await startGateway(SIMGW, ['--seed', '17']);
    const gui = new Child(OSTREL, ['AAPL', '--host', '127.0.0.1', '--port', String(gateway.port)]);
    try {
      const window = await waitFor('the window titled "AAPL Varnet"', () => findWindow('AAPL Varnet'), 20000);
      await sleep(2000);
      const page = await shot(window, 'page-before-crashes');
      for (let reload = 1; reload <= 3; ++reload) {
        const killed = await killWebProcess(gui.pid);
        await waitFor(`reload ${reload}`, () => count(gui.output, 'reloading the page') === reload);
        await waitFor('a new web process', async () => some(await webProcesses(gui.pid, killed)));
        await sleep(1000);
      }
      const killed = await killWebProcess(gui.pid);
      await waitFor('the error', () => /ERROR.*Web process ended \(crashed\)/.test(gui.output));
      await sleep(2000);
      assert.equal(count(gui.output, 'reloading the page'), 3);
      assert.deepEqual(await webProcesses(gui.pid, killed), []);
      // Nobody sees the feed any more: it stops, and the title says no symbol.
      await waitFor('the feed stopped', () => {
        const after = gui.output.split('The page is gone for good; stopping the feed')[1];
        return after !== undefined && after.includes('IBKR background task shutting down');
      });
      assert.equal(await waitFor('the title without a symbol', () => findWindow('Varnet')), window,
        'the window stays open');
      assert.equal(gui.proc.exitCode, null);
      // The message in place of the page, in the page's colours: nothing of the book's greens
      // and reds is left, and light text on the dark background reads where it was.
      const lost = await shot(window, 'page-lost');
      const { width, height } = await windowGeometry(window);
      assert.ok(await pixelsChanged(page, lost, { x: 0, y: 0, width, height }) > 0);
      assert.ok(await share(page, COLOURED) > 0.001, 'the page had colour');
      assert.equal(await share(lost, COLOURED), 0);
      const light = await share(lost, LIGHT);
      assert.ok(light > 0.0005 && light < 0.05, `${light} of the message's picture is light`);
      assert.ok(await share(lost, DARK) > 0.9, 'the background stays the page\'s');
    } finally {
      writeFileSync(join(OUT, 'recovery-direct-output.log'), gui.output);
      await gui.stop();
      await gateway.stop();
    }
  });
});
