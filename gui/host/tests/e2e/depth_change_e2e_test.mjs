// The depth a trader asks for, in the real window: as many price levels as asked, a deeper book
// asked of the same connection (the tape, the statistics and the volume delta going on), a slider
// drag that makes one or two requests, a gateway that refuses a larger book, and a page that
// loads again (as after its web process died) with its tape.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { findWindow, pressKeys, waitFor } from './harness.mjs';
import { live } from './page_view.mjs';
import { OUT, startViewer } from './setup.mjs';

// What the simulated gateway was asked, from its verbose log.
const asked = (gateway) => ({
  connections: new Set([...gateway.output.matchAll(/connection (\d+): hello/g)].map((m) => m[1])).size,
  depthRequests: [...gateway.output.matchAll(/reqMktDepth \d+ \S+ rows=(\d+)/g)].map((m) => Number(m[1])),
});

const VOLUME = `return document.getElementById('stat-voldelta').textContent;`;
const levels = (p) => Math.min(p.bids.length, p.asks.length);

describe('the depth asked is the depth shown', () => {
  let viewer;
  const page = (rows) => viewer.page(rows);

  before(async () => {
    viewer = await startViewer({ gatewayArgs: ['--seed', '21', '-v', '--trade-rate', '20'], args: ['AAPL'] });
    await waitFor('the live feed', async () => live('AAPL')(await page(1)), 20000, 200);
  });

  after(async () => {
    await viewer?.stop(OUT, 'depth-change');
  });

  it('shows 7 levels at depth 7, and 30 after 23 presses of +, on the same connection', async () => {
    await waitFor('7 levels a side', async () => levels(await page(1)) === 7, 15000, 200);
    // Enough prints for the tape and the volume delta to say something.
    const before = await waitFor('prints on the tape', async () => {
      const p = await page(5);
      return p.tape.length >= 5 && p;
    }, 15000, 200);
    const volumeBefore = await viewer.session.run(VOLUME);
    assert.notEqual(volumeBefore, '--');

    const window = await findWindow('AAPL Varnet');
    await viewer.session.run('document.activeElement.blur();');
    await pressKeys(window, ...Array(23).fill('plus'));
    const deep = await waitFor('30 levels a side', async () => {
      const p = await page(200);
      return p.depth === '30' && levels(p) === 30 && p;
    }, 20000, 250);

    const { connections, depthRequests } = asked(viewer.gateway);
    assert.equal(connections, 1, viewer.gateway.output);
    assert.ok(depthRequests.length >= 2 && depthRequests.length <= 4, `requests ${depthRequests}`);
    // The tape went on: the prints seen before are still there, below the newer ones.
    const times = deep.tape.map((t) => `${t.time} ${t.price} ${t.size}`);
    for (const t of before.tape) assert.ok(times.includes(`${t.time} ${t.price} ${t.size}`), t.time);
    assert.notEqual(await viewer.session.run(VOLUME), '--');
    assert.notEqual(deep.stats[0], '--');
  });

  // A page that loads again (as after its web process crashed) asks the host for the state:
  // the tape comes back with it.
  it('comes back with its tape when the page loads again', async () => {
    const before = (await page(20)).tape.map((t) => `${t.time} ${t.price} ${t.size}`);
    assert.ok(before.length >= 5);
    await viewer.session.run('location.reload();');
    const after = await waitFor('the tape restored', async () => {
      const p = await viewer.pageOrNothing(200);
      if (!p || p.status !== 'AAPL') return false;
      const shown = new Set(p.tape.map((t) => `${t.time} ${t.price} ${t.size}`));
      return before.every((t) => shown.has(t)) && p;
    }, 20000, 250);
    assert.notEqual(await viewer.session.run(VOLUME), '--');
    assert.ok(after.prints >= before.length);
  });
});

describe('a slider dragged from 1 to 50', () => {
  it('makes one or two depth requests on the same connection', async () => {
    const viewer = await startViewer({ gatewayArgs: ['--seed', '23', '-v'], args: ['AAPL', '--depth', '1'] });
    try {
      await waitFor('1 level a side', async () => {
        const p = await viewer.page(1);
        return live('AAPL')(p) && levels(p) === 1;
      }, 20000, 200);
      const requestsBefore = asked(viewer.gateway).depthRequests.length;
      // A drag: a step every 12 ms.
      await viewer.session.runAsync(`
        const done = arguments[arguments.length - 1];
        const slider = document.getElementById('depth-slider');
        let depth = 1;
        const step = () => {
          slider.value = String(++depth);
          slider.dispatchEvent(new Event('input'));
          if (depth < 50) setTimeout(step, 12); else done();
        };
        step();`);
      await waitFor('50 levels a side', async () => levels(await viewer.page(1)) === 50, 20000, 250);
      const made = asked(viewer.gateway).depthRequests.slice(requestsBefore);
      assert.ok(made.length >= 1 && made.length <= 2, `requests ${made}`);
      assert.equal(asked(viewer.gateway).connections, 1);
    } finally {
      await viewer.stop(OUT, 'depth-drag');
    }
  });
});

describe('a gateway that refuses a larger book', () => {
  it('keeps the rows it took, and the feed goes on', async () => {
    const viewer = await startViewer({ gatewayArgs: ['--seed', '22', '-v', '--max-depth-rows', '40'],
      args: ['IBM'] });
    try {
      await waitFor('the live feed', async () => live('IBM')(await viewer.page(1)), 20000, 200);
      await viewer.session.run(`
        const slider = document.getElementById('depth-slider');
        slider.value = '20';
        slider.dispatchEvent(new Event('input'));`);
      await waitFor('the refusal in the log', () => /The gateway refused 100 depth rows for IBM/.test(viewer.log),
        15000, 200);
      const { connections, depthRequests } = asked(viewer.gateway);
      assert.equal(connections, 1);
      assert.deepEqual(depthRequests, [35, 100, 35]);
      // The book goes on, and says how many of the 20 levels asked it can show.
      await waitFor('the book live, its levels told', async () => {
        const v = await viewer.page(1);
        if (!live('IBM')(v) || levels(v) === 0) return false;
        return levels(v) === 20 || v.footer.includes(`${levels(v)}/20 levels`);
      }, 15000, 200);
    } finally {
      await viewer.stop(OUT, 'depth-refused');
    }
  });
});

// Prints at ever new prices while the book stands still: nothing piles up for the next drawing,
// which comes as soon as the book has something to show.
describe('a still book under a flood of prints', () => {
  it('draws a change of depth as it comes, and the tape goes on', async () => {
    const viewer = await startViewer({
      gatewayArgs: ['--seed', '24', '--rate', '0', '--trade-rate', '3000', '--print-walk'],
      args: ['AAPL', '--depth', '5'],
    });
    try {
      await waitFor('the live feed', async () => {
        const p = await viewer.page(1);
        return live('AAPL')(p) && levels(p) === 5 && p.prints > 0;
      }, 20000, 200);
      await new Promise((resolve) => setTimeout(resolve, 8000));
      const before = await viewer.page(1);
      await viewer.session.run(`
        const slider = document.getElementById('depth-slider');
        slider.value = '6';
        slider.dispatchEvent(new Event('input'));`);
      const after = await waitFor('6 levels a side', async () => {
        const p = await viewer.page(1);
        return levels(p) === 6 && p;
      }, 10000, 100);
      assert.equal(after.updates, before.updates, 'the book itself stood still');
      // Every print has a price of its own: a tape that moves shows a new one on top.
      assert.notEqual(after.tape[0].price, before.tape[0].price);
      assert.deepEqual(viewer.pageFaults(), []);
    } finally {
      await viewer.stop(OUT, 'depth-flood');
    }
  });
});
