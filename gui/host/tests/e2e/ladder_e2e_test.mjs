// The price ladder in the real window against the simulated gateway: the L key shows it, a row
// per tick through the book with the levels' own totals and the volume traded at each price, the
// inside following the best ask level when the gateway takes it out, and L again the levels.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { findWindow, pressKeys, waitFor } from './harness.mjs';
import { live } from './page_view.mjs';
import { withViewer } from './setup.mjs';

// The ladder, the last book the page was sent, the tape and the footer's count, in one round
// trip, so they agree with each other.
const LADDER = `
  const cell = (tr, cls) => tr.querySelector(cls);
  const rows = [...document.querySelectorAll('#ladder-body tr[data-price]')].map((tr) => ({
    price: tr.dataset.price,
    bid: cell(tr, '.lad-bid').textContent,
    ask: cell(tr, '.lad-ask').textContent,
    vol: cell(tr, '.lad-vol').textContent,
    buy: cell(tr, '.lad-vol').dataset.buy ?? null,
    sell: cell(tr, '.lad-vol').dataset.sell ?? null,
    cls: tr.className,
  }));
  const tape = [...document.querySelectorAll('#tas-body tr')].map((tr) => tr.cells.length === 4
    ? { side: tr.cells[0].className, price: tr.cells[1].textContent, size: tr.cells[2].textContent }
    : { gap: true });
  return {
    bookHidden: document.getElementById('book-table').hidden,
    ladderHidden: document.getElementById('ladder-table').hidden,
    rows,
    book: window.__book ?? null,
    updates: Number(/Updates: (\\d+)/.exec(document.getElementById('update-count').textContent)?.[1]),
    tape,
  };`;

// A price's cent, from its key as the host makes it (a half cent goes up, as the ladder has it).
const cents = (price) => Math.round(Math.round(Number(price) * 10000) / 100);
// The depth requests the gateway has had.
const depthRequests = (gateway) => (gateway.output.match(/reqMktDepth /g) ?? []).length;

describe('the price ladder in the real window', () => {
  it('shows the book a tick a row with its volumes, follows a taken best ask, and gives way',
    async () => {
      // A still book whose best ask level the gateway takes out every 8 s, and a few prints a
      // second near the inside: the tape keeps every one of them for the test's length.
      await withViewer('ladder', {
        gatewayArgs: ['--rate', '0', '--trade-rate', '4', '--seed', '31', '--take-best-ask', '8',
          '-v'],
        args: ['AAPL', '--depth', '10'],
      }, async (viewer) => {
        const run = (script) => viewer.session.run(script);
        await waitFor('the AAPL book', async () => live('AAPL')(await viewer.page(1)), 20000, 200);
        // Every book the page is sent from now on, as sent.
        await run(`window.ostrel.listen('depth-update', (e) => { window.__book = e.payload; });`);
        await run('document.activeElement.blur();');
        const window = await findWindow('AAPL Varnet');
        await pressKeys(window, 'l');

        // The ladder asks for the levels its rows need, which may make the viewer ask the gateway
        // for more rows (a new book): read it once the book has stood still for a moment.
        let still = null;
        const first = await waitFor('the ladder on a settled book', async () => {
          const v = await run(LADDER);
          if (v.ladderHidden || v.book === null || v.book.update_count !== v.updates ||
              !v.rows.some((r) => r.cls.includes('lad-best-ask'))) {
            still = null;
            return false;
          }
          if (still === null || still.updates !== v.updates) still = { updates: v.updates, at: Date.now() };
          return Date.now() - still.at >= 1500 && v;
        }, 30000, 200);
        assert.equal(first.bookHidden, true);

        // A row per cent, highest first, through the book: from below the deepest bid shown to
        // above the deepest ask shown, every price there.
        const ticks = first.rows.map((r) => cents(r.price));
        assert.ok(ticks.length >= 15, `${ticks.length} rows`);
        assert.deepEqual(ticks, ticks.map((_, i) => ticks[0] - i));
        assert.ok(first.rows.every((r) => /^\d+\.\d\d$/.test(r.price)), first.rows[0].price);

        // Sizes per price: each level's total from the book as sent, at its price; no size at a
        // price without a level, and the prices past the deepest level unknown.
        const sizeAt = (levels) => new Map(levels.map((l) => [cents(l.price), String(l.total_size)]));
        const bids = sizeAt(first.book.bids);
        const asks = sizeAt(first.book.asks);
        const deepestBid = Math.min(...bids.keys());
        const deepestAsk = Math.max(...asks.keys());
        for (const r of first.rows) {
          const t = cents(r.price);
          assert.equal(r.bid, bids.get(t) ?? '', `bid at ${r.price}`);
          assert.equal(r.ask, asks.get(t) ?? '', `ask at ${r.price}`);
          assert.equal(r.cls.includes('lad-unknown'), t < deepestBid || t > deepestAsk, r.price);
        }
        const bestBid = cents(first.book.bids[0].price);
        const bestAsk = cents(first.book.asks[0].price);
        const marked = (v, cls) => v.rows.filter((r) => r.cls.includes(cls)).map((r) => cents(r.price));
        assert.deepEqual([marked(first, 'lad-best-bid'), marked(first, 'lad-best-ask')],
          [[bestBid], [bestAsk]]);
        // The spread's prices are there, empty.
        assert.deepEqual(marked(first, 'lad-spread'),
          Array.from({ length: bestAsk - bestBid - 1 }, (_, i) => bestAsk - 1 - i));

        // Volume per price: every print on the tape, at its price, bought and sold apart.
        const withPrints = await waitFor('prints at prices the ladder shows', async () => {
          const v = await run(LADDER);
          return v.rows.filter((r) => r.vol !== '').length >= 2 && v;
        }, 20000, 250);
        assert.ok(withPrints.tape.length < 200 && !withPrints.tape.some((t) => t.gap));
        const traded = new Map();
        for (const t of withPrints.tape) {
          const v = traded.get(cents(t.price)) ?? { all: 0, buy: 0, sell: 0 };
          v.all += Number(t.size);
          if (t.side === 'tas-buy') v.buy += Number(t.size);
          if (t.side === 'tas-sell') v.sell += Number(t.size);
          traded.set(cents(t.price), v);
        }
        for (const r of withPrints.rows) {
          const v = traded.get(cents(r.price));
          assert.deepEqual([r.vol, r.buy, r.sell],
            v ? [String(v.all), String(v.buy), String(v.sell)] : ['', null, null], r.price);
        }

        // The gateway takes the best ask level out: the ask's row empties, the next level is the
        // inside, and the axis stays where it was (centred first, with C).
        await pressKeys(window, 'c');
        const requests = depthRequests(viewer.gateway);
        const before = await run(LADDER);
        const takenAsk = cents(before.book.asks[0].price);
        const nextAsk = cents(before.book.asks.find((l) => cents(l.price) > takenAsk).price);
        const after = await waitFor('the best ask taken out', async () => {
          const v = await run(LADDER);
          return v.book.update_count === v.updates && v.updates > before.updates &&
            v.book.asks.length > 0 && cents(v.book.asks[0].price) !== takenAsk && v;
        }, 20000, 200);
        assert.equal(cents(after.book.asks[0].price), nextAsk);
        assert.deepEqual(marked(after, 'lad-best-ask'), [nextAsk]);
        const row = (v, t) => v.rows.find((r) => cents(r.price) === t);
        assert.equal(row(after, takenAsk).ask, '');
        assert.ok(row(after, takenAsk).cls.includes('lad-spread'), row(after, takenAsk).cls);
        assert.equal(row(after, nextAsk).ask, String(after.book.asks[0].total_size));
        assert.deepEqual(after.rows.map((r) => r.price), before.rows.map((r) => r.price));
        assert.equal(depthRequests(viewer.gateway), requests, 'the same book, not a new one');

        // L again: the levels, at the depth the trader had, with the new inside.
        await pressKeys(window, 'l');
        const levels = await waitFor('the levels view at depth 10', async () => {
          const p = await viewer.page(1);
          return p.asks.length === 10 && p.bids.length === 10 && p;
        }, 20000, 200);
        const back = await run(LADDER);
        assert.deepEqual([back.bookHidden, back.ladderHidden], [false, true]);
        assert.equal(cents(levels.asks[0].price), nextAsk);
        assert.equal(levels.depth, '10');
        assert.deepEqual(viewer.pageFaults(), []);
      });
    });
});
