// The page's layout where it rests on the engine, in the real window's WebKitGTK: text selection,
// sticky header cells, the fonts that resolve here, and the columns at the default and the
// smallest window size. The page gets its events the way the host hands them over.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Session, startGateway, waitFor } from './harness.mjs';
import { fullBookPayload } from '../../../page/tests/harness.mjs';
import { DEFAULT, LAYOUT_CASES } from '../../../page/tests/layout_cases.mjs';

const OSTREL = process.env.OSTREL_BIN;
const SIMGW = process.env.OSTREL_SIMGW;
assert.ok(OSTREL && SIMGW, 'OSTREL_BIN and OSTREL_SIMGW name the two programs');
assert.ok(process.env.DISPLAY, 'runs under an X server (xvfb-run)');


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

describe('the page laid out by WebKitGTK in the real window', () => {
  let gateway;
  let session;

  const run = (script, ...args) => session.run(script, ...args);
  const rect = (selector) => run(RECT, selector);
  // Events in order, each handed over as the host does: name and JSON text.
  // Then waits until the page has drawn them: each region in a frame of its own.
  const deliver = (...events) => session.runAsync(`
    const done = arguments[arguments.length - 1];
    for (const [event, text] of arguments[0]) window.__ostrelDeliver(event, text);
    let frames = 0;
    const step = () => (++frames > 4 ? done() : requestAnimationFrame(step));
    requestAnimationFrame(step);`,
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

  // The cases whose layout rests on the engine, also run in Chromium with the page's tests.
  for (const c of LAYOUT_CASES) {
    it(c.name, async () => {
      await freshPage(c.size);
      await c.check({
        deliver,
        inPage: (fn, arg) => run(`return (${fn})(arguments[0]);`, arg),
        coloured: async (clip) =>
          session.runAsync(COLOURED_PIXELS, await session.command('GET', '/screenshot'), clip),
      });
    });
  }
});
