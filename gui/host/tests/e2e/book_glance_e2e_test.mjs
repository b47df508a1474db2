// The book at a glance in the real window against the simulated gateway: the level bars, the
// sizes at the inside, the pulled and stacked marks, the print side marks and the volume delta
// are on screen and agree with the events the host sent.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { sleep, waitFor } from './harness.mjs';
import { live } from './page_view.mjs';
import { withViewer } from './setup.mjs';

// Listens beside the page and checks each event against the document once the page has drawn
// it (each region in a frame of its own: all within a frame per region), unless a later event
// came meanwhile; keeps the first faults and what it saw.
const WATCH = `
  const seen = window.__glance = {
    books: 0, prints: 0, faults: [], bars: 0, marks: 0, sides: {}, volDelta: null,
  };
  const fault = (text) => { if (seen.faults.length < 20) seen.faults.push(text); };
  const num = (v) => (typeof v === 'number' ? v : null);
  const drawn = (check) => {
    let frames = 0;
    const step = () => (++frames > 4 ? check() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  };
  let lastBook = null;
  window.ostrel.listen('depth-update', (e) => {
    lastBook = e.payload;
    drawn(() => { if (lastBook === e.payload) checkBook(e.payload); });
  });
  const checkBook = (d) => {
    seen.books += 1;
    const largest = Math.max(0, ...d.bids.map((l) => l.total_size), ...d.asks.map((l) => l.total_size));
    // The rows of level i of a side, in order: a level spans the rows of one band.
    const rows = [...document.querySelectorAll('#book-body tr')];
    const levels = [];
    for (const tr of rows) {
      if (levels.length === 0 || tr.className !== levels[levels.length - 1][0].className) levels.push([]);
      levels[levels.length - 1].push(tr);
    }
    const check = (side, cell) => d[side].forEach((level, i) => {
      const want = 5 * Math.round((20 * level.total_size) / largest);
      for (const [s, tr] of (levels[i] ?? []).entries()) {
        const td = tr.cells[cell];
        const bar = Number(/^([\\d.]+)%/.exec(td.style.backgroundSize)?.[1] ?? 0);  // none written: 0 %
        if (bar !== want) fault(side + ' level ' + i + ' bar ' + bar + ' for ' + want);
        td.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
        if (td.title !== 'Total ' + level.total_size) fault(side + ' level ' + i + ' title ' + td.title);
        // Marks are redrawn once a second: each says which way it goes, on a level's first row.
        const mark = td.dataset.ps;
        if (mark !== undefined) {
          const cls = mark.startsWith('+') ? 'ps-stack' : 'ps-pull';
          if (s > 0 || !td.classList.contains(cls)) fault(side + ' level ' + i + ' row ' + s + ' mark ' + mark + ' ' + td.className);
          seen.marks += 1;
        }
      }
      if (want > 0) seen.bars += 1;
    });
    check('bids', 0);
    check('asks', 6);
    for (const [side, id] of [['bids', 'tob-bid-size'], ['asks', 'tob-ask-size']]) {
      const want = d[side].length > 0 ? String(d[side][0].total_size) : '';
      const shown = document.getElementById(id).textContent;
      if (shown !== want) fault(id + ' ' + shown + ' for ' + want);
    }
  };
  window.ostrel.listen('trade-update', (e) => {
    const t = e.payload;
    seen.prints += 1;
    seen.sides[t.side] = (seen.sides[t.side] ?? 0) + 1;
    seen.last = t;
    // Once the page has drawn it, if it is still the last print.
    drawn(() => {
      if (seen.last !== t) return;
      const delta = num(t.buy_volume) - num(t.sell_volume);
      const a = Math.abs(delta);
      const want = (delta >= 0 ? '+' : '-') + (a >= 1e6 ? (a / 1e6).toFixed(1) + 'M'
        : a >= 1e4 ? (a / 1e3).toFixed(1) + 'k' : String(a));
      const shown = document.getElementById('stat-voldelta').textContent;
      if (shown !== want) fault('VolΔ ' + shown + ' for ' + want);
      seen.volDelta = shown;
      const mark = document.querySelector('#tas-body tr').cells[0].className;
      const wantMark = {buy: 'tas-buy', sell: 'tas-sell', mid: 'tas-mid'}[t.side] ?? '';
      if (mark !== wantMark) fault('print ' + t.side + ' marked ' + JSON.stringify(mark));
    });
  });`;

describe('the book at a glance in the real window', () => {
  it('shows bars, inside sizes, marks and VolΔ as the host sent them', async () => {
    await withViewer('book-glance', {
      gatewayArgs: ['--rate', '300', '--trade-rate', '30', '--seed', '7'],
      args: ['AAPL', '--depth', '10'],
    }, async (viewer) => {
      await waitFor('the AAPL book', async () => live('AAPL')(await viewer.page()), 20000, 200);
      await viewer.session.run(WATCH);
      await waitFor('books and prints checked', async () => {
        const seen = await viewer.session.run(
          'const {books, prints} = window.__glance; return {books, prints};');
        return seen.books >= 40 && seen.prints >= 60 && seen;
      }, 30000, 250);
      await sleep(200);
      const seen = await viewer.session.run('delete window.__glance.last; return window.__glance;');
      assert.deepEqual(seen.faults, []);
      assert.ok(seen.bars > 0, JSON.stringify(seen));
      // The simulated market trades at both sides.
      assert.ok((seen.sides.buy ?? 0) > 0 && (seen.sides.sell ?? 0) > 0, JSON.stringify(seen.sides));
      assert.match(seen.volDelta ?? '', /^[+-]\d+(\.\d)?[kM]?$/);
      // Drawn, not only written: the bar shows in the bid colour behind the best bid's size.
      const bar = await viewer.session.run(`
        const td = document.querySelector('#book-body tr td.bid-size');
        const style = getComputedStyle(td);
        return [style.backgroundImage, style.backgroundSize];`);
      assert.match(bar[0], /linear-gradient\(rgba\(0, 200, 80, 0\.16\)/);
      assert.match(bar[1], /^\d+% 100%$/);
      assert.deepEqual(viewer.pageFaults(), []);
    });
  });
});
