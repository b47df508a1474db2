// The real window against a gateway that misbehaves in its depth rows and prints, under a fast
// tape, and across a reload: what the page shows stays a true book and a true tape.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { findWindow, sleep, waitFor } from './harness.mjs';
import { bookFaults, live, priceFaults, warnings } from './page_view.mjs';
import { withViewer } from './setup.mjs';


// Where the simulated market trades them.
const AAPL = 190;
const KO = 60;

// Pressure, delta and ticks are shown (the z-score needs five books).
const figures = (p) => [p.stats[0], p.stats[2], p.stats[3]].every((s) => s !== '--');

// Reads the page every `everyMs` for `ms` and hands each view to `check`.
async function watch(viewer, ms, check, everyMs = 120) {
  for (const until = Date.now() + ms; Date.now() < until; await sleep(everyMs)) {
    check(await viewer.page());
  }
}

describe('the book and the tape in the real window', () => {
  it('keeps no more rows a side than asked for when the gateway does not trim', async () => {
    // A gateway that takes no more rows than these pins the book at them (the viewer falls back
    // from its first, larger request).
    const rows = 6;
    await withViewer('book-no-trim', {
      gatewayArgs: ['--no-trim', '--rate', '300', '--seed', '21', '--max-depth-rows', String(rows)],
      args: ['AAPL', '--ibkr-rows', String(rows), '--depth', String(rows)],
    }, async (viewer) => {
      const first = await waitFor('the AAPL book', async () => live('AAPL')(await viewer.page()),
        20000, 200);
      const faults = [];
      const most = { bid: 0, ask: 0 };
      let last = first;
      await watch(viewer, 4000, (p) => {
        faults.push(...bookFaults(p, rows).map((f) => `${f} (update ${p.updates})`));
        most.bid = Math.max(most.bid, p.bids.reduce((n, l) => n + l.venues.length, 0));
        most.ask = Math.max(most.ask, p.asks.reduce((n, l) => n + l.venues.length, 0));
        last = p;
      });
      const distinct = [...new Set(faults)];
      assert.deepEqual(distinct.slice(0, 10), [], `${distinct.length} faults`);
      // The sides were full, so the gateway's untrimmed inserts did push rows past the cut.
      assert.deepEqual(most, { bid: rows, ask: rows });
      assert.ok(last.updates > first.updates + 100, `updates ${first.updates} -> ${last.updates}`);
      assert.deepEqual(viewer.pageFaults(), []);
    });
  });

  it('keeps rows sent past the end of a side, and books rebuilt with updates only', async () => {
    const rows = 10;
    await withViewer('book-sparse', {
      gatewayArgs: ['--sparse', '--reset-every', '400', '--rate', '300', '--seed', '29',
        '--max-depth-rows', String(rows)],
      args: ['AAPL', '--ibkr-rows', String(rows), '--depth', String(rows)],
    }, async (viewer) => {
      const resets = async () => Number(/Resets: (\d+)/.exec(await viewer.session.run(
        "return document.getElementById('reset-count').textContent;"))?.[1] ?? -1);
      await waitFor('the AAPL book', async () => live('AAPL')(await viewer.page()), 20000, 200);
      const faults = [];
      let views = 0;
      let emptySide = 0;
      await watch(viewer, 4000, (p) => {
        faults.push(...bookFaults(p, rows).map((f) => `${f} (update ${p.updates})`));
        views += 1;
        if (p.bids.length === 0 || p.asks.length === 0) emptySide += 1;
      });
      const distinct = [...new Set(faults)];
      assert.deepEqual(distinct.slice(0, 10), [], `${distinct.length} faults`);
      // The books rebuilt after each reset came as updates for rows the client no longer held:
      // dropping them would leave the sides empty from the first reset on. A view may catch a
      // rebuild half read.
      assert.ok(await resets() >= 2, `resets ${await resets()}`);
      assert.ok(emptySide <= views / 10, `${emptySide} of ${views} views with an empty side`);
      assert.deepEqual(warnings(viewer.log, 'Ignored a depth row for AAPL').lines, []);
      const kept = viewer.log.split('\n').filter((l) =>
        l.includes('ostrel_gui: Kept a depth row for AAPL addressed past the end'));
      assert.equal(kept.length, 1, viewer.log);
      assert.deepEqual(viewer.pageFaults(), []);
    });
  });

  it('shows no junk row or print nor a size-0 placeholder; names ignored rows once', async () => {
    const startedAt = Date.now();
    await withViewer('book-junk', {
      gatewayArgs: ['--non-finite', '--zero-sizes', '--rate', '300', '--trade-rate', '200',
        '--seed', '23'],
      args: ['AAPL', '--depth', '10'],
    }, async (viewer) => {
      const first = await waitFor('the AAPL book and prints', async () => {
        const p = live('AAPL')(await viewer.page());
        return p && p.prints > 0 && p;
      }, 20000, 200);
      await viewer.watchConsole();
      const faults = [];
      const views = [];
      let last = first;
      await watch(viewer, 5000, (p) => {
        const junk = [p.footer, p.company, ...p.stats].filter((t) => /NaN|Infinity|e\+/.test(t));
        // Whole shares, cut toward zero: a print of a quarter share shows 0.
        const tape = p.tape.filter((t) =>
          !/^\d+$/.test(t.size) || !/^\d\d:\d\d:\d\d$/.test(t.time));
        faults.push(...priceFaults(p, AAPL),
          ...junk.map((t) => `shown: ${t}`), ...tape.map((t) => `print ${JSON.stringify(t)}`));
        views.push(p);
        last = p;
      });
      // The rows asked for only ever grow: the last count bounds every view.
      const held = (await viewer.session.invoke('get_state', {})).ok.ibkr_rows;
      for (const p of views) faults.push(...bookFaults(p, held));
      const distinct = [...new Set(faults)];
      assert.deepEqual(distinct.slice(0, 10), [], `${distinct.length} faults`);
      // Not frozen by the junk: the book and the tape went on.
      assert.ok(last.updates > first.updates + 100, `updates ${first.updates} -> ${last.updates}`);
      assert.notDeepEqual(last.tape.slice(0, 5), first.tape.slice(0, 5));
      assert.deepEqual(await viewer.consoleErrors(), []);
      assert.deepEqual(viewer.pageFaults(), []);
      // The first ignored row in full, then at most a line for each 10 s of junk (one window on
      // a quick run: that row alone and perhaps its summary).
      const windows = 1 + Math.floor((Date.now() - startedAt) / 10000);
      const ignored = warnings(viewer.log, 'Ignored a depth row for AAPL: ');
      assert.ok(ignored.full >= 1 && ignored.full <= windows, ignored.lines.join('\n'));
      assert.ok(ignored.summaries <= windows, ignored.lines.join('\n'));
    });
  });

  it('shows only the new feed after a switch under a fast tape, first print flat', async () => {
    // Fast, yet slow enough that the new feed's first batch never fills the tape: a full first
    // batch may follow prints skipped unseen, which would colour its oldest row.
    await withViewer('book-switch', {
      gatewayArgs: ['--trade-rate', '1000', '--seed', '25'],
      args: ['AAPL'],
    }, async (viewer) => {
      await waitFor('the AAPL feed with a full tape', async () => {
        const p = live('AAPL')(await viewer.page());
        return p && p.prints === 200 && p;
      }, 20000, 200);
      // Every change of the tape, the status and the book, in order, as the page makes it.
      await viewer.session.run(`
        const tape = document.getElementById('tas-body');
        const status = document.getElementById('status-text');
        const book = document.getElementById('book-body');
        const seen = window.__switch = { rowsAtSwitch: null, added: [], books: [], statuses: [] };
        let rows = tape.rows.length;
        let switched = false;
        new MutationObserver((records) => {
          for (const r of records) {
            if (r.target === tape) {
              rows += r.addedNodes.length - r.removedNodes.length;
              if (switched) {
                if (seen.firstBatch === undefined) seen.firstBatch = r.addedNodes.length;
                // Newest first in one batch: oldest first here.
                for (const tr of [...r.addedNodes].reverse()) {
                  seen.added.push({ price: tr.cells[1].textContent, cls: tr.cells[1].className });
                }
              }
            } else if (r.target === book) {
              if (switched && r.addedNodes.length > 0) {
                seen.books.push([...r.addedNodes].flatMap((tr) => [tr.cells[2], tr.cells[4]])
                  .map((td) => td.textContent).filter((t) => t !== ''));
              }
            } else if (r.target === status && r.addedNodes.length > 0) {
              // The text as set then, not as it reads by now.
              const shown = r.addedNodes[0].textContent;
              seen.statuses.push(shown);
              if (shown === 'KO' && !switched) {
                switched = true;
                seen.rowsAtSwitch = rows;
              }
            }
          }
        }).observe(document.body, { childList: true, subtree: true, characterData: true });`);

      await viewer.session.run('document.getElementById("symbol-input").value = "";');
      await viewer.session.type('#symbol-input', 'ko\uE007');
      await waitFor('the window titled "KO Varnet"', () => findWindow('KO Varnet'));
      await waitFor('the KO feed with prints', async () => {
        const p = live('KO')(await viewer.page());
        return p && p.prints > 50 && p;
      }, 20000, 200);
      await sleep(1500);
      const seen = await viewer.session.run('return window.__switch;');
      const shown = await viewer.page();

      assert.equal(seen.rowsAtSwitch, 0, 'the tape is empty when the new feed begins');
      assert.ok(seen.added.length > 50, `${seen.added.length} prints`);
      assert.ok(seen.firstBatch < 200, `a first batch of ${seen.firstBatch} prints`);
      assert.equal(seen.added[0].cls, 'tas-flat', 'the first print of the new feed is flat');
      const old = seen.added.filter((t) => !(Number(t.price) < KO * 1.5));
      assert.deepEqual(old.slice(0, 5), [], `${old.length} of ${seen.added.length} prints`);
      const oldBooks = seen.books.filter((prices) => prices.some((p) => !(Number(p) < KO * 1.5)));
      assert.deepEqual(oldBooks.slice(0, 3), [],
        `${oldBooks.length} of ${seen.books.length} books`);
      assert.equal(seen.statuses.at(-1), 'KO');
      assert.deepEqual(priceFaults(shown, KO), []);
      assert.equal((await viewer.session.invoke('get_state', {})).ok.symbol, 'KO');
    });
  });

  it('comes back whole after a reload in a quiet market, venue coverage included', async () => {
    await withViewer('book-reload', {
      args: ['AAPL'],
      gatewayArgs: ['--rate', '0', '--trade-rate', '0', '--seed', '27',
        '--coverage', 'IEX;ARCA|AMEX|NSDQ'],
    }, async (viewer) => {
      const coverage = () => viewer.session.run(
        "return document.getElementById('venue-coverage').textContent;");
      const sent = 'Depth: IEX, ARCA \u00b7 Top only: AMEX \u00b7 No permission: NSDQ';
      await waitFor('the AAPL book and company', async () => {
        const p = live('AAPL')(await viewer.page());
        return p && p.company !== '' && figures(p) && p;
      }, 20000, 200);
      // Settled: the opening book is in and nothing moves.
      await sleep(1000);
      const before = await viewer.page();
      await sleep(500);
      assert.equal((await viewer.page()).updates, before.updates, 'a quiet market');
      assert.equal(await coverage(), sent);

      await viewer.session.run('window.__before = true; location.reload();');
      const after = await waitFor('the page back with its book', async () => {
        const reloaded = await viewer.session.run('return !window.__before;').catch(() => false);
        if (!reloaded) return null;
        const view = live('AAPL')(await viewer.pageOrNothing());
        return view && view.company !== '' && figures(view) && view;
      }, 10000, 100);

      assert.deepEqual(after.bids, before.bids);
      assert.deepEqual(after.asks, before.asks);
      for (const key of ['status', 'dot', 'button', 'depth', 'bid', 'ask', 'spread', 'spreadLine',
        'updates', 'company']) {
        assert.equal(after[key], before[key], key);
      }
      // Pressure is the shown book's; the other figures run over the book's history.
      assert.equal(after.stats[0], before.stats[0]);
      assert.equal(await coverage(), sent);
      assert.deepEqual(bookFaults(after), []);
      assert.deepEqual(viewer.pageFaults(), []);
    });
  });
});
