// The real window when its gateway goes away and comes back, or says its own link went down:
// the feed comes back by itself, unless the user stopped it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { findWindow, sleep, startGateway, waitFor } from './harness.mjs';
import { Viewer, live } from './page_view.mjs';

const OSTREL = process.env.OSTREL_BIN;
const SIMGW = process.env.OSTREL_SIMGW;
const OUT = process.env.OSTREL_E2E_OUT ?? join(tmpdir(), 'ostrel-e2e');
mkdirSync(OUT, { recursive: true });
assert.ok(OSTREL && SIMGW, 'OSTREL_BIN and OSTREL_SIMGW name the two programs');
assert.ok(process.env.DISPLAY, 'runs under an X server (xvfb-run)');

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
    viewer = await Viewer.start({
      ostrel: OSTREL, simgw: SIMGW, gatewayArgs: ['--seed', '31'], args: ['AAPL'],
    });
    port = viewer.gateway.port;
    await waitFor('the AAPL feed', () => moving(viewer, 'AAPL'), 20000, 200);
  });

  after(async () => {
    for (const gateway of spare) await gateway.stop();
    await viewer?.stop(OUT, 'recovery-restart');
  });

  it('counts down, retries and comes back live on its own when the gateway returns', async () => {
    const lostAt = Date.now();
    await viewer.gateway.stop();
    const waiting = await waitFor('the reconnect countdown', async () => {
      const p = await viewer.page();
      return COUNTDOWN.test(p.status) && p;
    }, 10000, 50);
    assert.equal(waiting.dot, 'reconnecting');
    assert.equal(waiting.stale, true, 'the book is shown as stale');
    assert.equal(waiting.button, 'Disconnect', 'the retries can be stopped');
    await waitFor('the plain title', () => findWindow('Varnet'));
    assert.match(viewer.log, /IBKR connection lost: .*; reconnecting in 1 s/);

    viewer.gateway = await startGateway(SIMGW, ['--seed', '33', '-v'], port);
    const restartedAt = Date.now();
    const back = await waitFor('the feed back from the new gateway', async () => {
      if (!viewer.gateway.output.includes('reqMktDepth')) return null;
      return moving(viewer, 'AAPL');
    }, 40000, 100);
    const backAt = Date.now();
    assert.equal(back.button, 'Disconnect');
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
  it('shows "Gateway offline" from 1100 until 1102, then the symbol and a live book', async () => {
    const viewer = await Viewer.start({
      ostrel: OSTREL, simgw: SIMGW,
      gatewayArgs: ['--notice', '1100@2,1102@4', '--seed', '37', '-v'],
    });
    try {
      await connectFromPage(viewer, 'AAPL');
      await waitFor('the AAPL feed', async () => live('AAPL')(await viewer.page()), 10000, 100);
      const offline = await waitFor('the offline state', async () => {
        const p = await viewer.page();
        return p.status === 'Gateway offline' && p;
      }, 10000, 100);
      assert.equal(offline.dot, 'reconnecting');
      assert.equal(offline.stale, true);
      assert.equal(offline.button, 'Disconnect');
      await waitFor('the feed back', () => moving(viewer, 'AAPL'), 10000, 100);
      assert.equal(hellos(viewer.gateway), 1, 'the same connection throughout');
    } finally {
      await viewer.stop(OUT, 'recovery-offline');
    }
  });

  it('subscribes afresh after 1101 and shows the new book', async () => {
    const viewer = await Viewer.start({
      ostrel: OSTREL, simgw: SIMGW, gatewayArgs: ['--notice', '1101@2', '--seed', '39', '-v'],
    });
    try {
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
    } finally {
      await viewer.stop(OUT, 'recovery-resubscribe');
    }
  });
});

describe('a depth request the gateway refuses', () => {
  for (const code of [10092, 354]) {
    it(`stops the feed with the reason and does not retry (error ${code})`, async () => {
      const viewer = await Viewer.start({
        ostrel: OSTREL, simgw: SIMGW,
        gatewayArgs: ['--depth-error', String(code), '--depth-notice-first', '-v'],
      });
      try {
        await connectFromPage(viewer, 'AAPL');
        const stopped = await waitFor('the refusal on the page', async () => {
          const p = await viewer.page(1);
          return /market depth/i.test(p.status) && p;
        }, 15000, 100);
        assert.match(stopped.status, /AAPL/);
        assert.equal(stopped.dot, 'disconnected');
        assert.equal(stopped.button, 'Connect');
        await waitFor('the plain title', () => findWindow('Varnet'));
        await sleep(4000);
        assert.equal(hellos(viewer.gateway), 1, 'no retry');
        assert.equal((await viewer.page(1)).status, stopped.status);
      } finally {
        await viewer.stop(OUT, `recovery-refused-${code}`);
      }
    });
  }
});
