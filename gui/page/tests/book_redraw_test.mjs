// The book keeps its rows between updates and rewrites only what differs. Random sequences of
// updates must leave exactly the DOM a book built afresh from the last update would have.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageSuite} from './harness.mjs';

const {open} = pageSuite();

function prng(seed) {
  let x = seed >>> 0;
  return () => {
    x = (x + 0x6d2b79f5) >>> 0;
    let t = Math.imul(x ^ (x >>> 15), 1 | x);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

// Values that are not numbers, as a faulty host might send them.
const BAD = [null, NaN, 'abc', '1.5', {}, [], true, Infinity, undefined];
const VENUES = ['NSDQ', 'ARCA', 'EDGX', 'DRCTEDGE', 'IEX', '', null, 7, 'A&B<i>'];

function generator(seed) {
  const rnd = prng(seed);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const chance = (p) => rnd() < p;
  const value = (good) => (chance(0.05) ? pick(BAD) : good());
  const size = () => value(() => 100 * Math.floor(rnd() * 50));
  const entry = () =>
    chance(0.04) ? pick([null, 'junk', [], ['B']]) : [pick(VENUES), size()];
  const level = (price, venues) => {
    if (chance(0.03)) return pick([null, 'junk', 5]);
    const exchanges = chance(0.03)
      ? pick(BAD)
      : Array.from({length: Math.floor(rnd() * (venues + 1))}, entry);
    return {price: value(() => price), exchanges};
  };
  const side = (sign, levels, venues) => {
    if (chance(0.04)) return pick([undefined, 'abc', {length: 3}, null]);
    return Array.from({length: levels}, (_, i) =>
      level(Math.round((100 + sign * (0.01 + i * rnd() * 0.05)) * 1e6) / 1e6, venues),
    );
  };
  const fresh = () => {
    const venues = pick([0, 1, 2, 5, 8]);
    const levels = () => pick([0, 0, 1, 2, 5, 10, 15]);
    return {bids: side(-1, levels(), venues), asks: side(1, levels(), venues)};
  };
  // Mostly small changes to the last book, as a live feed sends them; now and then a new one.
  const change = (book) => {
    const next = structuredClone(book);
    const sides = [next.bids, next.asks].filter(Array.isArray);
    for (let k = Math.floor(rnd() * 4); k > 0 && sides.length > 0; k--) {
      const levels = pick(sides);
      const i = Math.floor(rnd() * (levels.length + 1));
      const at = levels[i];
      if (chance(0.2) || at == null || !Array.isArray(at.exchanges)) {
        if (chance(0.5)) levels.splice(i, 0, level(100 + rnd(), Math.floor(rnd() * 4)));
        else levels.splice(i, 1);
      } else if (at.exchanges.length > 0 && chance(0.7)) {
        const e = at.exchanges[Math.floor(rnd() * at.exchanges.length)];
        if (Array.isArray(e)) e[1] = size();
      } else if (chance(0.5)) {
        at.exchanges.push(entry());
      } else {
        at.exchanges.pop();
      }
    }
    return next;
  };
  let book = fresh();
  return () => (book = chance(0.15) ? fresh() : change(book));
}

// What a book built afresh holds: one band of rows per level, as many as its longer venue
// list, [class, text] for each cell.
function expectedBook({bids, asks}) {
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const listOf = (v) => (Array.isArray(v) ? v : []);
  const entries = (level) => (level == null ? [] : listOf(level.exchanges));
  const name = (e) => {
    const v = Array.isArray(e) ? e[0] : undefined;
    const s = typeof v === 'string' ? v : isNum(v) ? String(v) : '';
    return s === '' ? 'L1' : s;
  };
  const size = (e) => {
    const v = Array.isArray(e) ? e[1] : undefined;
    return isNum(v) ? String(v) : '--';
  };
  const price = (level) => (isNum(level.price) ? level.price.toFixed(4) : '--');
  bids = listOf(bids);
  asks = listOf(asks);
  const rows = [];
  for (let i = 0; i < Math.max(bids.length, asks.length); i++) {
    const bid = bids[i];
    const ask = asks[i];
    const b = entries(bid);
    const a = entries(ask);
    for (let s = 0; s < Math.max(b.length, a.length, 1); s++) {
      const first = s === 0;
      rows.push([
        i % 2 === 0 ? 'level-even' : 'level-odd',
        ['bid-size', b[s] != null ? size(b[s]) : ''],
        [null, b[s] != null ? name(b[s]) : ''],
        ['bid-price', first && bid != null ? price(bid) : ''],
        [null, '\u2502'],
        ['ask-price', first && ask != null ? price(ask) : ''],
        [null, a[s] != null ? name(a[s]) : ''],
        ['ask-size', a[s] != null ? size(a[s]) : ''],
      ]);
    }
  }
  return rows;
}

const feedStatus = (feed) => ({connected: true, symbol: 'ABAT', state: 'connected', feed});

test('random update sequences leave the DOM a fresh build of the last update gives', async () => {
  const view = await open({state: {symbol: 'ABAT', connected: true, state: 'connected'}});
  try {
    await view.emit('connection-status', feedStatus(1));
    for (const seed of [1, 2, 3, 4, 5, 6, 7, 8]) {
      const next = generator(seed);
      const rnd = prng(seed * 7919);
      // Now and then a new feed empties the book between updates.
      const steps = Array.from({length: 60}, (_, i) =>
        rnd() < 0.05 ? {status: feedStatus(seed * 100 + i)} : {payload: next()},
      );
      const seen = await view.page.evaluate((steps) => {
        // The book in the shape expectedBook gives, checking on the way that it holds nothing
        // else: only rows of seven cells, and a cell holds one text node or, when empty, none.
        const body = document.getElementById('book-body');
        const snapshot = () =>
          [...body.childNodes].map((tr) => {
            if (tr.nodeName !== 'TR' || tr.childNodes.length !== 7) return `stray ${tr.nodeName}`;
            const cells = [...tr.childNodes].map((td) => {
              const text = td.textContent;
              const nodes = [...td.childNodes].map((n) => n.nodeType);
              const shape =
                text === '' ? nodes.length === 0 : nodes.length === 1 && nodes[0] === 3;
              const ok = shape && td.nodeName === 'TD';
              return ok ? [td.getAttribute('class'), text] : `bad ${text}`;
            });
            return [tr.getAttribute('class'), ...cells];
          });
        return steps.map((step) => {
          if (step.status) window.__stub.emit('connection-status', step.status);
          else window.__stub.emit('depth-update', step.payload);
          return snapshot();
        });
      }, steps);
      steps.forEach((step, i) => {
        const expected = step.status ? [] : expectedBook(step.payload);
        assert.deepEqual(seen[i], expected, `seed ${seed}, step ${i}`);
      });
    }
    assert.deepEqual(await view.problems(), []);
  } finally {
    await view.close();
  }
});
