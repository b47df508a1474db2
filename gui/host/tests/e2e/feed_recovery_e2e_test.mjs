// The real window when its gateway goes away and comes back, or says its own link went down:
// the feed comes back by itself, unless the user stopped it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { captureScreen, findWindow, sleep, startGateway, waitFor } from './harness.mjs';
import { live } from './page_view.mjs';
import { OUT, SIMGW, startViewer, withViewer } from './setup.mjs';


const COUNTDOWN = /^Reconnecting in \d+ s \(try \d+\)$/;
// Connections the gateway took (it names each one with -v).
const hellos = (gateway) => (gateway.output.match(/: hello "/g) ?? []).length;

// The feed on screen and still moving.
async function moving(viewer, symbol) {
  const first = live(symbol)(await viewer.page());
  if (!first) return null;
  await sleep(300);
  const next = live(symbol)(await viewer.page());
  return next && next.updates > first.updates && next;
}

async function connectFromPage(viewer, symbol) {
  await viewer.session.run('document.getElementById("symbol-input").value = "";');
  await viewer.session.type('#symbol-input', `${symbol}\uE007`);
}

describe('the feed across a gateway restart', () => {
  let viewer;
  let port;
  const spare = [];

  before(async () => {
    viewer = await startViewer({ gatewayArgs: ['--seed', '31'], args: ['AAPL'] });
    port = viewer.gateway.port;
    await waitFor('the AAPL feed', () => moving(viewer, 'AAPL'), 20000, 200);
  });

  after(async () => {
    for (const gateway of spare) await gateway.stop();
    await viewer?.stop(OUT, 'recovery-restart');
  });

  it('counts down, retries and comes back live on its own when the gateway returns', async () => {
    await waitFor('prints on the tape', async () => (await viewer.page()).prints > 0, 20000, 200);
    const lostAt = Date.now();
    await viewer.gateway.stop();
    const waiting = await waitFor('the reconnect countdown', async () => {
      const p = await viewer.page();
      return COUNTDOWN.test(p.status) && p;
    }, 10000, 50);
    assert.equal(waiting.dot, 'reconnecting');
    assert.equal(waiting.stale, true, 'the book is shown as stale');
    assert.deepEqual(waiting.dimmed, [true, true, true], 'book, statistics and tape dimmed');
    assert.equal(waiting.button, 'Disconnect', 'the retries can be stopped');
    await waitFor('the plain title', () => findWindow('Varnet'));
    assert.match(viewer.log, /IBKR connection lost: .*; reconnecting in 1 s/);
    // The age goes on from the last update while nothing comes. It is drawn once a second, so
    // two readings 3.2 s apart differ by more than 2.2 s whatever the tick's phase.
    const age = (p) => Number(/^([\d.]+) s$/.exec(p.age)?.[1] ?? NaN);
    await sleep(3200);
    const later = await viewer.page();
    assert.ok(age(later) >= age(waiting) + 2, `${waiting.age}, then ${later.age}`);
    assert.deepEqual(later.gaps, []);
    await captureScreen(join(OUT, 'recovery-waiting.png'));

    viewer.gateway = await startGateway(SIMGW, ['--seed', '33', '-v'], port);
    const restartedAt = Date.now();
    const back = await waitFor('the feed back from the new gateway', async () => {
      if (!viewer.gateway.output.includes('reqMktDepth')) return null;
      return moving(viewer, 'AAPL');
    }, 40000, 100);
    const backAt = Date.now();
    assert.equal(back.button, 'Disconnect');
    assert.deepEqual(back.dimmed, [false, false, false]);
    // The tape kept what it had, and says once where prints may be missing.
    assert.equal(back.gaps.length, 1, JSON.stringify(back.gaps));
    const gap = Number(/^gap: (\d+) s$/.exec(back.gaps[0])?.[1]);
    assert.ok(gap >= 3 && gap <= Math.ceil((backAt - lostAt) / 1000), back.gaps[0]);
    await waitFor('the title with the symbol', () => findWindow('AAPL Varnet'));
    assert.equal(hellos(viewer.gateway), 1, 'one connection to the new gateway');
    console.log(`reconnect: ${backAt - lostAt} ms from the gateway lost to a live book, ` +
      `${backAt - restartedAt} ms from its restart`);
  });

  it('stops retrying when the user disconnects during the wait', async () => {
    await viewer.gateway.stop();
    await waitFor('the reconnect countdown',
      async () => COUNTDOWN.test((await viewer.page()).status), 10000, 50);
    await viewer.session.click('#connect-btn');
    const stopped = await waitFor('the disconnected state', async () => {
      const p = await viewer.page();
      return p.status === 'Disconnected' && p.button === 'Connect' && p;
    });
    assert.equal(stopped.dot, 'disconnected');

    // The gateway is back where it was, longer than the next retries would wait.
    const gateway = await startGateway(SIMGW, ['--seed', '35', '-v'], port);
    spare.push(gateway);
    await sleep(7000);
    assert.equal(hellos(gateway), 0, 'no retry after the disconnect');
    assert.equal((await viewer.page()).status, 'Disconnected');
    await waitFor('the plain title', () => findWindow('Varnet'));

    // It was reachable all along.
    await connectFromPage(viewer, 'AAPL');
    await waitFor('the AAPL feed', () => moving(viewer, 'AAPL'), 20000, 200);
    assert.equal(hellos(gateway), 1);
  });
});

describe('the feed across link notices of the gateway', () => {
  it('names 1100 for what it is until 1102, then the symbol and a live book', async () => {
    await withViewer('recovery-offline', {
      gatewayArgs: ['--notice', '1100@2,1102@4', '--seed', '37', '-v'],
    }, async (viewer) => {
      await connectFromPage(viewer, 'AAPL');
      await waitFor('the AAPL feed', async () => live('AAPL')(await viewer.page()), 10000, 100);
      const offline = await waitFor('the offline state', async () => {
        const p = await viewer.page();
        return /^Gateway lost the broker's servers; waiting for them/.test(p.status) && p;
      }, 10000, 100);
      assert.equal(offline.dot, 'reconnecting');
      assert.equal(offline.stale, true);
      assert.deepEqual(offline.dimmed, [true, true, true]);
      assert.equal(offline.button, 'Disconnect');
      await waitFor('the feed back', () => moving(viewer, 'AAPL'), 10000, 100);
      assert.equal(hellos(viewer.gateway), 1, 'the same connection throughout');
    });
  });

  it('subscribes afresh after 1101 and shows the new book', async () => {
    await withViewer('recovery-resubscribe', {
      gatewayArgs: ['--notice', '1101@2', '--seed', '39', '-v'],
    }, async (viewer) => {
      await connectFromPage(viewer, 'AAPL');
      // The counter starts again with the new book: a fall below the highest count seen.
      let most = 0;
      const fresh = await waitFor('a fresh book after the notice', async () => {
        const p = live('AAPL')(await viewer.page());
        if (!p) return null;
        most = Math.max(most, p.updates);
        return hellos(viewer.gateway) >= 2 && p.updates < most && p;
      }, 15000, 100);
      assert.equal(fresh.status, 'AAPL');
      assert.match(viewer.log, /resubscribing/);
      assert.ok(viewer.gateway.output.match(/reqMktDepth/g).length >= 2);
    });
  });
});

describe('a depth request the gateway refuses', () => {
  const cases = [
    { code: 10092, args: ['--depth-notice-first'] },
    { code: 354, args: ['--depth-notice-first'] },
    // Long after the refusal window, with the book live by then.
    { code: 10092, args: ['--depth-error-after', '4'], late: true },
  ];
  for (const { code, args, late } of cases) {
    it(`stops the feed with the reason and does not retry (error ${code}${late ? ', late' : ''})`, async () => {
      await withViewer(`recovery-refused-${code}${late ? '-late' : ''}`, {
        gatewayArgs: ['--depth-error', String(code), ...args, '-v'],
      }, async (viewer) => {
        await connectFromPage(viewer, 'AAPL');
        if (late) {
          await waitFor('the AAPL feed', async () => live('AAPL')(await viewer.page()), 10000, 100);
          await waitFor('the title with the symbol', () => findWindow('AAPL Varnet'));
        }
        const stopped = await waitFor('the refusal on the page', async () => {
          const p = await viewer.page(1);
          return /market depth/i.test(p.status) && p;
        }, 15000, 100);
        assert.match(stopped.status, late ? /^Market depth for AAPL refused: \[10092\]/ : /AAPL/);
        assert.equal(stopped.dot, 'disconnected');
        assert.equal(stopped.button, 'Connect');
        assert.deepEqual(stopped.dimmed, [true, true, true]);
        await waitFor('the plain title', () => findWindow('Varnet'));
        await sleep(4000);
        assert.equal(hellos(viewer.gateway), 1, 'no retry');
        const after = await viewer.page(1);
        assert.equal(after.status, stopped.status);
        // The prints stopped with the book.
        assert.equal(after.prints, stopped.prints);
        if (late) await captureScreen(join(OUT, 'recovery-refused-late.png'));
      });
    });
  }
});

describe('a trade request the gateway refuses late', () => {
  it('stops the tape with the reason while the book goes on', async () => {
    await withViewer('recovery-tape-refused', {
      gatewayArgs: ['--trade-rate', '20', '--trade-error', '10092', '--trade-error-after', '3', '-v'],
    }, async (viewer) => {
      await connectFromPage(viewer, 'AAPL');
      await waitFor('the AAPL feed with prints', async () => {
        const p = live('AAPL')(await viewer.page());
        return p && p.prints > 0 && p;
      }, 10000, 100);
      const stopped = await waitFor('the stopped tape', async () => {
        const p = await viewer.page();
        return p.tapeNote !== '' && p;
      }, 10000, 100);
      assert.match(stopped.tapeNote, /^stopped: Trades for AAPL refused: \[10092\]/);
      await sleep(1500);
      const later = await waitFor('the book still moving', () => moving(viewer, 'AAPL'), 5000, 100);
      assert.equal(later.prints, stopped.prints, 'no print after the refusal');
      assert.equal(later.status, 'AAPL');
      assert.deepEqual(later.dimmed, [false, false, false]);
      await waitFor('the title with the symbol', () => findWindow('AAPL Varnet'));
      assert.equal(hellos(viewer.gateway), 1);
    });
  });
});
