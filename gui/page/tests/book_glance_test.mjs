// The book at a glance: level totals as bars, sizes at the inside, pulled and stacked marks, who
// started each print, and the traded volume delta.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {depthPayload, fullBookPayload, golden, pageSuite} from './harness.mjs';

const {withPage} = pageSuite();


const level = (price, exchanges, extra = {}) => ({
  price,
  total_size: exchanges.reduce((s, e) => s + e[1], 0),
  exchanges,
  ...extra,
});

// Per book row: the bid and ask size cells' bar width (the percent of their background size),
// title (once the pointer is over the cell), mark and mark class.
const sizeCells = (view) =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('#book-body tr')].map((tr) =>
      [tr.cells[0], tr.cells[6]].map((td) => ({
        bar: Number(/^([\d.]+)%/.exec(getComputedStyle(td).backgroundSize)?.[1] ?? -1),
        title: (td.dispatchEvent(new MouseEvent('mouseover', {bubbles: true})),
          td.getAttribute('title')),
        mark: td.dataset.ps ?? null,
        cls: td.className,
      })),
    ),
  );

describe('level totals', () => {
  test('bars scale to the largest total on either side and cover every row of a level',
    async () => {
      await withPage({}, async (view) => {
        await view.emit('depth-update', depthPayload({
          bids: [level(10, [['A', 300], ['B', 100]]), level(9.99, [['C', 100]])],
          asks: [level(10.01, [['D', 800]]), level(10.02, [['E', 200]]), level(10.03, [['F', 3]])],
        }));
        const cells = await sizeCells(view);
        const bars = cells.map(([b, a]) => [b.bar, a.bar]);
        const titles = cells.map(([b, a]) => [b.title, a.title]);
        // Rows: level 0 has two bid rows; level 2 has no bid. In 5 % steps: 12.5 % rounds up,
        // 3/800 to nothing.
        assert.deepEqual(bars, [[50, 100], [50, 100], [15, 25], [0, 0]]);
        assert.deepEqual(titles, [
          ['Total 400', 'Total 800'],
          ['Total 400', 'Total 800'],
          ['Total 100', 'Total 200'],
          [null, 'Total 3'],
        ]);
        // The largest shown total may be a bid's; an empty book leaves no bars behind.
        await view.emit('depth-update', depthPayload({
          bids: [level(10, [['A', 1000]])], asks: [level(10.01, [['D', 240]])],
        }));
        assert.deepEqual((await sizeCells(view)).map(([b, a]) => [b.bar, a.bar]), [[100, 25]]);
        // A title follows the total under the pointer.
        await view.emit('depth-update', depthPayload({
          bids: [level(10, [['A', 1001]])], asks: [level(10.01, [['D', 240]])],
        }));
        assert.equal((await sizeCells(view))[0][0].title, 'Total 1001');
      });
    });

  test('a change of totals writes only the bars, and moves nothing', async () => {
    await withPage({}, async (view) => {
      const book = fullBookPayload({depth: 20});
      await view.emit('depth-update', book);
      const geometry = () => view.page.evaluate(() =>
        [...document.querySelectorAll('#book-body td, #tob-row td')].map((td) => {
          const r = td.getBoundingClientRect();
          return [r.x, r.y, r.width, r.height].join();
        }).join(';'));
      const before = await geometry();
      const writes = await view.page.evaluate((next) => {
        const seen = [];
        const observer = new MutationObserver((list) => {
          for (const r of list) seen.push(`${r.type}:${r.attributeName ?? ''}`);
        });
        observer.observe(document.getElementById('book-body'),
          {subtree: true, childList: true, characterData: true, attributes: true});
        window.__stub.emit('depth-update', next);
        const records = observer.takeRecords();
        observer.disconnect();
        for (const r of records) seen.push(`${r.type}:${r.attributeName ?? ''}`);
        return [...new Set(seen)].sort();
      }, {...book, asks: book.asks.map((l, i) => (i === 3 ? {...l, total_size: l.total_size * 9} : l))});
      // The sizes of the venues did not change: no text, only bars (titles wait for the pointer).
      assert.deepEqual(writes, ['attributes:style']);
      assert.equal(await geometry(), before);
    });
  });
});

describe('sizes at the inside', () => {
  test('the best levels\' totals beside the prices; a new feed clears them', async () => {
    await withPage({state: {connected: true, symbol: 'AAPL', feed: 1, state: 'connected'}},
      async (view) => {
        const inside = () => view.page.evaluate(() =>
          ['tob-bid-size', 'tob-ask-size'].map((id) => document.getElementById(id).textContent));
        assert.deepEqual(await inside(), ['', '']);
        await view.emit('depth-update', depthPayload({
          bids: [level(10, [['A', 300], ['B', 200]]), level(9.99, [['C', 7000]])],
          asks: [level(10.01, [['D', 40]])],
          best_bid: 10, best_ask: 10.01, spread: 0.01,
        }));
        assert.deepEqual(await inside(), ['500', '40']);
        await view.emit('depth-update', depthPayload({bids: [level(10, [['A', 300]])]}));
        assert.deepEqual(await inside(), ['300', '']);
        await view.emit('connection-status',
          golden('connection-status', 'connected', {symbol: 'AAPL', feed: 2}));
        assert.deepEqual(await inside(), ['', '']);
      });
  });
});

describe('pulled and stacked', () => {
  test('marked beyond a fifth of the level, on its first row only; redrawn once a second',
    async () => {
    await withPage({clock: true}, async (view) => {
      await view.emit('depth-update', depthPayload({
        bids: [
          level(10, [['A', 300], ['B', 200]], {pull_stack: 101}),   // +20.2 % of 500
          level(9.99, [['C', 500]], {pull_stack: 100}),             // exactly a fifth
          level(9.98, [['D', 500]], {pull_stack: -101}),
          level(9.97, [['E', 100]], {pull_stack: -25000}),
        ],
        asks: [
          level(10.01, [['F', 100]], {pull_stack: 1234567}),
          level(10.015, [['F', 100]], {pull_stack: 1250}),
          level(10.02, [['G', 100]], {pull_stack: -20}),
          level(10.03, [['H', 100]]),                               // an older host: none
          level(10.04, [['I', 100]], {pull_stack: 'x'}),
        ],
      }));
      const marks = (await sizeCells(view)).map(([b, a]) => [b.mark, b.cls, a.mark, a.cls]);
      assert.deepEqual(marks, [
        ['+100', 'bid-size ps-stack', '+1.2M', 'ask-size ps-stack'],
        [null, 'bid-size', null, 'ask-size'],
        [null, 'bid-size', '+1.3k', 'ask-size ps-stack'],
        ['\u2212100', 'bid-size ps-pull', null, 'ask-size'],
        ['\u221225k', 'bid-size ps-pull', null, 'ask-size'],
        [null, 'bid-size', null, 'ask-size'],
      ]);
      // The mark is shown by the style sheet, in front of the size, not as the cell's text.
      const shown = await view.page.evaluate(() => {
        const td = document.querySelector('#book-body tr td.ps-stack');
        return [td.textContent, getComputedStyle(td, '::before').content];
      });
      assert.deepEqual(shown, ['300', '"+100"']);
      // The level settles: its mark goes with the next second. A row that now shows another
      // level loses the old level's mark at once.
      const settled = depthPayload({bids: [level(10, [['A', 500]]), level(9.97, [['E', 100]])]});
      await view.emit('depth-update', settled);
      assert.deepEqual((await sizeCells(view)).map(([b]) => [b.mark, b.cls]),
        [['+100', 'bid-size ps-stack'], [null, 'bid-size']]);
      await view.tick(1000);
      await view.emit('depth-update', settled);
      assert.deepEqual((await sizeCells(view)).map(([b]) => [b.mark, b.cls]),
        [[null, 'bid-size'], [null, 'bid-size']]);
    });
  });
});

describe('who started each print', () => {
  test('a narrow mark per side; the direction colours stay as they were', async () => {
    await withPage({}, async (view) => {
      const sides = ['buy', 'sell', 'mid', 'unknown', undefined, 'toString'];
      for (const [i, side] of sides.entries()) {
        await view.emit('trade-update', {time: `t${i}`, price: 10 + (i % 2) / 100, size: 1,
          exchange: 'X', side});
      }
      const rows = await view.page.evaluate(() =>
        [...document.querySelectorAll('#tas-body tr')].map((tr) => [
          tr.cells[0].getAttribute('class'),
          tr.cells[1].getAttribute('class'),
          getComputedStyle(tr.cells[0]).boxShadow !== 'none',
          tr.cells[0].getBoundingClientRect().width,
        ]).reverse());
      assert.deepEqual(rows.map((r) => r[0]),
        ['tas-buy', 'tas-sell', 'tas-mid', null, null, null]);
      assert.deepEqual(rows.map((r) => r[1]),
        ['tas-flat', 'tas-up', 'tas-down', 'tas-up', 'tas-down', 'tas-up']);
      assert.deepEqual(rows.map((r) => r[2]), [true, true, true, false, false, false]);
      // The mark takes no room: every time cell is as wide as the others.
      assert.equal(new Set(rows.map((r) => r[3])).size, 1);
    });
  });
});

describe('traded volume delta', () => {
  const print = (buy, sell, mid) =>
    ({time: 't', price: 10, size: 1, exchange: 'X', side: 'buy', buy_volume: buy,
      sell_volume: sell, mid_volume: mid});
  const shown = (view) => view.page.evaluate(() => {
    const el = document.getElementById('stat-voldelta');
    return [el.textContent, el.className, el.getAttribute('title')];
  });

  test('buy minus sell volume from the host\'s running volumes, with its share', async () => {
    const cases = [
      [[300, 100, 100], ['+200', 'stat-value stat-bull',
        'Buy 300 \u2212 sell 100 = 200: 40.0 % of 500 classified']],
      [[100, 400, 0], ['-300', 'stat-value stat-bear',
        'Buy 100 \u2212 sell 400 = -300: -60.0 % of 500 classified']],
      [[0, 0, 50], ['+0', 'stat-value', 'Buy 0 \u2212 sell 0 = 0: 0.0 % of 50 classified']],
      [[0, 0, 0], ['+0', 'stat-value', 'Buy 0 \u2212 sell 0 = 0: -- of 0 classified']],
      [[2500000, 1000, 0], ['+2.5M', 'stat-value stat-bull',
        'Buy 2500000 \u2212 sell 1000 = 2499000: 99.9 % of 2501000 classified']],
      [[10, 54321, 20000], ['-54.3k', 'stat-value stat-bear',
        'Buy 10 \u2212 sell 54321 = -54311: -73.1 % of 74331 classified']],
    ];
    await withPage({}, async (view) => {
      for (const [[buy, sell, mid], expected] of cases) {
        await view.emit('trade-update', print(buy, sell, mid));
        assert.deepEqual(await shown(view), expected, JSON.stringify([buy, sell, mid]));
      }
      // A print from an older host says nothing about the volumes: the figure stays.
      await view.emit('trade-update', {time: 't', price: 10, size: 1, exchange: 'X'});
      assert.equal((await shown(view))[0], '-54.3k');
    });
  });

  test('a burst is drawn once, in the next frame, from its last print; a connect and a new feed reset it',
    async () => {
      await withPage({state: {connected: true, symbol: 'AAPL', feed: 1, state: 'connected'}},
        async (view) => {
          const writes = await view.page.evaluate((prints) => {
            const el = document.getElementById('stat-voldelta');
            const observer = new MutationObserver(() => {});
            observer.observe(el, {childList: true, characterData: true, subtree: true});
            // One delivery of the host: its prints come before the next frame.
            window.__stub.holdFrames(true);
            for (const p of prints) window.__stub.emit('trade-update', p);
            window.__stub.holdFrames(false);
            window.__stub.runFrames();
            const n = observer.takeRecords().length;
            observer.disconnect();
            return [n, el.textContent];
          }, [print(1, 0, 0), print(2, 0, 0), print(3, 1, 0)]);
          assert.deepEqual(writes, [1, '+2']);

          await view.emit('connection-status',
            golden('connection-status', 'connected', {symbol: 'AAPL', feed: 2}));
          assert.deepEqual(await shown(view), ['--', 'stat-value', null]);
          await view.emit('trade-update', print(5, 0, 0));
          assert.equal((await shown(view))[0], '+5');

          await view.page.fill('#symbol-input', 'AMD');
          await view.page.press('#symbol-input', 'Enter');
          assert.deepEqual(await shown(view), ['--', 'stat-value', null]);
        });
    });

  test('a feed that takes over from a lost one of the same symbol keeps it', async () => {
    await withPage({state: {connected: true, symbol: 'AAPL', feed: 1, state: 'connected'}},
      async (view) => {
        await view.emit('trade-update', print(700, 200, 0));
        const status = (state, feed, extra = {}) =>
          golden('connection-status', 'connected',
            {connected: state === 'connected', symbol: 'AAPL', feed, state, ...extra});
        await view.emit('connection-status', status('reconnecting', 1, {reason: 'lost', retry_in: 1}));
        await view.emit('connection-status', status('connected', 2));
        assert.equal((await shown(view))[0], '+500');
      });
  });

  // The host keeps the tape: a page that loads late (or again, after its process crashed) shows
  // it as it was, and a print that came while the page asked for it is drawn once.
  test('a page that loads late shows the host\'s tape and volume delta, each print once',
    async () => {
      const kept = [1, 2, 3].map((seq) => ({
        time: `t${seq}`, price: 10 + seq / 100, size: seq, exchange: 'X', side: 'buy',
        buy_volume: seq * 100, sell_volume: 0, mid_volume: 0, seq,
      }));
      const state = {connected: true, symbol: 'AAPL', feed: 1, state: 'connected', tape: kept};
      await withPage({results: {get_state: {defer: true}}}, async (view) => {
        await view.emit('trade-update', kept[2]);
        const next = {...kept[2], time: 't4', price: 10.04, seq: 4, buy_volume: 400};
        await view.emit('trade-update', next);
        await view.settle('get_state', {value: state});
        const times = await view.page.evaluate(() =>
          [...document.querySelectorAll('#tas-body tr')].map((tr) => tr.cells[0].textContent));
        assert.deepEqual(times, ['t4', 't3', 't2', 't1']);
        assert.equal((await shown(view))[0], '+400');
      });
    });
});

describe('a thin book', () => {
  test('the footer says how many of the levels asked the thinner side shows', async () => {
    await withPage({state: {depth: 7}}, async (view) => {
      await view.emit('depth-update', depthPayload({
        bids: [level(10, [['A', 1]]), level(9.99, [['B', 1]])],
        asks: [level(10.01, [['C', 1]]), level(10.02, [['D', 1]]), level(10.03, [['E', 1]])],
      }));
      assert.equal(await view.text('#book-levels'), '2/7 levels');
    });
    await withPage({state: {depth: 2}}, async (view) => {
      await view.emit('depth-update', depthPayload({
        bids: [level(10, [['A', 1]]), level(9.99, [['B', 1]])],
        asks: [level(10.01, [['C', 1]]), level(10.02, [['D', 1]])],
      }));
      assert.equal(await view.text('#book-levels'), '');
    });
  });
});
