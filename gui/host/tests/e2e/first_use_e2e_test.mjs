// What a new user meets in the real window: the first frames, a command line that did not parse,
// a refused connect with the gateways' ports to pick from, and the narrowest window on live data.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { once } from 'node:events';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { Child, Session, findWindow, sleep, startGateway, waitFor } from './harness.mjs';
import { live, PAGE_FAULT, VIEW } from './page_view.mjs';
import { OSTREL, OUT, SIMGW } from './setup.mjs';
import { layoutFaults } from '../../../page/tests/layout_cases.mjs';

const run = promisify(execFile);

// A loopback port nothing listens on: a gateway's, just stopped.
async function deadPort() {
  const gone = await startGateway(SIMGW);
  await gone.stop();
  return gone.port;
}

// Whether this port of 127.0.0.1 is free to listen on now.
async function free(port) {
  const server = createServer();
  server.listen(port, '127.0.0.1');
  try {
    await Promise.race([once(server, 'listening'), once(server, 'error').then(([e]) => {
      throw e;
    })]);
  } catch {
    return false;
  }
  server.close();
  await once(server, 'close');
  return true;
}

// The share of a capture's pixels that are light (above 75 % grey).
async function lightShare(file) {
  const { stdout } = await run('convert', [file, '-colorspace', 'Gray', '-threshold', '75%',
    '-format', '%[fx:mean]', 'info:']);
  return Number(stdout);
}

// The names of the windows mapped on this display, for a failure to say what was there instead.
async function shownWindows() {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '.',
      'getwindowname', '%@']);
    return stdout.trim().split('\n');
  } catch (e) {
    return String(e.message).split('\n')[0];
  }
}

describe('the window from its first frame', () => {
  it('is the page\'s dark colour before the page has drawn anything', async () => {
    const gui = new Child(OSTREL, ['--host', '127.0.0.1', '--port', String(await deadPort())]);
    try {
      const window = await waitFor('the window', () => findWindow('Varnet'), 20000, 5)
        .catch(async (e) => {
          throw new Error(`${e.message}\nwindows shown: ${JSON.stringify(await shownWindows())}` +
            `\nexited: ${JSON.stringify(gui.proc.exitCode ?? gui.proc.signalCode)}` +
            `\nits output:\n${gui.output}`);
        });
      // Frames from the moment the window is mapped until well after the page has drawn,
      // captured first and read afterwards, so that the first ones come as early as they can.
      const frames = [];
      const until = Date.now() + 2500;
      while (Date.now() < until) {
        const file = join(OUT, `first-frame-${frames.length}.png`);
        await run('import', ['-window', window, file]);
        frames.push(file);
      }
      const shares = [];
      for (const file of frames) shares.push(await lightShare(file));
      // The first is kept to look at.
      for (const file of frames.slice(1)) rmSync(file);
      assert.ok(shares.length >= 3, `${shares.length} frames captured`);
      // The page's own light texts are a sliver of it; a white window is all of it.
      assert.deepEqual(shares.filter((s) => !(s < 0.05)), [], JSON.stringify(shares));
      assert.doesNotMatch(gui.output, PAGE_FAULT);
    } finally {
      await gui.stop();
    }
  });
});

describe('a command line that does not parse', () => {
  it('starts with the defaults and says so on standard error and in the status line', async () => {
    // The defaults name no symbol: nothing is dialled.
    const session = await Session.start(OSTREL, ['MSFT', '--port', '74970']);
    const said = 'Command line ignored: --port 74970 is out of range (0 to 65535); started with ' +
      'the defaults';
    try {
      const shown = await waitFor('the status line', async () => {
        const p = await session.run(VIEW);
        return p.status === said && p;
      }, 20000, 100);
      assert.equal(shown.dot, 'disconnected');
      assert.equal(await session.run("return document.getElementById('symbol-input').value;"), '');
      const state = (await session.invoke('get_state', {})).ok;
      assert.deepEqual([state.symbol, state.connected, state.reason], [null, false, said]);
      assert.equal(session.driver.output.split('\n').filter((l) => l === said).length, 1);
      assert.doesNotMatch(session.driver.output, /Connecting to IBKR/);
    } finally {
      await session.end();
    }
  });
});

describe('a refused connect', () => {
  // The ports are fixed, so the simulator listens on the first of them that is free here (a
  // gateway of this machine's user keeps its own); on loopback only, like every test.
  it('offers the gateways\' ports; one click connects there for this run', async (t) => {
    let port = null;
    for (const candidate of [4002, 4001, 7497, 7496]) {
      if (await free(candidate)) {
        port = candidate;
        break;
      }
    }
    if (port === null) {
      t.skip('every gateway port of 127.0.0.1 is taken here');
      return;
    }
    const gateway = await startGateway(SIMGW, ['--seed', '7'], port);
    const session = await Session.start(OSTREL,
      ['AAPL', '--host', '127.0.0.1', '--port', String(await deadPort())]);
    try {
      const offered = await waitFor('the refused connect and its ports', () => session.run(`
        const text = document.getElementById('status-text');
        const ports = document.getElementById('port-picks');
        return /Connection refused/.test(text.textContent) && ports.offsetHeight > 0 && {
          hint: document.getElementById('status-hint-text').textContent,
          ports: [...ports.children].map((b) => [b.textContent, b.offsetWidth > 0]) };`),
      20000, 200);
      assert.deepEqual(offered, {
        hint: 'Is TWS or IB Gateway running, with API socket clients enabled? Try its port:',
        ports: [['TWS paper 7497', true], ['TWS live 7496', true],
          ['IB Gateway paper 4002', true], ['IB Gateway live 4001', true]],
      });
      await sleep(300);
      await run('import', ['-window', await findWindow('Varnet'), join(OUT, 'connect-refused-ports.png')]);

      await session.click(`#port-picks button[data-port="${port}"]`);
      const shown = await waitFor('the feed from the picked port', async () =>
        live('AAPL')(await session.run(VIEW)), 20000, 200);
      assert.ok(shown.bids.length > 0);
      const state = (await session.invoke('get_state', {})).ok;
      assert.deepEqual([state.symbol, state.connected, state.reason], ['AAPL', true, null]);
      assert.match(session.driver.output,
        new RegExp(`Connecting to IBKR at 127\\.0\\.0\\.1:${port} `));
      // The hint line has gone with the failure.
      assert.equal(await session.run(
        "return document.getElementById('status-hint').offsetHeight;"), 0);
    } finally {
      await session.end();
      await gateway.stop();
    }
  });
});

describe('the narrowest window', () => {
  it('at 700x400 on live data nothing overlaps and no number is cut', async () => {
    const gateway = await startGateway(SIMGW, ['--seed', '11']);
    const session = await Session.start(OSTREL,
      ['GOOGL', '--depth', '20', '--host', '127.0.0.1', '--port', String(gateway.port)]);
    try {
      await session.command('POST', '/window/rect', { width: 700, height: 400 });
      await waitFor('the live feed in the narrow window', async () => {
        const p = await session.run(VIEW);
        return live('GOOGL')(p) && p.prints > 20 && p;
      }, 30000, 200);
      assert.deepEqual(await session.run('return [innerWidth, innerHeight];'), [700, 400]);
      // Marks appear a few seconds into a feed: give them time.
      await sleep(4000);
      assert.deepEqual(await session.run(`return (${layoutFaults})();`), []);
      // The simulator names Nasdaq as the gateway does: NSDQ in its depth notice, NASDAQ on its
      // prints. Those prints are on the book; prints reported off-exchange (FINRA) are not.
      const tape = await waitFor('a Nasdaq print', async () => {
        const rows = await session.run(`return [...document.querySelectorAll('#tas-body tr')]
          .filter((tr) => tr.cells.length === 4)
          .map((tr) => [tr.cells[3].textContent, tr.cells[3].className]);`);
        return rows.some(([exchange]) => exchange === 'NASDAQ') && rows;
      }, 30000, 500);
      assert.match(await session.run(
        "return document.getElementById('venue-coverage').textContent;"), /^Depth: NSDQ, /);
      const marked = (name) => [...new Set(tape.filter(([e]) => e === name).map(([, c]) => c))];
      assert.deepEqual(marked('NASDAQ'), ['']);
      assert.ok(['', 'tas-offbook'].includes(marked('FINRA').join()), marked('FINRA').join());
      const window = await findWindow('GOOGL Varnet');
      assert.ok(window);
      await run('import', ['-window', window, join(OUT, 'narrowest-700x400.png')]);
    } finally {
      await session.end();
      await gateway.stop();
    }
  });
});
