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
// The sizes every part must fit, from the narrowest window up.
export const FIT_SIZES = [{width: 700, height: 400}, {width: 800, height: 480}, DEFAULT];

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

// The widest values a busy feed shows: six-digit sizes and level totals, nine-character prices,
// eight-letter venues, a mark by most levels (five characters at most), wide statistics and
// footer texts.
const WIDE_VENUES = ['DRCTEDGE', 'NSDQ', 'EDGEA', 'ARCA', 'MEMX'];
function crowdedBook() {
  const side = (sign) => Array.from({length: 12}, (_, i) => {
    const exchanges = Array.from({length: 3}, (_, k) =>
      [WIDE_VENUES[(i + k) % WIDE_VENUES.length], [600000, 399987, 12][k]]);
    const total = exchanges.reduce((sum, e) => sum + e[1], 0);
    return {
      price: 1234.5678 + sign * (0.01 + i * 0.01),
      total_size: total,
      exchanges,
      // Stacked and pulled, every wide form of the mark.
      pull_stack: [999000, -999000, 1200000, -1200000, 0][i % 5],
    };
  });
  const bids = side(-1);
  const asks = side(1);
  // Crossed: the widest spread and footer texts.
  return {
    bids, asks, spread: -0.01, best_bid: asks[0].price + 0.01,
    best_ask: asks[0].price, update_count: 123456789, pressure: 12.34, pressure_z: -12.34,
    cumulative_delta: 123.4, upticks: 10, downticks: 10, resets: 1234,
  };
}

const crowdPage = (probe) => probe.deliver(
  ['connection-status', {connected: true, symbol: 'GOOGL', ibkr_rows: 50, feed: 1,
    state: 'connected', reason: null, retry_in: null, attempt: null}],
  ['company-info', {long_name: 'ALPHABET INC-CL A', industry: 'Communications',
    category: 'Internet'}],
  ['venue-coverage', {depth: ['NSDQ', 'ARCA', 'DRCTEDGE'], top: ['IEX'], missing: []}],
  ['depth-update', crowdedBook()],
  ...Array.from({length: 30}, (_, i) => ['trade-update', {
    time: '09:30:05', price: 1234.5678, size: 123456, exchange: i % 2 ? 'DRCTEDGE' : 'NASDAQ',
    side: 'buy', buy_volume: 1000000 + i, sell_volume: 2200000, mid_volume: 0,
  }]));

// Every text that may not be cut or overlap, where it lies; runs in the page (stands alone).
export function layoutFaults() {
  const faults = [];
  const EPS = 0.5;
  const shown = (el) => el.getClientRects().length > 0;
  const textRect = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return range.getBoundingClientRect();
  };
  const contentOf = (el) => {
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    return {
      left: r.left + parseFloat(st.borderLeftWidth) + parseFloat(st.paddingLeft),
      right: r.right - parseFloat(st.borderRightWidth) - parseFloat(st.paddingRight),
    };
  };
  const name = (el) => `${el.id ? `#${el.id}` : el.className || el.tagName} "${el.textContent}"`;
  const inside = (what, inner, outer) => {
    if (inner.left < outer.left - EPS || inner.right > outer.right + EPS) {
      faults.push(`${what}: ${Math.round(inner.left)}..${Math.round(inner.right)} outside ` +
        `${Math.round(outer.left)}..${Math.round(outer.right)}`);
    }
  };
  // Side by side with at least `gap` pixels between them.
  const apart = (what, a, b, gap = 0) => {
    if (a.right + gap > b.left + EPS && b.right + gap > a.left + EPS && a.bottom > b.top + EPS &&
        b.bottom > a.top + EPS) {
      faults.push(`${what} closer than ${gap} px`);
    }
  };
  // A mark is drawn before the size at the level's outer end, in its own smaller font.
  const markWidth = (td) => {
    const before = getComputedStyle(td, '::before');
    if (before.content === 'none' || before.display === 'none') return 0;
    const probe = document.createElement('span');
    probe.style.cssText = `position:absolute;white-space:pre;font:${before.font}`;
    probe.textContent = td.dataset.ps;
    document.body.appendChild(probe);
    const width = probe.getBoundingClientRect().width;
    probe.remove();
    return width;
  };

  // Numbers whole in their cells, the mark beside the size, never on it.
  for (const td of document.querySelectorAll('#book-body td, #tas-body tr:nth-child(-n+5) td')) {
    if (!shown(td) || td.textContent === '') continue;
    const venue = td.cellIndex === 1 || td.cellIndex === 5 || td.closest('#tas-body') &&
      td.cellIndex === 3;
    if (venue && td.closest('#book-body')) {
      const st = getComputedStyle(td);
      if (td.scrollWidth > td.clientWidth && st.textOverflow !== 'ellipsis') {
        faults.push(`${name(td)} is cut without an ellipsis`);
      }
      continue;
    }
    const text = textRect(td);
    const box = contentOf(td);
    const mark = td.dataset.ps ? markWidth(td) : 0;
    if (mark > 0 && td.classList.contains('bid-size')) box.left += mark;
    if (mark > 0 && td.classList.contains('ask-size')) box.right -= mark;
    inside(`${name(td)}${mark > 0 ? ` beside its mark ${td.dataset.ps}` : ''}`, text, box);
  }

  // The top of book: five texts in a row, none on another, all in the book's column.
  const book = document.getElementById('book-container').getBoundingClientRect();
  const tob = ['tob-bid-size', 'tob-bid', 'tob-spread', 'tob-ask', 'tob-ask-size']
    .map((id) => document.getElementById(id)).filter((el) => el.textContent !== '');
  for (let i = 0; i < tob.length; i++) {
    const r = textRect(tob[i]);
    inside(name(tob[i]), r, book);
    const st = getComputedStyle(tob[i]);
    if (st.overflowX !== 'visible') {
      inside(`${name(tob[i])} in its cell`, r, tob[i].getBoundingClientRect());
    }
    if (i > 0) apart(`${name(tob[i - 1])} and ${name(tob[i])}`, textRect(tob[i - 1]), r, 3);
  }

  // The bars: every text in its own box, and the box in the bar.
  for (const [bar, selector] of [['stats-bar', '.stat-label, .stat-value'],
    ['footer', '#spread-display, #feed-health > span, #update-count'],
    ['toolbar', '#symbol-input, #connect-btn, #status-dot, #status-text, #retry-btn, ' +
      '#rec-mark, #ladder-btn, .depth-label, .aot-label'],
    ['book-table', 'th'], ['tas-table', 'th']]) {
    const outer = contentOf(document.getElementById(bar));
    let last = null;
    for (const el of document.getElementById(bar).querySelectorAll(selector)) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      inside(`${name(el)} in #${bar}`, r, outer);
      // A text drawn at no size (a long label giving way to its short form) is not there.
      const text = textRect(el);
      if (text.width > 0 && el.tagName !== 'INPUT' && el.id !== 'status-text' &&
          !el.querySelector('input')) {
        inside(`${name(el)} in its box`, text, contentOf(el));
      }
      if (last !== null) apart(`${name(last)} and ${name(el)}`, last.getBoundingClientRect(), r);
      last = el;
    }
  }
  return faults;
}

export const LAYOUT_CASES = [
  ...FIT_SIZES.map((size) => ({
    name: `at ${size.width}x${size.height} nothing overlaps and no number is cut`,
    size,
    async check(probe) {
      await crowdPage(probe);
      assert.deepEqual(await probe.inPage(layoutFaults), []);
      // The venue column gives way last: at the default size every venue shows whole.
      if (size === DEFAULT) {
        assert.equal(await probe.inPage(() => [...document.querySelectorAll('#book-body td')]
          .filter((td) => td.scrollWidth > td.clientWidth).length), 0);
      }
    },
  })),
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
    name: 'at 700 px a long reason takes two lines and the company line one; nothing moves, ' +
      'and a click on the reason shows it whole',
    size: SMALL,
    async check(probe) {
      const measure = () => probe.inPage(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const status = document.getElementById('status-text');
        const company = document.getElementById('company-info');
        const style = getComputedStyle(company);
        return {
          status: {lines: Math.round(box('status-text').height / 13),
            cut: status.scrollHeight > status.clientHeight},
          company: {height: box('company-info').height,
            cut: company.scrollWidth > company.clientWidth,
            ellipsis: style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap'},
          footer: box('footer').height,
          toolbar: box('toolbar').height,
          book: box('book-container').top,
        };
      });
      await probe.deliver(['company-info', {long_name: 'Short', industry: '', category: ''}]);
      const short = await measure();
      assert.equal(short.status.lines, 1);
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
      const long = await measure();
      assert.deepEqual(long, {...short, status: {lines: 2, cut: true},
        company: {...short.company, cut: true, ellipsis: true}});
      // A click opens the whole reason over the page; the book stays where it was.
      const opened = await probe.inPage(() => {
        document.getElementById('status-text').click();
        const detail = document.getElementById('status-detail');
        const r = detail.getBoundingClientRect();
        return {text: detail.textContent, shown: r.height > 0, fits: r.right <= innerWidth,
          book: document.getElementById('book-container').getBoundingClientRect().top};
      });
      assert.deepEqual(opened, {text: LONG, shown: true, fits: true, book: short.book});
      await probe.inPage(() => document.body.click());
      assert.equal(await probe.inPage(() => document.getElementById('status-detail').hidden), true);
      // The toolbar's controls keep their place.
      assert.equal((await rect(probe, '#tas-panel')).width, 320);
      const aot = await rect(probe, '.aot-label');
      const toolbar = await rect(probe, '#toolbar');
      assert.ok(aot.width > 0 && aot.right <= SMALL.width && aot.bottom <= toolbar.bottom,
        JSON.stringify(aot));
    },
  },
];
