// Layout cases that rest on the engine, run in both: Chromium (layout_test.mjs) and the real
// window's WebKitGTK (gui/host/tests/e2e/layout_e2e_test.mjs). Each case names a window size and
// checks the page through a probe each runner gives it:
//   probe.deliver(...[event, payload])  hands the page events as the host does
//   probe.inPage(fn, arg)               runs fn(arg) in the page (fn must stand alone)
//   probe.coloured(clip)                pixels of a screen clip that are clearly not grey
import assert from 'node:assert/strict';

import {fullBookPayload} from './harness.mjs';

export const DEFAULT = {width: 1100, height: 600};
export const SMALL = {width: 700, height: 300};

const LONG = 'A very long text that cannot possibly fit in the space it is given '.repeat(4);

function rectOf(selector) {
  const r = document.querySelector(selector).getBoundingClientRect();
  return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
    height: r.height};
}

// Where a cell's text lies against the cell's content box, whether the cell clips, and whether
// the cell is what shows at the text's two ends.
function textPlaceOf(selector) {
  const el = document.querySelector(selector);
  const range = document.createRange();
  range.selectNodeContents(el);
  const text = range.getBoundingClientRect();
  const cell = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  const y = (text.top + text.bottom) / 2;
  return {
    text: {left: text.left, right: text.right},
    content: {
      left: cell.left + parseFloat(style.paddingLeft),
      right: cell.right - parseFloat(style.paddingRight),
    },
    clips: style.overflowX !== 'visible',
    onTop: [text.left + 1, text.right - 1].map((x) => document.elementFromPoint(x, y) === el),
  };
}

const rect = (probe, selector) => probe.inPage(rectOf, selector);
const textPlace = (probe, selector) => probe.inPage(textPlaceOf, selector);
const textOf = (probe, selector) =>
  probe.inPage((s) => document.querySelector(s).textContent, selector);

// A book 50 levels deep and a full tape of wide prints.
const fillPage = (probe) => probe.deliver(['depth-update', fullBookPayload()],
  ...Array.from({length: 200}, (_, i) => ['trade-update',
    {time: '14:30:00', price: 100000 + i / 1000, size: 1234567, exchange: 'NASDAQOMXBX'}]));

export const LAYOUT_CASES = [
  {
    name: 'the tape shows its widest usual texts whole at the default window size',
    size: DEFAULT,
    async check(probe) {
      // A full tape, so its scroll bar takes its share of the width.
      await probe.deliver(...Array.from({length: 200}, () =>
        ['trade-update', {time: '09:30:05', price: 1234.5678, size: 123456, exchange: 'DRCTEDGE'}]));
      assert.equal(await probe.inPage(() => {
        const el = document.getElementById('tas-scroll');
        return el.scrollHeight > el.clientHeight;
      }), true, 'the tape scrolls');
      for (let col = 1; col <= 4; col++) {
        const {text, content} =
          await textPlace(probe, `#tas-body tr:first-child td:nth-child(${col})`);
        const shown = `column ${col}: ${JSON.stringify({text, content})}`;
        assert.ok(text.right - text.left > 20, shown);
        assert.ok(text.left >= content.left && text.right <= content.right, shown);
      }
    },
  },
  {
    name: 'at 700x300 the header and top of book stay in view while the columns scroll',
    size: SMALL,
    async check(probe) {
      await fillPage(probe);
      const pos = await probe.inPage(() => {
        const top = (el) => el.getBoundingClientRect().top;
        const book = document.getElementById('book-container');
        const tape = document.getElementById('tas-scroll');
        book.scrollTop = book.scrollHeight;
        tape.scrollTop = tape.scrollHeight;
        window.scrollTo(0, 10000);
        // The cells are the sticky boxes; their rows scroll away.
        const header = document.querySelector('#book-table th');
        const root = document.documentElement;
        return {
          scrolled: book.scrollTop > 100 && tape.scrollTop > 100,
          page: [scrollX, scrollY, root.scrollWidth, root.scrollHeight],
          header: top(header) - top(book),
          headerHeight: header.getBoundingClientRect().height,
          tob: top(document.getElementById('tob-bid')) - top(book),
          tapeHeader: top(document.querySelector('#tas-table th')) - top(tape),
          footer: document.getElementById('footer').getBoundingClientRect().bottom,
        };
      });
      assert.deepEqual(pos, {
        scrolled: true, page: [0, 0, 700, 300], header: 0, headerHeight: 24, tob: 24,
        tapeHeader: 0, footer: 300,
      });
      // Nothing of the scrolled rows shows through the stuck band: in the first book column and
      // the tape's price column it holds only grey text, background and borders.
      const book = await rect(probe, '#book-container');
      const tob = await rect(probe, '#tob-bid');
      const tapePrice = await rect(probe, '#tas-table th:nth-child(2)');
      const bands = [
        {x: 0, y: Math.round(book.top), width: 50, height: Math.round(tob.bottom - book.top)},
        {x: Math.round(tapePrice.left), y: Math.round(tapePrice.top),
          width: Math.round(tapePrice.width), height: Math.round(tapePrice.height)},
      ];
      assert.ok(bands[0].height > 40, JSON.stringify(bands));
      const coloured = [];
      for (const band of bands) coloured.push(await probe.coloured(band));
      assert.deepEqual(coloured, [0, 0], JSON.stringify(bands));
      // The check sees the rows when they are not covered.
      await probe.inPage(() => {
        document.getElementById('book-container').scrollTop = 0;
      });
      const rows = await rect(probe, '#book-body tr:first-child');
      const unstuck = {x: 0, y: Math.round(rows.top), width: 50, height: Math.round(rows.height)};
      assert.ok(await probe.coloured(unstuck) > 0, JSON.stringify(unstuck));
    },
  },
  {
    name: 'at 700 px the top-of-book prices show whole, clear of the spread',
    size: SMALL,
    async check(probe) {
      await probe.deliver(['depth-update', {
        ...fullBookPayload({mid: 1234.5}),
        best_bid: 1234.5678, best_ask: 99999.9999, spread: 98765.4321,
      }]);
      const book = await rect(probe, '#book-container');
      const spread = await rect(probe, '#tob-spread');
      const bid = await textPlace(probe, '#tob-bid');
      const ask = await textPlace(probe, '#tob-ask');
      assert.equal(await textOf(probe, '#tob-ask'), '99999.9999');
      for (const [name, p] of [['bid', bid], ['ask', ask]]) {
        const shown = JSON.stringify({name, p, book, spread});
        // The text needs more room than its cell gives it here.
        assert.ok(p.text.right - p.text.left > p.content.right - p.content.left, shown);
        assert.equal(p.clips, false, shown);
        assert.ok(p.text.left >= 0 && p.text.right <= book.width, shown);
        assert.deepEqual(p.onTop, [true, true], shown);
      }
      // Each keeps to its own side of the spread and to its column's inner edge.
      const shown = JSON.stringify({bid, ask, spread});
      assert.ok(bid.text.right <= spread.left && ask.text.left >= spread.right, shown);
      assert.ok(Math.abs(bid.text.right - bid.content.right) < 1, shown);
      assert.ok(Math.abs(ask.text.left - ask.content.left) < 1, shown);
    },
  },
  {
    name: 'at 700 px long status and company texts stay on one line, cut with an ellipsis',
    size: SMALL,
    async check(probe) {
      const measure = () => probe.inPage(() =>
        ['status-text', 'company-info', 'footer'].map((id) => {
          const el = document.getElementById(id);
          const style = getComputedStyle(el);
          return {
            height: el.getBoundingClientRect().height,
            cut: el.scrollWidth > el.clientWidth,
            ellipsis: style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap',
          };
        }));
      await probe.deliver(['company-info', {long_name: 'Short', industry: '', category: ''}]);
      const short = await measure();
      // A long reason for a disconnect, and a footer with every health text at its widest.
      await probe.deliver(['company-info', {long_name: LONG, industry: LONG, category: LONG}],
        ['connection-status', {
          connected: false, symbol: 'X', ibkr_rows: 10, feed: 1, state: 'disconnected',
          reason: LONG, retry_in: null, attempt: null,
        }],
        ['depth-update', {
          bids: [], asks: [], spread: -123.4567, best_bid: 99999.99, best_ask: 99876.5432,
          update_count: 9007199254740991, pressure: 1, pressure_z: null, cumulative_delta: 0,
          upticks: 0, downticks: 0, resets: 4294967295,
        }]);
      assert.deepEqual([await textOf(probe, '#status-text'), await textOf(probe, '#book-cross')],
        [LONG, 'CROSSED']);
      const cut = await measure();
      assert.deepEqual(cut.map((m) => m.height), short.map((m) => m.height));
      assert.deepEqual(cut.slice(0, 2).map((m) => [m.cut, m.ellipsis]), [[true, true], [true, true]]);
      // The toolbar's controls keep their place.
      assert.equal((await rect(probe, '#tas-panel')).width, 320);
      const aot = await rect(probe, '.aot-label');
      const toolbar = await rect(probe, '#toolbar');
      assert.ok(aot.width > 0 && aot.right <= SMALL.width && aot.bottom <= toolbar.bottom,
        JSON.stringify(aot));
    },
  },
];
