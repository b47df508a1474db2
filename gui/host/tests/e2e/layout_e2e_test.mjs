// The page's layout where it rests on the engine, in the real window's WebKitGTK: text selection,
// sticky header cells, the fonts that resolve here, and the columns at the default and the
// smallest window size. The page gets its events the way the host hands them over.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Session, startGateway, waitFor } from './harness.mjs';
import { fullBookPayload } from '../../../page/tests/harness.mjs';

const OSTREL = process.env.OSTREL_BIN;
const SIMGW = process.env.OSTREL_SIMGW;
assert.ok(OSTREL && SIMGW, 'OSTREL_BIN and OSTREL_SIMGW name the two programs');
assert.ok(process.env.DISPLAY, 'runs under an X server (xvfb-run)');

const DEFAULT = { width: 1100, height: 600 };
const SMALL = { width: 700, height: 300 };

// Where a cell's text lies against the cell's content box, whether the cell clips, and whether
// the cell is what shows at the text's two ends.
const TEXT_PLACE = `
  const el = document.querySelector(arguments[0]);
  const range = document.createRange();
  range.selectNodeContents(el);
  const text = range.getBoundingClientRect();
  const cell = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  const y = (text.top + text.bottom) / 2;
  return {
    text: { left: text.left, right: text.right },
    content: {
      left: cell.left + parseFloat(style.paddingLeft),
      right: cell.right - parseFloat(style.paddingRight),
    },
    clips: style.overflowX !== 'visible',
    onTop: [text.left + 1, text.right - 1].map((x) => document.elementFromPoint(x, y) === el),
  };`;

const RECT = `
  const r = document.querySelector(arguments[0]).getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };`;

// Pixels of a screenshot region that are clearly not grey (green or red text, for example),
// decoded by the page's engine.
const COLOURED_PIXELS = `
  const [png, clip, done] = arguments;
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  createImageBitmap(new Blob([bytes], { type: 'image/png' })).then((bitmap) => {
    const canvas = document.createElement('canvas');
    canvas.width = clip.width;
    canvas.height = clip.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, -clip.x, -clip.y);
    const px = ctx.getImageData(0, 0, clip.width, clip.height).data;
    let count = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 40) count++;
    }
    done(count);
  }, (e) => done('decode failed: ' + e));`;

// Widths and heights of probe texts set inside each element, in its own font and in others.
// Probes are removed again; `family` is the font the page's stack should resolve to.
const FONT_PROBES = `
  const [selectors, family] = arguments;
  const measure = (el, text, fontFamily) => {
    const span = document.createElement('span');
    span.style.whiteSpace = 'pre';
    if (fontFamily) span.style.fontFamily = fontFamily;
    span.textContent = text;
    el.appendChild(span);
    const r = span.getBoundingClientRect();
    span.remove();
    return { width: r.width, height: r.height };
  };
  const MIXED = '0123456789.:+-iWm';
  return selectors.map((selector) => {
    const el = document.querySelector(selector);
    const digits = [...'0123456789'].map((d) => measure(el, d.repeat(10)).width);
    return {
      selector,
      font: getComputedStyle(el).font,
      own: measure(el, MIXED),
      named: measure(el, MIXED, '"' + family + '"'),
      sans: measure(el, MIXED, 'sans-serif'),
      narrow: measure(el, 'i'.repeat(10)).width,
      wide: measure(el, 'W'.repeat(10)).width,
      digits: [Math.min(...digits), Math.max(...digits)],
    };
  });`;

const long = 'A very long text that cannot possibly fit in the space it is given '.repeat(4);

describe('the page laid out by WebKitGTK in the real window', () => {
  let gateway;
  let session;

  const run = (script, ...args) => session.run(script, ...args);
  const rect = (selector) => run(RECT, selector);
  const textPlace = (selector) => run(TEXT_PLACE, selector);
  // Events in order, each handed over as the host does: name and JSON text.
  const deliver = (...events) => run(`
    for (const [event, text] of arguments[0]) window.__ostrelDeliver(event, text);`,
  events.map(([event, payload]) => [event, JSON.stringify(payload)]));

  // A freshly loaded page in a window of this inner size, done with its start-up (it then
  // focuses the symbol box, having no feed).
  async function freshPage(size) {
    await session.command('POST', '/window/rect', size);
    await run('window.__before = true;');
    await session.command('POST', '/refresh', {});
    const inner = await waitFor('the reloaded page', () => run(`
      return window.__before === undefined && typeof window.__ostrelDeliver === 'function' &&
        document.readyState === 'complete' && document.activeElement?.id === 'symbol-input' &&
        { width: innerWidth, height: innerHeight };`), 15000, 50);
    assert.deepEqual(inner, size);
  }

  // A book 50 levels deep and a full tape of wide prints.
  const fillPage = () => deliver(['depth-update', fullBookPayload()], ...Array.from({ length: 200 },
    (_, i) => ['trade-update', { time: '14:30:00', price: 100000 + i / 1000, size: 1234567, exchange: 'NASDAQOMXBX' }]));

  const pointer = (...actions) => session.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
  });
  const drag = (from, to) => pointer(
    { type: 'pointerMove', origin: 'viewport', x: from.x, y: from.y, duration: 0 },
    { type: 'pointerDown', button: 0 },
    { type: 'pointerMove', origin: 'viewport', x: Math.round((from.x + to.x) / 2), y: Math.round((from.y + to.y) / 2), duration: 50 },
    { type: 'pointerMove', origin: 'viewport', x: to.x, y: to.y, duration: 50 },
    { type: 'pointerUp', button: 0 });
  const doubleClick = (at) => pointer(
    { type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y, duration: 0 },
    { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
    { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 });
  const selectAll = () => session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [
      { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'a' },
      { type: 'keyUp', value: 'a' }, { type: 'keyUp', value: '\uE009' }] }],
  });
  const selection = () => run(`
    const input = document.getElementById('symbol-input');
    return { text: getSelection().toString(), input: input.value.slice(input.selectionStart, input.selectionEnd) };`);

  before(async () => {
    // No symbol: nothing is dialled, and only the events handed over here reach the page. The
    // gateway keeps the port a local one of ours.
    gateway = await startGateway(SIMGW, ['--rate', '0', '--trade-rate', '0']);
    session = await Session.start(OSTREL, ['--depth', '50', '--host', '127.0.0.1', '--port', String(gateway.port)]);
  });

  after(async () => {
    await session?.end();
    await gateway?.stop();
  });

  it('selects no text by mouse or keyboard, except in the symbol input', async () => {
    await freshPage(DEFAULT);
    await deliver(['company-info', { long_name: 'Apple Inc', industry: 'Technology', category: 'Computers' }],
      ...Array.from({ length: 30 }, (_, i) => ['trade-update', { time: '09:30:05', price: 123.45 + i, size: 100, exchange: 'NSDQ' }]));
    const across = [{ x: 10, y: 40 }, { x: 1000, y: 500 }];
    const tapePrice = await rect('#tas-body tr:nth-child(3) td:nth-child(2)');

    await drag(...across);
    assert.deepEqual(await selection(), { text: '', input: '' }, 'dragged across the page');
    await doubleClick({ x: Math.round(tapePrice.left + tapePrice.width / 2), y: Math.round(tapePrice.top + tapePrice.height / 2) });
    assert.deepEqual(await selection(), { text: '', input: '' }, 'double-clicked a price');
    await selectAll();
    assert.deepEqual(await selection(), { text: '', input: '' }, 'Ctrl+A outside the input');

    // The same drag selects once the page allows it: the style is what stops it.
    await run("document.body.style.webkitUserSelect = 'text';");
    await drag(...across);
    assert.match((await selection()).text, /Apple Inc[^]*Time & Sales[^]*152\.4500/);
    await run("document.body.style.webkitUserSelect = ''; getSelection().removeAllRanges();");

    const input = await rect('#symbol-input');
    await run("document.getElementById('symbol-input').value = 'ABCD';");
    const y = Math.round(input.top + input.height / 2);
    await drag({ x: Math.round(input.right - 5), y }, { x: Math.round(input.left + 3), y });
    assert.deepEqual(await selection(), { text: 'ABCD', input: 'ABCD' }, 'dragged over the input');
    assert.deepEqual(await run(`
      return [document.body, document.getElementById('symbol-input')]
        .map((el) => getComputedStyle(el).webkitUserSelect);`), ['none', 'text']);
  });

  it('draws numbers in a monospace font that exists here, with digits of one width', async () => {
    await freshPage(DEFAULT);
    const { stdout } = await promisify(execFile)('fc-match', ['--format=%{family[0]}', 'monospace']);
    const family = stdout.trim();
    assert.match(family, /\S/);
    await deliver(['venue-coverage', { depth: ['IEX'], top: [], missing: [] }],
      ['depth-update', fullBookPayload({ depth: 10 })],
      ...Array.from({ length: 60 }, () => ['trade-update', { time: '09:30:05', price: 187.5, size: 100, exchange: 'IEX' }]),
      ['trade-update', { time: '09:30:06', price: 187.51, size: 90000, exchange: 'NSDQ' }]);
    const probes = await run(FONT_PROBES, [
      '#tob-bid', '#tob-spread', '#book-body td.bid-size', '#book-body td.bid-price',
      '#tas-body tr:not(.tas-large) td:nth-child(1)', '#tas-body tr:not(.tas-large) td:nth-child(2)',
      '#tas-body tr.tas-large td:nth-child(3)', '#tas-body td.tas-offbook', '#stat-pressure',
      '#update-count', '#depth-value',
    ], family);
    for (const p of probes) {
      const shown = JSON.stringify(p);
      // The page's stack lands on the font this machine gives for monospace...
      assert.deepEqual(p.own, p.named, shown);
      // ...which the probe tells apart from a proportional one, and which is monospaced.
      assert.ok(Math.abs(p.own.width - p.sans.width) > 1, shown);
      assert.ok(p.narrow > 0 && Math.abs(p.narrow - p.wide) < 0.01, shown);
      assert.ok(p.digits[0] > 0 && p.digits[1] - p.digits[0] < 0.01, shown);
    }
  });

  it('shows the tape\'s widest usual texts whole at the default window size', async () => {
    await freshPage(DEFAULT);
    // A full tape, so its scroll bar takes its share of the width.
    await deliver(...Array.from({ length: 200 }, () =>
      ['trade-update', { time: '09:30:05', price: 1234.5678, size: 123456, exchange: 'DRCTEDGE' }]));
    const tape = await run(`
      const el = document.getElementById('tas-scroll');
      return el.scrollHeight > el.clientHeight;`);
    assert.equal(tape, true, 'the tape scrolls');
    for (let col = 1; col <= 4; col++) {
      const { text, content } = await textPlace(`#tas-body tr:first-child td:nth-child(${col})`);
      const shown = `column ${col}: ${JSON.stringify({ text, content })}`;
      assert.ok(text.right - text.left > 20, shown);
      assert.ok(text.left >= content.left && text.right <= content.right, shown);
    }
  });

  it('at 700x300 keeps the header and top of book in view while the columns scroll', async () => {
    await freshPage(SMALL);
    await fillPage();
    const pos = await run(`
      const top = (el) => el.getBoundingClientRect().top;
      const book = document.getElementById('book-container');
      const tape = document.getElementById('tas-scroll');
      book.scrollTop = book.scrollHeight;
      tape.scrollTop = tape.scrollHeight;
      window.scrollTo(0, 10000);
      const header = document.querySelector('#book-table th');
      return {
        scrolled: book.scrollTop > 100 && tape.scrollTop > 100,
        page: [scrollX, scrollY, document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        header: top(header) - top(book),
        headerHeight: header.getBoundingClientRect().height,
        tob: top(document.getElementById('tob-bid')) - top(book),
        tapeHeader: top(document.querySelector('#tas-table th')) - top(tape),
        footer: document.getElementById('footer').getBoundingClientRect().bottom,
      };`);
    assert.deepEqual(pos, {
      scrolled: true, page: [0, 0, 700, 300], header: 0, headerHeight: 24, tob: 24, tapeHeader: 0, footer: 300,
    });

    // Nothing of the scrolled rows shows through the stuck band: in the first book column and
    // the tape's price column it holds only grey text, background and borders.
    const book = await rect('#book-container');
    // The cells stick, not their rows.
    const tob = await rect('#tob-bid');
    const tapePrice = await rect('#tas-table th:nth-child(2)');
    const png = await session.command('GET', '/screenshot');
    const bands = [
      { x: 0, y: Math.round(book.top), width: 50, height: Math.round(tob.bottom - book.top) },
      { x: Math.round(tapePrice.left), y: Math.round(tapePrice.top), width: Math.round(tapePrice.width), height: Math.round(tapePrice.height) },
    ];
    assert.ok(bands[0].height > 40, JSON.stringify(bands));
    const coloured = [];
    for (const band of bands) coloured.push(await session.runAsync(COLOURED_PIXELS, png, band));
    assert.deepEqual(coloured, [0, 0], JSON.stringify(bands));
    // The check sees the rows when they are not covered.
    await run("document.getElementById('book-container').scrollTop = 0;");
    const rows = await rect('#book-body tr:first-child');
    const unstuck = { x: 0, y: Math.round(rows.top), width: 50, height: Math.round(rows.height) };
    const again = await session.command('GET', '/screenshot');
    assert.ok(await session.runAsync(COLOURED_PIXELS, again, unstuck) > 0, JSON.stringify(unstuck));
  });

  it('at 700 px shows the top-of-book prices whole, clear of the spread', async () => {
    await freshPage(SMALL);
    await deliver(['depth-update', {
      ...fullBookPayload({ mid: 1234.5 }), best_bid: 1234.5678, best_ask: 99999.9999, spread: 98765.4321,
    }]);
    const book = await rect('#book-container');
    const spread = await rect('#tob-spread');
    const bid = await textPlace('#tob-bid');
    const ask = await textPlace('#tob-ask');
    assert.equal(await run("return document.getElementById('tob-ask').textContent;"), '99999.9999');
    for (const [name, p] of [['bid', bid], ['ask', ask]]) {
      const shown = JSON.stringify({ name, p, book, spread });
      // The text needs more room than its cell gives it here.
      assert.ok(p.text.right - p.text.left > p.content.right - p.content.left, shown);
      assert.equal(p.clips, false, shown);
      assert.ok(p.text.left >= 0 && p.text.right <= book.width, shown);
      assert.deepEqual(p.onTop, [true, true], shown);
    }
    // Each keeps to its own side of the spread and to its column's inner edge.
    const shown = JSON.stringify({ bid, ask, spread });
    assert.ok(bid.text.right <= spread.left && ask.text.left >= spread.right, shown);
    assert.ok(Math.abs(bid.text.right - bid.content.right) < 1, shown);
    assert.ok(Math.abs(ask.text.left - ask.content.left) < 1, shown);
  });

  it('at 700 px keeps long status and company texts on one line, cut with an ellipsis', async () => {
    await freshPage(SMALL);
    const measure = () => run(`
      return ['status-text', 'company-info', 'footer'].map((id) => {
        const el = document.getElementById(id);
        const style = getComputedStyle(el);
        return {
          height: el.getBoundingClientRect().height,
          cut: el.scrollWidth > el.clientWidth,
          ellipsis: style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap',
        };
      });`);
    await deliver(['company-info', { long_name: 'Short', industry: '', category: '' }]);
    const short = await measure();
    // A long reason for a disconnect, and a footer with every health text at its widest.
    await deliver(['company-info', { long_name: long, industry: long, category: long }],
      ['connection-status', {
        connected: false, symbol: 'X', ibkr_rows: 10, feed: 1, state: 'disconnected',
        reason: long, retry_in: null, attempt: null,
      }],
      ['depth-update', {
        bids: [], asks: [], spread: -123.4567, best_bid: 99999.99, best_ask: 99876.5432,
        update_count: 9007199254740991, pressure: 1, pressure_z: null, cumulative_delta: 0,
        upticks: 0, downticks: 0, resets: 4294967295,
      }]);
    assert.deepEqual(await run(`
      return ['status-text', 'book-cross'].map((id) => document.getElementById(id).textContent);`),
    [long, 'CROSSED']);
    const cut = await measure();
    assert.deepEqual(cut.map((m) => m.height), short.map((m) => m.height));
    assert.deepEqual(cut.slice(0, 2).map((m) => [m.cut, m.ellipsis]), [[true, true], [true, true]]);
    // The toolbar's controls keep their place.
    assert.equal((await rect('#tas-panel')).width, 320);
    const aot = await rect('.aot-label');
    assert.ok(aot.width > 0 && aot.right <= SMALL.width && aot.bottom <= (await rect('#toolbar')).bottom,
      JSON.stringify(aot));
  });
});
