// The price ladder: its arithmetic from tables (the tick grid, sizes per price, the centring rule,
// the volume at each price), then the view in the page (the toggle, the depth it asks for, the
// same totals as the levels view, only changed cells written, the inside and unknown prices).
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  depthFor, insideTick, ladderRows, nextTop, priceText, ROUND, sideByTick, tickGrid, tickOf,
  volumeAtPrice,
} from '../ladder_grid.js';
import {depthPayload, fullBookPayload, pageSuite} from './harness.mjs';

const {withPage} = pageSuite();

const level = (price, total) => ({price, total_size: total, exchanges: [['NSDQ', total]]});

describe('the tick grid', () => {
  test('comes from the minimum tick, a cent when there is none, never finer than a key', () => {
    for (const [minTick, keys, decimals] of [
      [0.01, 100, 2], [0.005, 50, 3], [0.0001, 1, 4], [0.25, 2500, 2], [1, 10000, 2],
      [0.05, 500, 2], [0.000001, 1, 4],
      [null, 100, 2], [0, 100, 2], [-0.01, 100, 2], [NaN, 100, 2], [Infinity, 100, 2],
      ['0.01', 100, 2],
    ]) {
      assert.deepEqual(tickGrid(minTick), {keys, decimals}, String(minTick));
    }
  });

  test('writes a tick in its decimals and puts each price on a tick', () => {
    const cent = tickGrid(0.01);
    const half = tickGrid(0.005);
    assert.equal(priceText(19005, cent), '190.05');
    assert.equal(priceText(38011, half), '190.055');
    assert.equal(priceText(tickGrid(0.0001).keys * 1900001, tickGrid(0.0001)), '190.0001');
    // price, grid, [bid, ask, print]
    for (const [price, grid, ticks] of [
      [190.05, cent, [19005, 19005, 19005]],
      // Binary doubles just off the cent still key to it.
      [0.1 + 0.2, cent, [30, 30, 30]],
      [190.005, cent, [19000, 19001, 19001]],
      [190.004, cent, [19000, 19001, 19000]],
      [190.005, half, [38001, 38001, 38001]],
    ]) {
      assert.deepEqual([ROUND.bid, ROUND.ask, ROUND.print].map((r) => tickOf(price, grid, r)),
        ticks, `${price} on ${grid.keys}`);
    }
  });
});

describe('sizes per price', () => {
  const cent = tickGrid(0.01);
  test('each level at its tick with its own total; best and deepest; junk left out', () => {
    for (const [name, levels, round, totals, best, deepest] of [
      ['bids', [level(10.02, 300), level(10, 500), level(9.97, 100)], ROUND.bid,
        [[1002, 300], [1000, 500], [997, 100]], 1002, 997],
      ['asks', [level(10.03, 200), level(10.04, 700)], ROUND.ask, [[1003, 200], [1004, 700]],
        1003, 1004],
      // Two prices of one tick (a sub-cent quote folded into the cent below) add up.
      ['sub-cent bid', [level(10.005, 100), level(10, 400)], ROUND.bid, [[1000, 500]], 1000,
        1000],
      ['junk', [null, {price: 'x', total_size: 5}, {price: 10, total_size: null}, 7,
        level(10, 100)], ROUND.bid, [[1000, 100]], 1000, 1000],
      ['empty', [], ROUND.ask, [], null, null],
      ['not a list', 'abc', ROUND.ask, [], null, null],
    ]) {
      const side = sideByTick(levels, cent, round);
      assert.deepEqual([[...side.totals], side.best, side.deepest], [totals, best, deepest], name);
    }
  });

  test('a ladder of rows: sizes, the inside marked, the spread empty, unknown past the book',
    () => {
      const cent = tickGrid(0.01);
      const volumes = volumeAtPrice();
      volumes.setGrid(cent);
      volumes.add(10.03, 200, 'buy');
      volumes.add(10.03, 100, 'sell');
      volumes.add(10.0, 50, 'mid');
      const rows = ladderRows({
        top: 1006, rows: 9, grid: cent, volumes,
        bids: [level(10, 400), level(9.99, 100)],
        asks: [level(10.03, 200), level(10.05, 800)],
      });
      const shown = rows.map((r) => [r.price, r.bid, r.ask, r.marks, r.vol, r.bidBar, r.askBar]);
      assert.deepEqual(shown, [
        ['10.06', '', '', 'lad-unknown', '', 0, 0],
        ['10.05', '', '800', '', '', 0, 100],
        ['10.04', '', '', '', '', 0, 0],
        ['10.03', '', '200', 'lad-best-ask', '300', 0, 25],
        ['10.02', '', '', 'lad-spread', '', 0, 0],
        ['10.01', '', '', 'lad-spread', '', 0, 0],
        ['10.00', '400', '', 'lad-best-bid', '50', 50, 0],
        ['9.99', '100', '', '', '', 15, 0],
        ['9.98', '', '', 'lad-unknown', '', 0, 0],
      ]);
      // Bought 2/3 of the volume at 10.03, sold 1/3; at 10.00 neither side.
      assert.deepEqual([rows[3].buy, rows[3].sell, rows[3].split], [200, 100, '70% 3px, 100% 3px']);
      assert.deepEqual([rows[6].buy, rows[6].sell, rows[6].split], [0, 0, '0% 3px, 0% 3px']);
    });

  test('a side the book does not have is unknown all through; no book, nothing known', () => {
    const cent = tickGrid(0.01);
    const onlyAsks = ladderRows({top: 1004, rows: 4, grid: cent, bids: [],
      asks: [level(10.03, 100)]});
    assert.deepEqual(onlyAsks.map((r) => r.marks),
      ['lad-unknown', 'lad-best-ask', 'lad-unknown', 'lad-unknown']);
    const none = ladderRows({top: null, rows: 3, grid: cent, bids: [], asks: []});
    assert.deepEqual(none.map((r) => [r.price, r.marks]), Array(3).fill(['', 'lad-unknown']));
  });
});

describe('the axis', () => {
  test('centres on the middle of the inside, or the one side there is', () => {
    for (const [bid, ask, mid] of [[1000, 1003, 1001], [1000, 1001, 1000], [1000, 1000, 1000],
      [1000, null, 1000], [null, 1003, 1003], [null, null, null]]) {
      assert.equal(insideTick(bid, ask), mid, `${bid} ${ask}`);
    }
  });

  test('moves only when the inside leaves the middle half of the rows, then centres', () => {
    // rows, top before, inside, top after
    for (const [rows, top, mid, after] of [
      [20, null, 1000, 1009],
      [21, null, 1000, 1010],
      // 20 rows: a margin of 5; the inside may stand on rows 5 to 14.
      [20, 1009, 1004, 1009],
      [20, 1009, 995, 1009],
      [20, 1009, 1005, 1014],
      [20, 1009, 1014, 1023],
      [20, 1009, 994, 1003],
      [20, 1009, null, 1009],
      [20, null, null, null],
      // Too few rows for a margin: it moves only when the inside leaves the rows.
      [2, 1000, 999, 1000],
      [2, 1000, 998, 998],
      [1, 1000, 1000, 1000],
      [1, 1000, 1001, 1001],
    ]) {
      assert.equal(nextTop(top, rows, mid), after, `${rows} rows, top ${top}, inside ${mid}`);
    }
  });

  test('a walking inside moves the axis once per quarter of the rows, not on every tick', () => {
    let top = null;
    let moves = -1;
    for (let mid = 1000; mid <= 1100; mid++) {
      const next = nextTop(top, 20, mid);
      if (next !== top) moves++;
      top = next;
    }
    // 100 ticks up in 20 rows: a jump of five rows each time the inside reaches the upper
    // quarter, from the middle.
    assert.equal(moves, 20);
  });

  test('asks for levels to cover three quarters of the rows a side, at most 50', () => {
    for (const [rows, depth] of [[1, 1], [4, 3], [20, 15], [25, 19], [66, 50], [200, 50]]) {
      assert.equal(depthFor(rows), depth, `${rows} rows`);
    }
  });
});

describe('volume at price', () => {
  test('adds each print at its tick, bought and sold apart; junk prints count nowhere', () => {
    const volumes = volumeAtPrice();
    volumes.setGrid(tickGrid(0.01));
    const prints = [
      [10.01, 100, 'buy'], [10.01, 50, 'sell'], [10.01, 25, 'mid'], [10.02, 300, 'buy'],
      [10.0149, 10, 'sell'], [10.015, 5, 'buy'], [10.02, 7.5, undefined],
      [NaN, 100, 'buy'], [10.01, -5, 'buy'], [10.01, 0, 'sell'], [0, 10, 'buy'],
    ];
    const changed = prints.map(([p, s, side]) => volumes.add(p, s, side));
    assert.deepEqual(changed, [1001, 1001, 1001, 1002, 1001, 1002, 1002, null, null, null, null]);
    assert.deepEqual(volumes.at(1001), {buy: 100, sell: 60, other: 25});
    assert.deepEqual(volumes.at(1002), {buy: 305, sell: 0, other: 7.5});
    assert.equal(volumes.at(1000), undefined);
    // A grid of five cents regroups what was traded.
    volumes.setGrid(tickGrid(0.05));
    assert.deepEqual(volumes.at(200), {buy: 405, sell: 60, other: 32.5});
    volumes.clear();
    assert.equal(volumes.at(200), undefined);
  });
});

// The ladder rows as the page shows them.
const ladderView = (view) => view.page.evaluate(() => ({
  bookHidden: document.getElementById('book-table').hidden,
  ladderHidden: document.getElementById('ladder-table').hidden,
  pressed: document.getElementById('ladder-btn').getAttribute('aria-pressed'),
  rows: [...document.querySelectorAll('#ladder-body tr[data-price]')].map((tr) => ({
    price: tr.dataset.price,
    bid: tr.querySelector('.lad-bid').textContent,
    ask: tr.querySelector('.lad-ask').textContent,
    vol: tr.querySelector('.lad-vol').textContent,
    buy: tr.querySelector('.lad-vol').dataset.buy ?? null,
    sell: tr.querySelector('.lad-vol').dataset.sell ?? null,
    cls: tr.className,
  })),
  all: document.querySelectorAll('#ladder-body tr').length,
  fits: (() => {
    const c = document.getElementById('book-container');
    return c.scrollHeight <= c.clientHeight;
  })(),
}));

const depthsAsked = async (view) =>
  (await view.invokes()).filter((i) => i.command === 'set_depth').map((i) => i.args.depth);

const book = (bids, asks) => depthPayload({
  bids, asks, best_bid: bids[0]?.price ?? null, best_ask: asks[0]?.price ?? null,
});

describe('the ladder in the page', () => {
  test('L and the button switch views; the ladder asks for its depth and gives it back',
    async () => {
      await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL', depth: 7}}, async (view) => {
        await view.emit('depth-update', fullBookPayload({depth: 7}));
        const levels = await view.page.locator('#book-body tr').count();
        await view.page.keyboard.press('l');
        const shown = await ladderView(view);
        assert.deepEqual([shown.bookHidden, shown.ladderHidden, shown.pressed], [true, false, 'true']);
        assert.ok(shown.rows.length >= 10 && shown.rows.length === shown.all, shown.all);
        assert.ok(shown.fits);
        const ladderDepth = Math.ceil((shown.rows.length * 3) / 4);
        assert.deepEqual(await depthsAsked(view), [ladderDepth]);
        // The slider and its keys wait while the ladder shows.
        assert.equal(await view.page.locator('#depth-slider').isDisabled(), true);
        await view.page.keyboard.press('+');
        assert.deepEqual(await depthsAsked(view), [ladderDepth]);
        await view.page.keyboard.press('Shift+L');
        const back = await ladderView(view);
        assert.deepEqual([back.bookHidden, back.ladderHidden, back.pressed], [false, true, 'false']);
        assert.deepEqual(await depthsAsked(view), [ladderDepth, 7]);
        assert.equal(await view.page.locator('#book-body tr').count(), levels);
        // The button does what the key does; in the symbol box the key is a letter.
        await view.page.click('#ladder-btn');
        assert.equal((await ladderView(view)).ladderHidden, false);
        await view.page.click('#ladder-btn');
        await view.page.focus('#symbol-input');
        await view.page.keyboard.press('l');
        assert.equal((await ladderView(view)).ladderHidden, true);
        assert.match(await view.page.inputValue('#symbol-input'), /l$/);
        await view.page.evaluate(() => document.activeElement.blur());
        await view.page.keyboard.press('Control+l');
        assert.equal((await ladderView(view)).ladderHidden, true);
      });
    });

  test('a row per tick with the same totals as the levels view, the inside marked', async () => {
    await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL'}}, async (view) => {
      const payload = fullBookPayload({depth: 50});
      await view.page.keyboard.press('L');
      await view.emit('depth-update', payload);
      const {rows} = await ladderView(view);
      // One cent apart, highest first.
      const cents = rows.map((r) => Math.round(Number(r.price) * 100));
      assert.deepEqual(cents, cents.map((_, i) => cents[0] - i));
      // Every level's total at its price; nothing at the prices without one.
      const totals = new Map([...payload.bids, ...payload.asks].map((l) =>
        [l.price.toFixed(2), String(l.total_size)]));
      for (const r of rows) {
        const bidAt = payload.bids.find((l) => l.price.toFixed(2) === r.price);
        const askAt = payload.asks.find((l) => l.price.toFixed(2) === r.price);
        assert.equal(r.bid, bidAt ? totals.get(r.price) : '', r.price);
        assert.equal(r.ask, askAt ? totals.get(r.price) : '', r.price);
      }
      const best = rows.filter((r) => /lad-best/.test(r.cls)).map((r) => [r.price, r.cls]);
      assert.deepEqual(best, [['187.51', 'lad-best-ask'], ['187.49', 'lad-best-bid']]);
      assert.equal(rows.find((r) => r.price === '187.50').cls, 'lad-spread');
      // The inside in the middle of the rows.
      const at = rows.findIndex((r) => r.price === '187.50');
      assert.ok(Math.abs(at - (rows.length - 1) / 2) <= 1, `${at} of ${rows.length}`);
    });
  });

  test('an update writes only the cells that changed; the axis holds until C', async () => {
    await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL'}}, async (view) => {
      const bids = [level(100, 500), level(99.99, 300), level(99.98, 200)];
      const asks = [level(100.01, 400), level(100.02, 100), level(100.04, 900)];
      await view.page.keyboard.press('l');
      await view.emit('depth-update', book(bids, asks));
      const first = await ladderView(view);
      await view.page.evaluate(() => {
        window.__writes = [];
        new MutationObserver((records) => {
          for (const r of records) {
            const td = r.target.nodeType === 1 ? r.target : r.target.parentElement;
            window.__writes.push(`${r.type} ${td.closest('tr')?.dataset.price} ${td.className}`);
          }
        }).observe(document.getElementById('ladder-body'),
          {subtree: true, childList: true, characterData: true});
      });
      // One size changes.
      await view.emit('depth-update', book(bids, [level(100.01, 450), ...asks.slice(1)]));
      assert.deepEqual(await view.page.evaluate(() => window.__writes),
        ['characterData 100.01 lad-ask']);
      // The inside moves a tick up: marks move, the prices stay where they were.
      await view.emit('depth-update', book([level(100.01, 100), ...bids],
        [level(100.02, 100), level(100.04, 900)]));
      const moved = await ladderView(view);
      assert.deepEqual(moved.rows.map((r) => r.price), first.rows.map((r) => r.price));
      assert.equal(moved.rows.find((r) => r.price === '100.01').cls, 'lad-best-bid');
      assert.equal(moved.rows.find((r) => r.price === '100.02').cls, 'lad-best-ask');
      // Far up: the axis centres on the new inside.
      const far = [level(105, 100)];
      await view.emit('depth-update', book(far, [level(105.01, 100)]));
      const jumped = await ladderView(view);
      const at = jumped.rows.findIndex((r) => r.price === '105.00');
      assert.ok(Math.abs(at - (jumped.rows.length - 1) / 2) <= 1, `${at}`);
      // C centres at once; a click on the inside does too.
      await view.emit('depth-update', book([level(105.04, 100)], [level(105.05, 100)]));
      const before = (await ladderView(view)).rows[0].price;
      await view.page.keyboard.press('c');
      const centred = (await ladderView(view)).rows;
      assert.notEqual(centred[0].price, before);
      const mid = centred.findIndex((r) => r.price === '105.04');
      assert.ok(Math.abs(mid - (centred.length - 1) / 2) <= 1, `${mid}`);
      await view.emit('depth-update', book([level(105.08, 100)], [level(105.09, 100)]));
      const unmoved = (await ladderView(view)).rows[0].price;
      await view.page.click('#ladder-body tr.lad-best-ask td.lad-price');
      assert.notEqual((await ladderView(view)).rows[0].price, unmoved);
    });
  });

  test('prices past the deepest level are unknown, not empty', async () => {
    await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL'}}, async (view) => {
      await view.page.keyboard.press('l');
      await view.emit('depth-update', book([level(50, 100), level(49.98, 100)],
        [level(50.01, 100), level(50.02, 300)]));
      const {rows} = await ladderView(view);
      for (const r of rows) {
        const p = Number(r.price);
        const unknown = p < 49.98 - 1e-9 || p > 50.02 + 1e-9;
        assert.equal(r.cls.includes('lad-unknown'), unknown, r.price);
      }
      // 49.99 lies inside the book: an empty price, known.
      assert.deepEqual(rows.find((r) => r.price === '49.99'), {
        price: '49.99', bid: '', ask: '', vol: '', buy: null, sell: null, cls: '',
      });
      // The unknown prices look unlike the empty ones.
      const look = await view.page.evaluate(() => ['49.97', '49.99'].map((p) =>
        getComputedStyle(document.querySelector(`#ladder-body tr[data-price="${p}"] .lad-bid`))
          .backgroundImage.startsWith('repeating')));
      assert.deepEqual(look, [true, false]);
    });
  });

  test('volume per price from the prints, bought and sold apart; the tick from the contract',
    async () => {
      await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL'}}, async (view) => {
        await view.emit('company-info',
          {long_name: 'X', industry: '', category: '', min_tick: 0.005});
        await view.page.keyboard.press('l');
        await view.emit('depth-update', book([level(20, 100)], [level(20.01, 200)]));
        const print = (price, size, side) =>
          view.emit('trade-update', {time: '14:30:00', price, size, exchange: 'NSDQ', side});
        await print(20.005, 300, 'mid');
        await print(20.01, 100, 'buy');
        await print(20.01, 40, 'buy');
        await print(20, 70, 'sell');
        const {rows} = await ladderView(view);
        // Half cents, three decimals.
        assert.ok(rows.some((r) => r.price === '20.005'));
        const seen = rows.filter((r) => r.vol !== '').map((r) => [r.price, r.vol, r.buy, r.sell]);
        assert.deepEqual(seen, [['20.010', '140', '140', '0'], ['20.005', '300', '0', '0'],
          ['20.000', '70', '0', '70']]);
        // A new connect of the page's starts the volume over, and the tick with it.
        await view.page.fill('#symbol-input', 'IBM');
        await view.page.press('#symbol-input', 'Enter');
        const after = await ladderView(view);
        assert.deepEqual(after.rows.filter((r) => r.vol !== ''), []);
        assert.ok(after.rows.every((r) => /^\d+\.\d\d$/.test(r.price)), after.rows[0].price);
        assert.deepEqual(await view.problems(), []);
      });
    });

  test('fills the book area at the narrowest window without scrolling', async () => {
    await withPage({viewport: {width: 700, height: 400}, state: {connected: true, state: 'connected', symbol: 'A'}},
      async (view) => {
        await view.page.keyboard.press('l');
        await view.emit('depth-update', fullBookPayload({depth: 50}));
        const small = await ladderView(view);
        assert.ok(small.fits && small.rows.length >= 8, `${small.rows.length} rows`);
        await view.page.setViewportSize({width: 700, height: 700});
        await view.page.waitForFunction((n) =>
          document.querySelectorAll('#ladder-body tr').length > n, small.rows.length);
        const tall = await ladderView(view);
        assert.ok(tall.fits && tall.rows.length === tall.all, `${tall.all} rows`);
        // The new rows asked for more levels.
        const asked = await depthsAsked(view);
        assert.equal(asked.at(-1), Math.ceil((tall.rows.length * 3) / 4));
      });
  });
});
