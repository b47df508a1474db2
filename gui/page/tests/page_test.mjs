import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {
  SYMBOL_CASES, depthPayload, fewChangesPayloads, fullBookPayload, golden, pageSuite,
} from './harness.mjs';

const {withPage} = pageSuite();


const bookRows = (view) =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('#book-body tr')].map((tr) => ({
      band: tr.getAttribute('class'),
      cells: [...tr.cells].map((td) => [td.textContent, td.getAttribute('class')]),
    })),
  );

// One expected book row: bid [size, exch, price] and ask [price, exch, size].
const row = (band, [bs, bx, bp], [ap, ax, as]) => ({
  band,
  cells: [
    [bs, 'bid-size'],
    [bx, null],
    [bp, 'bid-price'],
    ['\u2502', null],
    [ap, 'ask-price'],
    [ax, null],
    [as, 'ask-size'],
  ],
});
const NONE = ['', '', ''];
// A "connection-status" payload as the host writes it.
const status = (state, more = {}) => golden('connection-status', 'connected',
  {connected: state === 'connected', symbol: 'AAPL', feed: 1, state, ...more});
const level = (price, exchanges) => ({
  price,
  total_size: exchanges.reduce((s, e) => s + e[1], 0),
  exchanges,
});

describe('start-up', () => {
  test('registers the seven listeners, then reads the state once; idle display', async () => {
    await withPage({}, async (view) => {
      const log = await view.page.evaluate(() => window.__stub.log);
      assert.deepEqual(log, [
        'listen depth-update',
        'listen connection-status',
        'listen company-info',
        'listen trade-update',
        'listen venue-coverage',
        'listen tape-ended',
        'listen recording-status',
        'invoke get_state',
      ]);
      assert.equal(await view.text('#status-text'), 'Disconnected');
      assert.equal(await view.attr('#status-dot', 'class'), 'disconnected');
      assert.equal(await view.text('#connect-btn'), 'Connect');
      assert.equal(await view.attr('#connect-btn', 'class'), null);
      assert.equal(await view.page.inputValue('#symbol-input'), '');
      assert.equal(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
    });
  });

  test('a connected state fills symbol, status, button, depth and company line', async () => {
    const state = {
      symbol: 'MSFT',
      connected: true,
      state: 'connected',
      depth: 12,
      company_info: {long_name: 'Microsoft Corp', industry: 'Technology', category: 'Software'},
    };
    await withPage({state}, async (view) => {
      assert.equal(await view.page.inputValue('#symbol-input'), 'MSFT');
      assert.equal(await view.text('#status-text'), 'MSFT');
      assert.equal(await view.attr('#status-dot', 'class'), 'connected');
      assert.equal(await view.text('#connect-btn'), 'Disconnect');
      assert.equal(await view.attr('#connect-btn', 'class'), 'connected');
      assert.equal(await view.page.inputValue('#depth-slider'), '12');
      assert.equal(await view.text('#depth-value'), '12');
      assert.equal(await view.text('#company-info'), 'Microsoft Corp | Technology / Software');
      assert.notEqual(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
    });
  });

  test('the host\'s own state and one of each of its events are drawn', async () => {
    await withPage({state: golden('get_state', 'running')}, async (view) => {
      assert.equal(await view.page.inputValue('#symbol-input'), 'ABAT');
      assert.equal(await view.text('#status-text'), 'ABAT');
      assert.equal(await view.text('#company-info'), 'American Battery');
      assert.equal(await view.text('#venue-coverage'), 'Depth: IEX, ARCA \u00b7 No permission: NSDQ');
      assert.equal(await view.text('#tas-note'),
        'stopped: Trades for ABAT refused: [10189] no "ticks"');
      assert.equal(await view.text('#rec-mark'), 'REC');
      assert.deepEqual(await tapeRows(view), [
        [['14:30:01', 'tas-sell'], ['10.4900', 'tas-down'], ['300', 'tas-down'], ['ARCA', null]],
        [['14:30:00', 'tas-buy'], ['10.5000', 'tas-flat'], ['100', 'tas-flat'],
          ['NASDAQ', 'tas-offbook']],
      ]);

      await view.emit('depth-update', golden('depth-update', 'one_level'));
      assert.equal(await view.text('#tob-bid'), '187.2500');
      assert.equal(await view.text('#tob-ask'), '187.2700');
      await view.emit('trade-update', golden('trade-update', 'buy'));
      assert.deepEqual((await tapeRows(view))[0],
        [['14:30:00', 'tas-buy'], ['10.5000', 'tas-up'], ['100', 'tas-up'],
          ['NASDAQ', 'tas-offbook']]);
      await view.emit('venue-coverage', golden('venue-coverage', 'partial'));
      assert.equal(await view.text('#venue-coverage'),
        'Depth: NSDQ, ARCA \u00b7 Top only: CHX \u00b7 No permission: IEX');
      await view.emit('company-info', golden('company-info', 'apple'));
      assert.equal(await view.text('#company-info'), 'Apple Inc | Technology / Computers');
      await view.emit('recording-status', golden('recording-status', 'frames_lost'));
      assert.equal(await view.attr('#rec-mark', 'class'), 'rec-gap');
      await view.emit('connection-status', golden('connection-status', 'offline_recording_failed'));
      assert.equal(await view.text('#rec-mark'), 'Not recording: cannot write: x');
      await view.emit('connection-status', golden('connection-status', 'reconnecting'));
      assert.equal(await view.attr('#status-dot', 'class'), 'reconnecting');
      await view.emit('tape-ended', golden('tape-ended', 'refused'));
      assert.equal(await view.text('#tas-note'), 'stopped: Trades for ABAT refused: [10092] x');
    });
  });

  test('a symbol is sent as the host normalises it', async () => {
    await withPage({}, async (view) => {
      const got = await view.page.evaluate(async (cases) => {
        const {normalizeSymbol} = await import('./symbol_box.js');
        return cases.map(([text]) => normalizeSymbol(text));
      }, SYMBOL_CASES);
      assert.deepEqual(got, SYMBOL_CASES.map(([, symbol]) => symbol));
    });
  });

  test('connected without a symbol reads "Connected"', async () => {
    await withPage({state: {connected: true, state: 'connected', symbol: null}}, async (view) => {
      assert.equal(await view.text('#status-text'), 'Connected');
      assert.equal(await view.page.inputValue('#symbol-input'), '');
    });
  });

  for (const [depth, slider] of [
    [0, '1'],
    [60, '50'],
  ]) {
    test(`a state depth of ${depth} puts the slider at ${slider} and shows ${depth}`, async () => {
      await withPage({state: {depth}}, async (view) => {
        assert.equal(await view.page.inputValue('#depth-slider'), slider);
        assert.equal(await view.text('#depth-value'), String(depth));
      });
    });
  }

  test('a failing get_state is logged with "init failed:" and the page starts idle', async () => {
    await withPage({results: {get_state: {reject: 'host not ready'}}}, async (view) => {
      assert.ok(
        view.consoleLines.some((l) => l.text === 'init failed: host not ready'),
        JSON.stringify(view.consoleLines),
      );
      assert.equal(await view.text('#status-text'), 'Disconnected');
      assert.equal(await view.text('#depth-value'), '7');
      assert.equal(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
    });
  });
});

describe('book', () => {
  const cases = [
    {
      name: 'an empty market maker shows as L1',
      bids: [level(10.5, [['', 300]])],
      asks: [level(10.51, [['ARCA', 200]])],
      rows: [row('level-even', ['300', 'L1', '10.5000'], ['10.5100', 'ARCA', '200'])],
    },
    {
      name: 'three bid entries against one ask entry make one band of three rows',
      bids: [
        level(99.99, [
          ['NSDQ', 500],
          ['ARCA', 300],
          ['EDGX', 100],
        ]),
      ],
      asks: [level(100.01, [['IEX', 400]])],
      rows: [
        row('level-even', ['500', 'NSDQ', '99.9900'], ['100.0100', 'IEX', '400']),
        row('level-even', ['300', 'ARCA', ''], NONE),
        row('level-even', ['100', 'EDGX', ''], NONE),
      ],
    },
    {
      name: 'bands follow levels, not rows',
      bids: [level(5, [['A', 2], ['B', 1]]), level(4.99, [['C', 7]])],
      asks: [level(5.01, [['D', 3]]), level(5.02, [['E', 4], ['F', 3], ['G', 1]])],
      rows: [
        row('level-even', ['2', 'A', '5.0000'], ['5.0100', 'D', '3']),
        row('level-even', ['1', 'B', ''], NONE),
        row('level-odd', ['7', 'C', '4.9900'], ['5.0200', 'E', '4']),
        row('level-odd', NONE, ['', 'F', '3']),
        row('level-odd', NONE, ['', 'G', '1']),
      ],
    },
    {
      name: 'five bid levels against three ask levels',
      bids: [1, 2, 3, 4, 5].map((i) => level(20 - i / 100, [['NSDQ', i * 100]])),
      asks: [1, 2, 3].map((i) => level(20 + i / 100, [['ARCA', i * 10]])),
      rows: [
        row('level-even', ['100', 'NSDQ', '19.9900'], ['20.0100', 'ARCA', '10']),
        row('level-odd', ['200', 'NSDQ', '19.9800'], ['20.0200', 'ARCA', '20']),
        row('level-even', ['300', 'NSDQ', '19.9700'], ['20.0300', 'ARCA', '30']),
        row('level-odd', ['400', 'NSDQ', '19.9600'], NONE),
        row('level-even', ['500', 'NSDQ', '19.9500'], NONE),
      ],
    },
    {
      name: 'a level without entries still gets a row with its price',
      bids: [],
      asks: [level(7.123456, [])],
      rows: [row('level-even', NONE, ['7.1235', '', ''])],
    },
  ];

  test('levels become rows (table of cases)', async () => {
    await withPage({}, async (view) => {
      for (const c of cases) {
        await view.emit('depth-update', depthPayload({bids: c.bids, asks: c.asks}));
        assert.deepEqual(await bookRows(view), c.rows, c.name);
      }
      await view.emit('depth-update', depthPayload());
      assert.deepEqual(await bookRows(view), [], 'an empty book clears the rows');
    });
  });

  test('rows are kept: an event changes only the cells and bands that differ', async () => {
    await withPage({}, async (view) => {
      const records = await view.page.evaluate((payloads) => {
        const body = document.getElementById('book-body');
        const rows = [...body.rows];
        // "row1.cell2" for a cell, "row1.cell2/text" for its text node.
        const where = (node) => {
          if (node === body) return 'book-body';
          if (node.nodeType === Node.TEXT_NODE) return `${where(node.parentNode)}/text`;
          if (node.nodeName === 'TR') return `row${node.sectionRowIndex}`;
          return `${where(node.parentNode)}.cell${node.cellIndex}`;
        };
        const seen = [];
        const observer = new MutationObserver(() => {});
        observer.observe(body, {
          childList: true, subtree: true, characterData: true, attributes: true,
        });
        // The levels' bars and totals have a test of their own.
        const barWrite = (r) => r.type === 'attributes' &&
          (r.attributeName === 'style' || r.attributeName === 'title');
        for (const p of payloads) {
          window.__stub.emit('depth-update', p);
          seen.push(
            observer.takeRecords().filter((r) => !barWrite(r)).map((r) => ({
              target: where(r.target),
              type: r.type,
              added: r.addedNodes.length,
              removed: r.removedNodes.length,
            })),
          );
          rows.push(body.rows[0]);
        }
        observer.disconnect();
        return {seen, sameFirstRow: rows.slice(1).every((tr) => tr === rows[1])};
      }, [
        depthPayload({bids: [level(1, [['A', 1], ['B', 2]])], asks: [level(2, [['C', 3]])]}),
        depthPayload({bids: [level(1, [['A', 1]]), level(0.9, [['B', 2]])], asks: []}),
        depthPayload({bids: [level(1, [['A', 1]]), level(0.9, [['B', 5]])], asks: []}),
        depthPayload({
          bids: [level(1, [['A', 1]]), level(0.9, [['B', 5]]), level(0.8, [['C', 1]])],
          asks: [],
        }),
        depthPayload({bids: [level(1, [['A', 1]])], asks: []}),
      ]);
      const change = (target, type, added = 0, removed = 0) => ({target, type, added, removed});
      assert.deepEqual(records, {
        seen: [
          // The first rows arrive in one insertion, already filled.
          [change('book-body', 'childList', 2)],
          [
            change('row0.cell4', 'childList', 0, 1),
            change('row0.cell5', 'childList', 0, 1),
            change('row0.cell6', 'childList', 0, 1),
            change('row1', 'attributes'),
            change('row1.cell2', 'childList', 1),
          ],
          [change('row1.cell0/text', 'characterData')],
          [change('book-body', 'childList', 1)],
          [change('book-body', 'childList', 0, 1), change('book-body', 'childList', 0, 1)],
        ],
        sameFirstRow: true,
      });
      assert.deepEqual(await bookRows(view), [row('level-even', ['1', 'A', '1.0000'], NONE)]);
    });
  });

  test('top of book and footer', async () => {
    // footer: spread, resets, crossed or locked, updates
    const cases = [
      {
        payload: {spread: null, best_bid: null, best_ask: null, update_count: 0},
        tob: ['--', '--', '--'],
        footer: ['Spread: --', 'Resets: 0', '', 'Updates: 0'],
      },
      {
        payload: {spread: 0.01, best_bid: 187.5, best_ask: 187.51, update_count: 42, resets: 317},
        tob: ['187.5000', '0.0100', '187.5100'],
        footer: ['Spread: $0.0100', 'Resets: 317', '', 'Updates: 42'],
      },
      {
        payload: {spread: null, best_bid: 12.34567, best_ask: null, update_count: 9007199254740991},
        tob: ['12.3457', '--', '--'],
        footer: ['Spread: --', 'Resets: 0', '', 'Updates: 9007199254740991'],
      },
      {
        payload: {spread: -0.02, best_bid: 10.02, best_ask: 10, update_count: 3, resets: 1},
        tob: ['10.0200', '-0.0200', '10.0000'],
        footer: ['Spread: $-0.0200', 'Resets: 1', 'CROSSED', 'Updates: 3'],
      },
      {
        payload: {spread: 0, best_bid: 10, best_ask: 10, update_count: 4, resets: 0},
        tob: ['10.0000', '0.0000', '10.0000'],
        footer: ['Spread: $0.0000', 'Resets: 0', 'LOCKED', 'Updates: 4'],
      },
    ];
    // The footer is drawn at most once a second.
    await withPage({clock: true}, async (view) => {
      for (const c of cases) {
        await view.emit('depth-update', depthPayload(c.payload));
        await view.tick(1000);
        const ids = ['tob-bid', 'tob-spread', 'tob-ask', 'spread-display', 'reset-count',
          'book-cross', 'update-count'];
        const shown = await view.page.evaluate(
          (list) => list.map((id) => document.getElementById(id).textContent),
          ids,
        );
        assert.deepEqual(shown, [...c.tob, ...c.footer], JSON.stringify(c.payload));
      }
    });
  });

  test('statistics texts and strict colour bounds', async () => {
    // Each case: payload fields, then [text, extra class or null] for pressure, z, delta, ticks.
    const UP = 'stat-bull';
    const DN = 'stat-bear';
    const fields = (pressure, pressure_z, cumulative_delta, upticks, downticks) =>
      ({pressure, pressure_z, cumulative_delta, upticks, downticks});
    const cases = [
      [fields(1.0, null, 0, 0, 0),
        [['1.00', null], ['--', null], ['+0.0', null], ['↑0 ↓0', null]]],
      [fields(1.05, 0, -0.04, 5, 3),
        [['1.05', null], ['+0.00', null], ['-0.0', null], ['↑5 ↓3', null]]],
      [fields(0.95, 1, 0.5, 3, 5),
        [['0.95', null], ['+1.00', null], ['+0.5', null], ['↑3 ↓5', null]]],
      [fields(1.0501, 1.01, 0.51, 6, 3),
        [['1.05', UP], ['+1.01', UP], ['+0.5', UP], ['↑6 ↓3', UP]]],
      [fields(0.9499, -1, -0.5, 0, 2),
        [['0.95', DN], ['-1.00', null], ['-0.5', null], ['↑0 ↓2', null]]],
      [fields(0.2, -2.345, -12.25, 1, 4),
        [['0.20', DN], ['-2.35', DN], ['-12.3', DN], ['↑1 ↓4', DN]]],
    ];
    await withPage({}, async (view) => {
      for (const [payload, expected] of cases) {
        await view.emit('depth-update', depthPayload(payload));
        const shown = await view.page.evaluate(() =>
          ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks'].map((id) => {
            const el = document.getElementById(id);
            return [el.textContent, el.getAttribute('class')];
          }),
        );
        const want = expected.map(([text, cls]) => [text, `stat-value${cls ? ` ${cls}` : ''}`]);
        assert.deepEqual(shown, want, JSON.stringify(payload));
      }
    });
  });
});

const tapeRows = (view) =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('#tas-body tr')].map((tr) =>
      [...tr.cells].map((td) => [td.textContent, td.getAttribute('class')]),
    ),
  );

describe('time and sales', () => {
  test('prints are coloured by direction, newest first, as plain text', async () => {
    await withPage({}, async (view) => {
      const prints = [
        {time: '14:30:01', price: 10, size: 100, exchange: 'ARCA'},
        {time: '14:30:02', price: 10.01, size: 5, exchange: 'NSDQ'},
        {time: '14:30:03', price: 10.005, size: 2500, exchange: ''},
        {time: '14:30:04', price: 10.005, size: 1, exchange: '<b>X</b>'},
      ];
      for (const p of prints) await view.emit('trade-update', p);
      assert.deepEqual(await tapeRows(view), [
        [['14:30:04', null], ['10.0050', 'tas-flat'], ['1', 'tas-flat'], ['<b>X</b>', null]],
        [['14:30:03', null], ['10.0050', 'tas-down'], ['2500', 'tas-down'], ['', null]],
        [['14:30:02', null], ['10.0100', 'tas-up'], ['5', 'tas-up'], ['NSDQ', null]],
        [['14:30:01', null], ['10.0000', 'tas-flat'], ['100', 'tas-flat'], ['ARCA', null]],
      ]);
      assert.equal(await view.page.locator('#tas-body b').count(), 0);
    });
  });

  test('a burst lands in one insertion, newest first, coloured in arrival order', async () => {
    const prices = Array.from({length: 350}, (_, i) => 100 + ((i * 7) % 5) / 100);
    const colours = prices.map((p, i) =>
      i === 0 || p === prices[i - 1] ? 'tas-flat' : p > prices[i - 1] ? 'tas-up' : 'tas-down');
    const expected = (count) =>
      prices.slice(0, count).map((p, i) => [`t${i}`, p.toFixed(4), colours[i]]).reverse();
    const burst = (from, to) =>
      view.page.evaluate(
        ([list, from]) => {
          const body = document.getElementById('tas-body');
          const records = [];
          const observer = new MutationObserver((list) => records.push(...list));
          observer.observe(body, {childList: true});
          // One delivery of the host: its prints come before the next frame.
          window.__stub.holdFrames(true);
          list.forEach((price, k) => {
            const i = from + k;
            window.__stub.emit('trade-update', {time: `t${i}`, price, size: i, exchange: 'X'});
          });
          const rowsDuringBurst = body.rows.length;
          window.__stub.holdFrames(false);
          window.__stub.runFrames();
          records.push(...observer.takeRecords());
          const inserted = records.filter((r) => r.addedNodes.length > 0);
          observer.disconnect();
          return {rowsDuringBurst, inserted: inserted.map((r) => r.addedNodes.length)};
        },
        [prices.slice(from, to), from],
      );
    const shown = async () =>
      (await tapeRows(view)).map(([[time], [price, cls], [, sizeCls]]) => {
        assert.equal(sizeCls, cls);
        return [time, price, cls];
      });
    let view;
    await withPage({}, async (v) => {
      view = v;
      assert.deepEqual(await burst(0, 300), {rowsDuringBurst: 0, inserted: [200]});
      assert.deepEqual(await shown(), expected(300).slice(0, 200));
      // The next burst's first print is coloured against the last one of the previous burst.
      assert.deepEqual(await burst(300, 350), {rowsDuringBurst: 200, inserted: [50]});
      assert.deepEqual(await shown(), expected(350).slice(0, 200));
    });
  });

  test('the 201st print drops the oldest', async () => {
    await withPage({}, async (view) => {
      await view.page.evaluate(() => {
        for (let i = 1; i <= 201; i++) {
          window.__stub.emit('trade-update', {time: `t${i}`, price: i, size: i, exchange: 'X'});
        }
      });
      const times = await view.page.evaluate(() =>
        [...document.querySelectorAll('#tas-body tr')].map((tr) => tr.cells[0].textContent),
      );
      assert.equal(times.length, 200);
      assert.equal(times[0], 't201');
      assert.equal(times[199], 't2');
    });
  });
});

describe('connect and disconnect', () => {
  test('connect normalises the symbol, waits, and follows connection-status', async () => {
    await withPage({results: {connect: {defer: true}, disconnect: {defer: true}}}, async (view) => {
      const {page} = view;
      await page.fill('#symbol-input', '  brk.b ');
      await page.press('#symbol-input', 'Enter');
      assert.deepEqual(await view.invokes(), [
        {command: 'get_state', args: {}},
        {command: 'connect', args: {symbol: 'BRK.B'}},
      ]);
      assert.equal(await page.inputValue('#symbol-input'), 'BRK.B');
      assert.equal(await view.text('#status-text'), 'Connecting\u2026');
      assert.equal(await page.isDisabled('#connect-btn'), true);

      await view.emit('connection-status', status('connected', {symbol: 'BRK.B'}));
      await view.settle('connect', {value: null});
      assert.equal(await view.text('#status-text'), 'BRK.B');
      assert.equal(await view.attr('#status-dot', 'class'), 'connected');
      assert.equal(await view.text('#connect-btn'), 'Disconnect');
      assert.equal(await view.attr('#connect-btn', 'class'), 'connected');
      assert.equal(await page.isDisabled('#connect-btn'), false);

      await view.emit('depth-update', depthPayload({
        bids: [level(1, [['A', 1]])], best_bid: 1, update_count: 5, pressure: 2,
      }));
      await view.emit('trade-update', {time: '10:00:00', price: 1, size: 1, exchange: 'A'});

      await view.clearInvokes();
      await page.click('#connect-btn');
      assert.deepEqual(await view.commands(), ['disconnect']);
      assert.equal(await page.isDisabled('#connect-btn'), true);
      await view.settle('disconnect', {value: null});
      assert.equal(await page.isDisabled('#connect-btn'), false);

      await view.emit('connection-status', status('disconnected', {symbol: 'BRK.B'}));
      assert.equal(await view.text('#status-text'), 'Disconnected');
      assert.equal(await view.attr('#status-dot', 'class'), 'disconnected');
      assert.equal(await view.text('#connect-btn'), 'Connect');
      assert.equal(await view.attr('#connect-btn', 'class'), null);
      // The last picture stays on screen.
      assert.equal((await bookRows(view)).length, 1);
      assert.equal(await view.text('#tob-bid'), '1.0000');
      assert.equal(await view.text('#stat-pressure'), '2.00');
      assert.equal((await tapeRows(view)).length, 1);
    });
  });

  test('status texts of connection-status', async () => {
    const cases = [
      [status('connected', {symbol: 'AAPL'}), 'AAPL'],
      [status('connected', {symbol: null}), 'Connected'],
      [status('connected', {symbol: ''}), 'Connected'],
      [status('disconnected', {symbol: 'AAPL'}), 'Disconnected'],
      [status('disconnected', {symbol: null}), 'Disconnected'],
    ];
    await withPage({}, async (view) => {
      for (const [payload, text] of cases) {
        await view.emit('connection-status', payload);
        assert.equal(await view.text('#status-text'), text, JSON.stringify(payload));
        assert.equal(await view.text('#connect-btn'), payload.connected ? 'Disconnect' : 'Connect');
      }
    });
  });

  test('an empty or blank symbol sends nothing', async () => {
    await withPage({}, async (view) => {
      for (const text of ['', '   ']) {
        await view.page.fill('#symbol-input', text);
        await view.page.press('#symbol-input', 'Enter');
        await view.page.click('#connect-btn');
      }
      assert.deepEqual(await view.commands(), ['get_state']);
      assert.equal(await view.text('#status-text'), 'Disconnected');
    });
  });

  test('a failed connect shows the error and leaves dot and label alone', async () => {
    await withPage({results: {connect: {reject: 'IBKR connect failed: refused'}}}, async (view) => {
      await view.page.fill('#symbol-input', 'ibm');
      await view.page.click('#connect-btn');
      assert.equal(await view.text('#status-text'), 'Error: IBKR connect failed: refused');
      assert.equal(await view.page.isDisabled('#connect-btn'), false);
      assert.equal(await view.text('#connect-btn'), 'Connect');
      assert.equal(await view.attr('#status-dot', 'class'), 'disconnected');
    });
  });

  test('a failed disconnect shows the error and enables the button', async () => {
    const results = {disconnect: {reject: 'busy'}};
    await withPage({state: {connected: true, state: 'connected', symbol: 'IBM'}, results}, async (view) => {
      await view.page.click('#connect-btn');
      assert.equal(await view.text('#status-text'), 'Error: busy');
      assert.equal(await view.page.isDisabled('#connect-btn'), false);
      assert.equal(await view.text('#connect-btn'), 'Disconnect');
    });
  });

  test('a connect clears the tape and statistics, so its first print is flat', async () => {
    await withPage({}, async (view) => {
      await view.emit('trade-update', {time: 'a', price: 10, size: 1, exchange: 'X'});
      await view.emit('depth-update', depthPayload({
        bids: [level(9, [['A', 1]])], best_bid: 9, update_count: 4, pressure: 3, pressure_z: 2,
      }));
      await view.emit('company-info', {long_name: 'Old Co', industry: '', category: ''});
      await view.page.fill('#symbol-input', 'AMD');
      await view.page.press('#symbol-input', 'Enter');
      assert.deepEqual(await tapeRows(view), []);
      // Book, top of book and footer wait for the next events; the company line is another
      // symbol's and goes at once.
      assert.equal((await bookRows(view)).length, 1);
      assert.equal(await view.text('#tob-bid'), '9.0000');
      assert.equal(await view.text('#update-count'), 'Updates: 4');
      assert.equal(await view.text('#company-info'), '');
      const stats = await view.page.evaluate(() =>
        [...document.querySelectorAll('#stats-bar .stat-value')].map((el) => [
          el.textContent,
          el.getAttribute('class'),
        ]),
      );
      assert.deepEqual(stats, Array(5).fill(['--', 'stat-value']));
      await view.emit('trade-update', {time: 'b', price: 11, size: 1, exchange: 'X'});
      assert.deepEqual((await tapeRows(view))[0][1], ['11.0000', 'tas-flat']);
    });
  });
});

describe('company line', () => {
  test('long name with industry and category', async () => {
    const cases = [
      [['Acme Corp', 'Tech', 'Software'], 'Acme Corp | Tech / Software'],
      [['Acme Corp', 'Tech', ''], 'Acme Corp | Tech / '],
      [['Acme Corp', '', 'Software'], 'Acme Corp |  / Software'],
      [['Acme Corp', '', ''], 'Acme Corp'],
      [['', '', ''], ''],
    ];
    await withPage({}, async (view) => {
      for (const [[long_name, industry, category], text] of cases) {
        const payload = {long_name, industry, category};
        await view.emit('company-info', payload);
        assert.equal(await view.text('#company-info'), text, JSON.stringify(payload));
      }
    });
  });
});

describe('controls', () => {
  test('keys step the depth within 1..50', async () => {
    // [starting depth, key, set_depth sent or null, depth shown after]
    const cases = [
      [7, '+', 8, '8'],
      [7, '=', 8, '8'],
      [7, '-', 6, '6'],
      [50, '+', null, '50'],
      [1, '-', null, '1'],
      [60, '+', null, '60'],
      [60, '-', 49, '49'],
      [0, '-', null, '0'],
      [0, '+', 2, '2'],
    ];
    for (const [depth, key, sent, shown] of cases) {
      await withPage({state: {depth}}, async (view) => {
        await view.page.evaluate(() => document.activeElement.blur());
        await view.page.keyboard.press(key);
        const sets = (await view.invokes()).filter((i) => i.command === 'set_depth');
        assert.deepEqual(sets, sent === null ? [] : [{command: 'set_depth', args: {depth: sent}}],
          `${depth} ${key}`);
        assert.equal(await view.text('#depth-value'), shown, `${depth} ${key}`);
      });
    }
  });

  test('Ctrl+W closes the window and suppresses the default', async () => {
    await withPage({}, async (view) => {
      await view.page.evaluate(() => document.activeElement.blur());
      await view.page.keyboard.press('Control+w');
      assert.deepEqual(await view.commands(), ['get_state', 'close_window']);
      const keys = await view.page.evaluate(() => window.__stub.keys);
      assert.deepEqual(keys.at(-1), {key: 'w', ctrl: true, prevented: true});
    });
  });

  test('shortcuts are ignored while the symbol input has focus', async () => {
    await withPage({}, async (view) => {
      await view.page.focus('#symbol-input');
      for (const key of ['+', '=', '-', 'Control+w']) await view.page.keyboard.press(key);
      assert.deepEqual(await view.commands(), ['get_state']);
      assert.equal(await view.text('#depth-value'), '7');
      assert.equal(await view.page.inputValue('#depth-slider'), '7');
      const keys = await view.page.evaluate(() => window.__stub.keys);
      assert.equal(keys.at(-1).prevented, false);
    });
  });

  test('the slider sends one set_depth per value passed', async () => {
    await withPage({}, async (view) => {
      await view.page.focus('#depth-slider');
      for (let i = 0; i < 3; i++) await view.page.keyboard.press('ArrowRight');
      const sets = (await view.invokes()).filter((i) => i.command === 'set_depth');
      assert.deepEqual(sets.map((i) => i.args), [{depth: 8}, {depth: 9}, {depth: 10}]);
      assert.equal(await view.text('#depth-value'), '10');
    });
  });

  test('AOT sends its state; failures of fire-and-forget commands stay quiet', async () => {
    const results = {
      set_always_on_top: {reject: 'refused'},
      set_depth: {reject: 'IBKR connect failed: refused'},
      close_window: {reject: 'no window'},
    };
    await withPage({results}, async (view) => {
      await view.page.click('#aot-checkbox');
      await view.page.click('#aot-checkbox');
      await view.page.evaluate(() => document.activeElement.blur());
      await view.page.keyboard.press('+');
      await view.page.keyboard.press('Control+w');
      const invokes = (await view.invokes()).slice(1);
      assert.deepEqual(invokes, [
        {command: 'set_always_on_top', args: {enabled: true}},
        {command: 'set_always_on_top', args: {enabled: false}},
        {command: 'set_depth', args: {depth: 8}},
        {command: 'close_window', args: {}},
      ]);
      assert.equal(await view.text('#status-text'), 'Disconnected');
      // withPage checks that no rejection went unhandled.
    });
  });
});


// Everything drawn from the feed is dimmed together: `stale` is 'mixed' when the parts disagree,
// or when one is marked stale but not drawn faded.
const statusView = (view) =>
  view.page.evaluate(() => {
    const text = document.getElementById('status-text');
    const button = document.getElementById('connect-btn');
    const parts = ['book-container', 'stats-bar', 'tas-scroll'].map((id) => {
      const el = document.getElementById(id);
      const faded = Number(getComputedStyle(el).opacity) < 0.6;
      return el.classList.contains('stale') === faded ? faded : 'mixed';
    });
    return {
      text: text.textContent,
      title: text.getAttribute('title'),
      dot: document.getElementById('status-dot').getAttribute('class'),
      stale: parts.every((p) => p === parts[0]) ? parts[0] : 'mixed',
      button: [button.textContent, button.getAttribute('class'), button.disabled],
    };
  });

describe('connection states', () => {
  test('each state sets text, reason, dot, staleness and button', async () => {
    const STOP = ['Disconnect', 'connected', false];
    const START = ['Connect', null, false];
    const refused = 'Connection refused by 127.0.0.1:4002';
    // [payload, text, title, dot, stale, button]
    const cases = [
      [status('connected'), 'AAPL', null, 'connected', false, STOP],
      [status('connected', {symbol: null}), 'Connected', null, 'connected', false, STOP],
      [status('disconnected'), 'Disconnected', null, 'disconnected', true, START],
      [status('disconnected', {reason: refused}), refused, refused, 'disconnected', true, START],
      [status('disconnected', {reason: ''}), 'Disconnected', null, 'disconnected', true, START],
      [status('reconnecting', {retry_in: 5, attempt: 2, reason: refused}),
        'Reconnecting in 5 s (try 2)', refused, 'reconnecting', true, STOP],
      [status('reconnecting', {retry_in: 0, attempt: 3}),
        'Reconnecting (try 3)\u2026', null, 'reconnecting', true, STOP],
      [status('reconnecting'), 'Reconnecting\u2026', null, 'reconnecting', true, STOP],
      // A connect under way, start-up included: it can be stopped.
      [status('connecting'), 'Connecting to AAPL\u2026', null, 'reconnecting', true, STOP],
      [status('connecting', {symbol: null}), 'Connecting\u2026', null, 'reconnecting', true, STOP],
      [status('offline', {reason: refused}),
        "Gateway lost the broker's servers; waiting for them\u2026", refused, 'reconnecting', true,
        STOP],
      // A state the protocol does not know is read as stopped.
      [status('bogus', {connected: true, symbol: 'MSFT'}),
        'Disconnected', null, 'disconnected', true, START],
      [null, 'Disconnected', null, 'disconnected', true, START],
    ];
    await withPage({}, async (view) => {
      assert.equal((await statusView(view)).stale, true, 'stale before any connection');
      for (const [payload, text, title, dot, stale, button] of cases) {
        await view.emit('connection-status', payload);
        assert.deepEqual(await statusView(view), {text, title, dot, stale, button},
          JSON.stringify(payload));
      }
    });
  });

  test('the button stops retries while reconnecting or offline', async () => {
    for (const state of ['reconnecting', 'offline']) {
      await withPage({}, async (view) => {
        await view.emit('connection-status', status(state, {retry_in: 30, attempt: 1}));
        await view.page.click('#connect-btn');
        assert.deepEqual(await view.commands(), ['get_state', 'disconnect'], state);
      });
    }
  });

  test('the reconnect countdown counts down once a second and stops with the state', async () => {
    await withPage({clock: true, results: {connect: {defer: true}}}, async (view) => {
      await view.emit('connection-status', status('reconnecting', {retry_in: 3, attempt: 1}));
      const seen = [await view.text('#status-text')];
      for (let i = 0; i < 4; i++) {
        await view.tick(1000);
        seen.push(await view.text('#status-text'));
      }
      assert.deepEqual(seen, [
        'Reconnecting in 3 s (try 1)',
        'Reconnecting in 2 s (try 1)',
        'Reconnecting in 1 s (try 1)',
        'Reconnecting (try 1)\u2026',
        'Reconnecting (try 1)\u2026',
      ]);

      // A newer state ends the countdown.
      await view.emit('connection-status', status('reconnecting', {retry_in: 10, attempt: 2}));
      await view.tick(1000);
      assert.equal(await view.text('#status-text'), 'Reconnecting in 9 s (try 2)');
      await view.emit('connection-status', status('connected'));
      await view.tick(3000);
      assert.equal(await view.text('#status-text'), 'AAPL');

      // So does a connect started on the page.
      await view.emit('connection-status', status('reconnecting', {retry_in: 10, attempt: 1}));
      await view.page.fill('#symbol-input', 'ibm');
      await view.page.press('#symbol-input', 'Enter');
      await view.tick(2000);
      assert.equal(await view.text('#status-text'), 'Connecting\u2026');
    });
  });

  test('a new feed clears what the old one drew; the first print is flat', async () => {
    await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1}},
      async (view) => {
      const drawn = () =>
        view.page.evaluate(() => ({
          book: document.querySelectorAll('#book-body tr').length,
          // A gap row has one cell.
          tape: [...document.querySelectorAll('#tas-body tr')].map((tr) => {
            const cell = tr.cells[Math.min(1, tr.cells.length - 1)];
            return [cell.textContent, cell.getAttribute('class') ?? tr.className];
          }),
          tob: ['tob-bid', 'tob-spread', 'tob-ask', 'book-cross'].map(
            (id) => document.getElementById(id).textContent,
          ),
          stats: [...document.querySelectorAll('#stats-bar .stat-value')].map(
            (el) => `${el.textContent} ${el.className}`,
          ),
        }));
      const fill = async () => {
        await view.emit('depth-update', depthPayload({
          bids: [level(10, [['A', 1]])], asks: [level(9.99, [['B', 1]])],
          best_bid: 10, best_ask: 9.99, spread: -0.01, update_count: 3, pressure: 2,
        }));
        await view.emit('trade-update', {time: 'a', price: 10, size: 1, exchange: 'X'});
      };
      const CLEARED = {
        book: 0,
        tape: [],
        tob: ['--', '--', '--', ''],
        stats: Array(5).fill('-- stat-value'),
      };

      // The first feed number seen is the one already on screen.
      await fill();
      const before = await drawn();
      assert.equal(before.book, 1);
      await view.emit('connection-status', status('disconnected', {feed: 1, reason: 'closed'}));
      await view.emit('connection-status', status('reconnecting', {feed: 1, retry_in: 2}));
      await view.emit('connection-status', status('connected', {feed: null}));
      // Back on the same feed: the tape says where prints may be missing.
      assert.deepEqual(await drawn(), {...before, tape: [['gap: 0 s', 'tas-gap'], ...before.tape]});

      await view.emit('connection-status', status('connected', {feed: 2}));
      assert.deepEqual(await drawn(), CLEARED);
      await view.emit('trade-update', {time: 'b', price: 11, size: 1, exchange: 'X'});
      assert.deepEqual((await drawn()).tape, [['11.0000', 'tas-flat']]);

      // Within one delivery: a print of the old feed, the switch, a print of the new feed.
      await fill();
      await view.page.evaluate((next) => {
        const emit = window.__stub.emit;
        emit('trade-update', {time: 'c', price: 12, size: 1, exchange: 'X'});
        emit('connection-status', next);
        emit('trade-update', {time: 'd', price: 13, size: 1, exchange: 'X'});
      }, status('connected', {feed: 3}));
      assert.deepEqual(await drawn(), {...CLEARED, tape: [['13.0000', 'tas-flat']]});
    });
  });
});

describe("the tape's clock", () => {
  const times = (view) =>
    view.page.evaluate(() => [document.getElementById('tas-clock').textContent,
      ...[...document.querySelectorAll('#tas-body tr')].map((tr) => tr.cells[0].textContent)]);
  const at = (iso) => Date.parse(iso) / 1000;

  test('UTC as written; New York from the Unix time, across midnight and both DST changes',
    async () => {
      // [UTC instant, New York time of day]
      const cases = [
        ['2024-01-15T14:30:01Z', '09:30:01'], // winter, UTC-5
        ['2024-07-15T13:30:00Z', '09:30:00'], // summer, UTC-4
        ['2024-01-16T00:00:00Z', '19:00:00'], // UTC midnight: still the day before in New York
        ['2024-01-16T04:59:59Z', '23:59:59'], // the last second of New York's day
        ['2024-01-16T05:00:00Z', '00:00:00'], // New York's midnight
        ['2024-03-10T06:59:59Z', '01:59:59'], // spring forward: 2:00 EST becomes 3:00 EDT
        ['2024-03-10T07:00:00Z', '03:00:00'],
        ['2024-11-03T05:59:59Z', '01:59:59'], // fall back: 2:00 EDT becomes 1:00 EST
        ['2024-11-03T06:00:00Z', '01:00:00'],
      ];
      await withPage({}, async (view) => {
        for (const [iso] of cases) {
          await view.emit('trade-update',
            {time: iso.slice(11, 19), price: 1, size: 1, exchange: 'X', unix_time: at(iso)});
        }
        // A print without its Unix time cannot be placed in another zone.
        await view.emit('trade-update', {time: '12:00:00', price: 1, size: 1, exchange: 'X'});
        const newestFirst = (list) => [...list].reverse();
        const utc = ['Time UTC', '12:00:00', ...newestFirst(cases.map(([iso]) => iso.slice(11, 19)))];
        assert.deepEqual(await times(view), utc);

        await view.page.click('#tas-clock');
        assert.deepEqual(await times(view), ['Time NY', '--', ...newestFirst(cases.map(([, ny]) => ny))]);
        // A print that comes while New York time is shown.
        await view.emit('trade-update', {time: '14:30:02', price: 1, size: 1, exchange: 'X',
          unix_time: at('2024-01-15T14:30:02Z')});
        assert.deepEqual((await times(view)).slice(0, 2), ['Time NY', '09:30:02']);

        await view.page.click('#tas-clock');
        assert.deepEqual(await times(view), ['Time UTC', '14:30:02', ...utc.slice(1)]);
        assert.deepEqual(await view.commands(), ['get_state'], 'nothing is stored');
      });
    });
});

describe('the tape across an outage', () => {
  const tape = (view) =>
    view.page.evaluate(() => [...document.querySelectorAll('#tas-body tr')].map((tr) =>
      (tr.cells.length === 1 ? `${tr.className}: ${tr.textContent}` : tr.cells[0].textContent)));
  const print = (time) => ({time, price: 1, size: 1, exchange: 'X'});

  test('a recovery keeps the tape and marks the gap once; another symbol starts afresh', async () => {
    await withPage({clock: true}, async (view) => {
      await view.emit('connection-status', status('connected', {feed: 1}));
      await view.emit('trade-update', print('a'));
      // Lost, two tries, back on a new connection to the same symbol after 7 s.
      await view.emit('connection-status',
        status('reconnecting', {feed: 1, retry_in: 1, attempt: 1, reason: 'closed'}));
      await view.tick(3000);
      await view.emit('connection-status',
        status('reconnecting', {feed: 1, retry_in: 2, attempt: 2, reason: 'refused'}));
      await view.tick(4000);
      await view.emit('connection-status', status('connected', {feed: 2}));
      await view.emit('trade-update', print('b'));
      assert.deepEqual(await tape(view), ['b', 'tas-gap: gap: 7 s', 'a']);
      // The gateway's own link down and back (1100, then 1102) on the same feed.
      await view.emit('connection-status', status('offline', {feed: 2}));
      await view.tick(2000);
      await view.emit('connection-status', status('connected', {feed: 2}));
      assert.deepEqual(await tape(view), ['tas-gap: gap: 2 s', 'b', 'tas-gap: gap: 7 s', 'a']);

      // A full tape pushes the gap rows off its end like prints.
      await view.page.evaluate(() => {
        for (let i = 0; i < 199; i++) {
          window.__stub.emit('trade-update', {time: `p${i}`, price: 1, size: 1, exchange: 'X'});
        }
      });
      const full = await tape(view);
      assert.equal(full.length, 200);
      assert.deepEqual(full.slice(-2), ['p0', 'tas-gap: gap: 2 s']);
      // The gap row at the end makes way for a print row, not reused as one.
      await view.emit('trade-update', print('c'));
      const after = await tape(view);
      assert.equal(after.length, 200);
      assert.deepEqual([after[0], after[198], after[199]], ['c', 'p1', 'p0']);

      // Lost, then a different symbol: nothing of the old tape stays.
      await view.emit('connection-status', status('reconnecting', {feed: 2, retry_in: 1}));
      await view.emit('connection-status', status('connected', {feed: 3, symbol: 'MSFT'}));
      assert.deepEqual(await tape(view), []);
    });
  });

  test('a refused tape says so in its header until the next feed', async () => {
    const reason = 'Trades for AAPL refused: [10092] Deep market data is not supported';
    await withPage({state: {...status('connected'), tape_end: reason}}, async (view) => {
      assert.equal(await view.text('#tas-note'), `stopped: ${reason}`);
      await view.emit('connection-status', status('connected', {feed: 2}));
      assert.equal(await view.text('#tas-note'), '');
      await view.emit('tape-ended', {reason});
      assert.equal(await view.text('#tas-note'), `stopped: ${reason}`);
      assert.equal(await view.attr('#tas-note', 'title'), reason);
      const colour = await view.page.evaluate(
        () => getComputedStyle(document.getElementById('tas-note')).color);
      assert.equal(colour, 'rgb(220, 50, 50)');
    });
  });
});

describe('feed health', () => {
  const health = (view) =>
    view.page.evaluate(() =>
      ['book-age', 'update-rate'].map((id) => document.getElementById(id).textContent));

  test('age and rate are drawn once a second while a feed is on screen', async () => {
    await withPage({clock: true}, async (view) => {
      assert.deepEqual(await health(view), ['--', '--']);
      await view.emit('connection-status', status('connected'));
      await view.tick(1000);
      assert.deepEqual(await health(view), ['--', '--'], 'before the first update');

      // 12 updates every 100 ms for 3 s, so 120 a second.
      for (let i = 1; i <= 30; i++) {
        await view.emit('depth-update', depthPayload({update_count: 12 * i}));
        await view.tick(100);
      }
      const [age, rate] = await health(view);
      assert.equal(age, '0.1 s');
      const perSecond = Number(rate.replace('/s', ''));
      assert.ok(perSecond >= 110 && perSecond <= 120, rate);

      // A quiet market: the rate falls to zero, the age goes on.
      const ages = [];
      const rates = [perSecond];
      for (const step of [1000, 1000, 1000, 1000, 5000, 1000, 32000]) {
        await view.tick(step);
        const [a, r] = await health(view);
        ages.push(a);
        rates.push(Number(r.replace('/s', '')));
      }
      assert.deepEqual(ages, ['1.1 s', '2.1 s', '3.1 s', '4.1 s', '9.1 s', '10 s', '42 s']);
      for (let i = 1; i < 4; i++) assert.ok(rates[i] < rates[i - 1] || rates[i] === 0, rates);
      assert.deepEqual(rates.slice(4), [0, 0, 0, 0]);

      // The tick rewrites nothing that has not changed: only the age moves now.
      const footerChanges = () =>
        view.page.evaluate(() => window.__footerChanges.splice(0).map((r) => r.target.id));
      await view.page.evaluate(() => {
        window.__footerChanges = [];
        new MutationObserver((list) => window.__footerChanges.push(...list)).observe(
          document.getElementById('footer'),
          {childList: true, subtree: true, characterData: true, attributes: true});
      });
      await view.tick(3000);
      assert.deepEqual(await footerChanges(), ['book-age', 'book-age', 'book-age']);

      // Not live: the age goes on counting from the last update, when it matters most.
      await view.emit('connection-status', status('reconnecting', {retry_in: 5, attempt: 1}));
      assert.deepEqual(await health(view), ['45 s', '0/s']);
      await view.tick(5000);
      assert.deepEqual(await health(view), ['50 s', '0/s']);
      await view.emit('connection-status', status('offline'));
      await view.tick(1000);
      assert.deepEqual(await health(view), ['51 s', '0/s']);

      // Stopped by the user: "--", and nothing is drawn any more.
      await view.emit('connection-status', status('disconnected'));
      assert.deepEqual(await health(view), ['--', '--']);
      await footerChanges();
      await view.tick(5000);
      assert.deepEqual(await footerChanges(), []);
    });
  });

  test('a book that starts over does not show a negative rate', async () => {
    await withPage({clock: true}, async (view) => {
      await view.emit('connection-status', status('connected'));
      await view.emit('depth-update', depthPayload({update_count: 5000}));
      await view.tick(500);
      await view.emit('depth-update', depthPayload({update_count: 10}));
      await view.tick(500);
      assert.deepEqual(await health(view), ['0.5 s', '0/s']);
    });
  });
});

describe('drawing only what changed', () => {
  // Every write to the document from now on, as "id:kind" of the nearest element with an id,
  // with the page's time; and every drawing call on a canvas.
  const watchWrites = (view) =>
    view.page.evaluate(() => {
      window.__writes = [];
      const owner = (node) => {
        let el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
        while (el && !el.id) el = el.parentElement;
        return el ? el.id : '?';
      };
      new MutationObserver((list) => {
        for (const r of list) window.__writes.push({at: performance.now(), what: `${owner(r.target)}:${r.type}`});
      }).observe(document.body, {childList: true, subtree: true, characterData: true, attributes: true});
      const proto = CanvasRenderingContext2D.prototype;
      for (const name of ['clearRect', 'fillRect', 'fill', 'stroke']) {
        const original = proto[name];
        proto[name] = function (...args) {
          window.__writes.push({at: performance.now(), what: `${this.canvas.id}:${name}`});
          return original.apply(this, args);
        };
      }
    });
  const writes = (view) => view.page.evaluate(() => window.__writes.splice(0));

  // Each region of the window in an animation frame of its own, the book first: WebKit lays out
  // and repaints the whole window when two of them change in one frame. A book changed all over
  // is repainted whole anyway, and the others then join its frame.
  test('one region per frame, the book first; a book changed all over takes the others along',
    async () => {
      const REGION = [
        [/^(book-body|tob-)/, 'book'], [/^tas-body$/, 'tape'],
        [/^(stat-|pressure-spark)/, 'stats'], [/^(spread-display|update-count|book-)/, 'footer'],
      ];
      const regionOf = (what) => REGION.find(([re]) => re.test(what.split(':')[0]))?.[1] ?? what;
      const [first, few] = fewChangesPayloads(2, {depth: 5});
      let n = 0;
      const print = () => ({time: `t${++n}`, price: 187.5 + n / 100, size: 100, exchange: 'X',
        buy_volume: 100 * n, sell_volume: 0, mid_volume: 0});
      await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1}},
        async (view) => {
          await view.emit('depth-update', first);
          await watchWrites(view);
          await view.holdFrames();
          const framesOf = async (book) => {
            await view.emit('trade-update', print());
            await view.emit('depth-update', book);
            assert.deepEqual(await writes(view), [], 'nothing before a frame');
            const frames = [];
            while (await view.frame() > 0) {
              frames.push([...new Set((await writes(view)).map((w) => regionOf(w.what)))].sort());
            }
            return frames;
          };
          // A few sizes changed: the tape's print came first, but the book leads.
          assert.deepEqual(await framesOf({...few, pressure: 0.5, spread: 0.02}),
            [['book'], ['tape'], ['stats'], ['footer']]);
          // Another book altogether.
          assert.deepEqual(await framesOf({...fullBookPayload({depth: 5, seed: 2}),
            update_count: 9, pressure: 2}), [['book', 'footer', 'stats', 'tape']]);

          // A new feed while a book waits: what was waiting is not drawn over it.
          await view.emit('depth-update', fullBookPayload({depth: 5, seed: 3}));
          await view.emit('connection-status', status('connected', {feed: 2}));
          while (await view.frame() > 0);
          assert.deepEqual(await bookRows(view), []);
          assert.equal(await view.text('#tob-bid'), '--');

          // A stop is drawn after what came before it, not a frame ahead of it.
          const rowsOf = async () => (await view.page.$$('#tas-body tr')).length;
          const printsBefore = await rowsOf();
          await view.emit('trade-update', print());
          await view.emit('tape-ended', {reason: 'Trades for AAPL refused: [10092] no'});
          assert.equal(await rowsOf(), printsBefore + 1, 'the last print above the tape\'s end');
          await view.emit('depth-update', fullBookPayload({depth: 5, seed: 4}));
          await view.emit('connection-status', status('reconnecting', {feed: 2, retry_in: 5}));
          assert.equal((await bookRows(view)).length > 0, true, 'the last book under the lost feed');
        });
    });

  test('a depth-update whose book, statistics and top of book show the same writes only its count',
    async () => {
      await withPage({clock: true, state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1}},
        async (view) => {
          // All within one column of the pressure history (2.5 s), whose picture moves on with
          // the clock.
          const start = await view.page.evaluate(() => performance.now());
          await view.tick(2500 - (start % 2500) + 10);
          const book = fullBookPayload({depth: 10});
          await view.emit('depth-update', book);
          await view.tick(1000);
          await watchWrites(view);
          // Each differs from the book on screen only where nothing shows it (or not yet).
          const same = [
            {...book, update_count: book.update_count + 1},
            {...book, update_count: book.update_count + 2, pressure: 1.1201, pressure_z: -1.3701,
              cumulative_delta: 2.41},
            {...book, update_count: book.update_count + 3,
              bids: book.bids.map((l) => ({...l, pull_stack: Math.floor(l.total_size / 10)}))},
          ];
          // Only the footer's count, which every update moves on, is written.
          for (const payload of same) {
            await view.emit('depth-update', payload);
            assert.deepEqual((await writes(view)).map((w) => w.what), ['update-count:childList'],
              JSON.stringify(payload).slice(0, 80));
          }
          // The rate the count makes follows within the second; nothing else.
          await view.tick(1000);
          assert.deepEqual((await writes(view)).map((w) => w.what), ['update-rate:childList']);
          // A change writes where it shows: a pressure that turns the column's mean below the
          // axis, and a new best bid.
          await view.emit('depth-update',
            {...book, update_count: book.update_count + 3, best_bid: 187.4, pressure: 0.5});
          const what = new Set((await writes(view)).map((w) => w.what));
          assert.deepEqual([...what].filter((w) => !w.startsWith('pressure-spark:')).sort(),
            ['stat-pressure:attributes', 'stat-pressure:childList', 'tob-bid:childList']);
          assert.ok(what.has('pressure-spark:stroke'), [...what].join());
        });
    });

  test('the footer\'s health is written at most once a second, and catches up within one', async () => {
    await withPage({clock: true, state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1}},
      async (view) => {
        await watchWrites(view);
        const footer = async () =>
          (await writes(view)).filter((w) => /^(spread-display|update-count|reset-count|book-cross|book-age|update-rate):/.test(w.what));
        const health = (list) =>
          list.filter((w) => !/^(spread-display|update-count):/.test(w.what));
        // A busy feed: an update every 70 ms for 5 s, each with a new count, spread and resets.
        let n = 0;
        for (let i = 0; i < 72; i++) {
          n += 1;
          await view.emit('depth-update',
            depthPayload({update_count: n, spread: n / 100, resets: n}));
          // Spread and count follow each update, like the top of book.
          assert.equal(await view.text('#update-count'), `Updates: ${n}`);
          assert.equal(await view.text('#spread-display'), `Spread: $${(n / 100).toFixed(4)}`);
          await view.tick(70);
        }
        const busy = health(await footer());
        const times = [...new Set(busy.map((w) => w.at))];
        assert.ok(times.length >= 5, JSON.stringify(times));
        for (let i = 1; i < times.length; i++) {
          assert.ok(times[i] - times[i - 1] >= 1000, JSON.stringify(times));
        }
        // Within a second of the last update, the footer shows it.
        await view.tick(1000);
        assert.equal(await view.text('#reset-count'), `Resets: ${n}`);
        // A quiet market, once the rate has fallen to nothing: the age moves once a second,
        // and nothing else.
        await view.tick(3000);
        assert.equal(await view.text('#update-rate'), '0/s');
        await footer();
        await view.tick(3000);
        assert.deepEqual((await footer()).map((w) => w.what),
          ['book-age:childList', 'book-age:childList', 'book-age:childList']);
      });
  });
});

describe('malformed values', () => {
  // Values that are not numbers, as they may come from a faulty host.
  const BAD = [null, NaN, 'abc', '1.5', {}, [], true, Infinity, undefined];

  const shownNumbers = (view) =>
    view.page.evaluate(() =>
      ['tob-bid', 'tob-spread', 'tob-ask', 'spread-display', 'update-count', 'reset-count',
        'book-cross', 'stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks'].map((id) => {
        const el = document.getElementById(id);
        const stat = el.className.includes('stat-');
        return stat ? `${el.textContent} ${el.className}` : el.textContent;
      }),
    );

  test('depth-update shows "--" wherever a number is not one; the next one draws', async () => {
    await withPage({clock: true}, async (view) => {
      for (const bad of BAD) {
        const payload = {
          bids: [{price: bad, exchanges: [['A', bad]]}, {price: 2, exchanges: bad}, null],
          asks: [{price: 3, exchanges: [[null, 5], ['B'], 'junk', null, [7, 1]]}],
          spread: bad,
          best_bid: bad,
          best_ask: bad,
          update_count: bad,
          pressure: bad,
          pressure_z: bad,
          cumulative_delta: bad,
          upticks: bad,
          downticks: bad,
          resets: bad,
        };
        const name = String(bad);
        await view.emit('depth-update', payload);
        await view.tick(1000);
        assert.deepEqual(await shownNumbers(view), [
          '--', '--', '--', 'Spread: --', 'Updates: --',
          bad === undefined ? 'Resets: 0' : 'Resets: --', '',
          '-- stat-value', '-- stat-value', '-- stat-value', '↑-- ↓-- stat-value',
        ], name);
        assert.deepEqual(await bookRows(view), [
          row('level-even', ['--', 'A', '--'], ['3.0000', 'L1', '5']),
          row('level-even', NONE, ['', 'B', '--']),
          row('level-even', NONE, ['', 'L1', '--']),
          row('level-even', NONE, NONE),
          row('level-even', NONE, ['', '7', '1']),
          row('level-odd', ['', '', '2.0000'], NONE),
          row('level-even', NONE, NONE),
        ], name);
      }
      await view.emit('depth-update', {bids: 'abc', asks: {length: 3}});
      assert.deepEqual(await bookRows(view), [], 'sides that are not lists');

      await view.emit('depth-update', depthPayload({
        bids: [level(1, [['A', 1]])], best_bid: 1, best_ask: 1.01, spread: 0.01, update_count: 5,
        pressure: 2, upticks: 4, downticks: 1,
      }));
      await view.tick(1000);
      assert.deepEqual(await shownNumbers(view), [
        '1.0000', '0.0100', '1.0100', 'Spread: $0.0100', 'Updates: 5', 'Resets: 0', '',
        '2.00 stat-value stat-bull', '-- stat-value', '+0.0 stat-value',
        '↑4 ↓1 stat-value stat-bull',
      ]);
      assert.deepEqual(await bookRows(view), [row('level-even', ['1', 'A', '1.0000'], NONE)]);
    });
  });

  test('trade-update shows "--" for a bad price or size; colours skip bad prices', async () => {
    await withPage({}, async (view) => {
      await view.emit('trade-update', {time: 'a', price: 10, size: 100, exchange: 'X'});
      for (const bad of BAD) {
        await view.emit('trade-update', {time: bad, price: bad, size: bad, exchange: bad});
      }
      await view.emit('trade-update', null);
      await view.emit('trade-update', {time: 'z', price: 11, size: 1, exchange: 'Y'});
      const asText = (v) => (typeof v === 'string' ? v : '');
      const badRow = (v) => [[asText(v), null], ['--', 'tas-flat'], ['--', 'tas-flat'],
        [asText(v), null]];
      assert.deepEqual(await tapeRows(view), [
        [['z', null], ['11.0000', 'tas-up'], ['1', 'tas-up'], ['Y', null]],
        badRow(undefined),
        ...BAD.map(badRow).reverse(),
        [['a', null], ['10.0000', 'tas-flat'], ['100', 'tas-flat'], ['X', null]],
      ]);
    });
  });

  test('a part or a handler that throws stops neither the other parts nor the next event',
    async () => {
      await withPage({clock: true}, async (view) => {
        await view.emit('depth-update', depthPayload({bids: [level(1, [['A', 1]])]}));
        // Getters that throw stand in for any fault inside a handler.
        const escaped = await view.page.evaluate(() => {
          const poison = (target, key) =>
            Object.defineProperty(target, key, {
              get() {
                throw new Error(`no ${key}`);
              },
            });
          const escaped = [];
          const call = (event, e) => {
            for (const handler of window.__stub.listeners[event]) {
              try {
                handler(e);
              } catch (err) {
                escaped.push(`${event}: ${err}`);
              }
            }
          };
          const d = {asks: [], spread: 0.5, best_bid: 2, best_ask: 2.5, update_count: 7,
            pressure: 2, pressure_z: null, cumulative_delta: 0, upticks: 0, downticks: 0};
          poison(d, 'bids');
          call('depth-update', {event: 'depth-update', payload: d});
          const t = {time: 't', size: 1, exchange: 'X'};
          poison(t, 'price');
          call('trade-update', {event: 'trade-update', payload: t});
          call('trade-update', poison({}, 'payload'));
          call('connection-status', null);
          call('company-info', undefined);
          return escaped;
        });
        assert.deepEqual(escaped, []);
        await view.tick(1000);
        // The book keeps its last picture; the other parts drew.
        assert.deepEqual(await bookRows(view), [row('level-even', ['1', 'A', '1.0000'], NONE)]);
        assert.deepEqual((await shownNumbers(view)).slice(0, 5),
          ['2.0000', '0.5000', '2.5000', 'Spread: $0.5000', 'Updates: 7']);
        assert.equal(await view.text('#stat-pressure'), '2.00');
        assert.ok(view.consoleLines.some((l) => l.type === 'error' && l.text.includes('no bids')),
          JSON.stringify(view.consoleLines));

        await view.emit('trade-update', {time: 'u', price: 5, size: 2, exchange: 'Y'});
        await view.emit('depth-update', depthPayload({bids: [level(3, [['B', 2]])]}));
        assert.deepEqual(await tapeRows(view),
          [[['u', null], ['5.0000', 'tas-flat'], ['2', 'tas-flat'], ['Y', null]]]);
        assert.deepEqual(await bookRows(view), [row('level-even', ['2', 'B', '3.0000'], NONE)]);
      });
    });
});

// Prints of the given sizes in one delivery, named p<from>, p<from + 1>, ...
const sendPrints = (view, sizes, {from = 0, exchange = 'ARCA', prices = []} = {}) =>
  view.page.evaluate(([sizes, from, exchange, prices]) => {
    sizes.forEach((size, i) => {
      const price = prices[i] ?? 10;
      window.__stub.emit('trade-update', {time: `p${from + i}`, price, size, exchange});
    });
  }, [sizes, from, exchange, prices]);

// Each tape row, oldest first: [time, row class, exchange cell class].
const tapeMarks = (view) =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('#tas-body tr')].reverse().map((tr) =>
      [tr.cells[0].textContent, tr.getAttribute('class'), tr.cells[3].getAttribute('class')]));

describe('venue coverage', () => {
  test('the line names the parts that have venues, as plain text', async () => {
    const cases = [
      [{depth: ['IEX', 'ARCA', 'BATS'], top: ['AMEX', 'CHX'], missing: ['NSDQ']},
        'Depth: IEX, ARCA, BATS \u00b7 Top only: AMEX, CHX \u00b7 No permission: NSDQ'],
      [{depth: ['IEX'], top: [], missing: ['NSDQ', 'BYX']},
        'Depth: IEX \u00b7 No permission: NSDQ, BYX'],
      [{depth: [], top: ['AMEX'], missing: []}, 'Top only: AMEX'],
      [{depth: [], top: ['<b>X</b>'], missing: ['NSDQ']},
        'Top only: <b>X</b> \u00b7 No permission: NSDQ'],
      [{depth: ['IEX', 7, null, '', ['ARCA']], top: 'AMEX', missing: [{}]}, 'Depth: IEX'],
      [{depth: [], top: [], missing: []}, ''],
      [null, ''],
    ];
    await withPage({}, async (view) => {
      assert.equal(await view.text('#venue-coverage'), '');
      for (const [payload, text] of cases) {
        await view.emit('venue-coverage', payload);
        assert.equal(await view.text('#venue-coverage'), text, JSON.stringify(payload));
        assert.equal(await view.page.locator('#venue-coverage *').count(), 0);
      }
    });
  });

  test('prints off the depth venues are marked once a notice names depth venues, per feed',
    async () => {
      const venue_coverage = {depth: ['IEX', 'ARCA'], top: ['AMEX'], missing: ['NSDQ']};
      await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1, venue_coverage}},
        async (view) => {
          // A loading page takes the notice from the state.
          assert.equal(await view.text('#venue-coverage'),
            'Depth: IEX, ARCA \u00b7 Top only: AMEX \u00b7 No permission: NSDQ');
          for (const exchange of ['ARCA', 'NSDQ', 'AMEX']) {
            await sendPrints(view, [1], {exchange});
          }
          assert.deepEqual((await tapeMarks(view)).map((m) => m[2]),
            [null, 'tas-offbook', 'tas-offbook']);
          await view.emit('connection-status', status('connected', {feed: 1}));
          assert.notEqual(await view.text('#venue-coverage'), '');
          // A new feed forgets the old feed's venues, and so does a notice without depth venues.
          await view.emit('connection-status', status('connected', {feed: 2}));
          assert.equal(await view.text('#venue-coverage'), '');
          await sendPrints(view, [1], {exchange: 'NSDQ'});
          await view.emit('venue-coverage', {depth: [], top: ['ARCA'], missing: []});
          await sendPrints(view, [1], {exchange: 'NSDQ'});
          await view.emit('venue-coverage', {depth: ['IEX'], top: [], missing: []});
          await sendPrints(view, [1], {exchange: 'IEX'});
          await sendPrints(view, [1], {exchange: 'ARCA'});
          assert.deepEqual((await tapeMarks(view)).map((m) => m[2]),
            [null, null, null, 'tas-offbook']);

          await view.page.fill('#symbol-input', 'MSFT');
          await view.page.press('#symbol-input', 'Enter');
          assert.equal(await view.text('#venue-coverage'), '');
          await sendPrints(view, [1], {exchange: 'ARCA'});
          assert.deepEqual((await tapeMarks(view)).map((m) => m[2]), [null]);
        });
    });

  // One venue, two names: the depth rows' and the notice's, and the prints'.
  test('a print is off the book only when its venue is, by any of the venue\'s names',
    async () => {
      // [depth venues of the notice, exchange of the print, off the book]
      const cases = [
        [['NSDQ', 'ARCA'], 'NASDAQ', false],
        [['NSDQ', 'ARCA'], 'ISLAND', false],
        [['NSDQ', 'ARCA'], 'NSDQ', false],
        [['ARCA'], 'NASDAQ', true],
        [['ARCA'], 'ISLAND', true],
        [['NASDAQ'], 'NSDQ', false],
        [['ISLAND'], 'NASDAQ', false],
        [['DRCTEDGE', 'IEX'], 'DRCTEDGE', false],
        [['DRCTEDGE', 'IEX'], 'EDGX', true],
        [['NSDQ'], 'nasdaq', true],
        [['NSDQ'], 'FINRA', true],
      ];
      await withPage({}, async (view) => {
        for (const [depth, exchange, offbook] of cases) {
          await view.emit('venue-coverage', {depth, top: [], missing: []});
          await sendPrints(view, [1], {exchange});
          const [, , mark] = (await tapeMarks(view)).at(-1);
          assert.equal(mark, offbook ? 'tas-offbook' : null, JSON.stringify({depth, exchange}));
        }
      });
    });

  test('within one delivery, marks follow the notice in force when each print arrives',
    async () => {
      await withPage({}, async (view) => {
        await view.page.evaluate(() => {
          const emit = window.__stub.emit;
          emit('trade-update', {time: 'a', price: 1, size: 1, exchange: 'NSDQ'});
          emit('venue-coverage', {depth: ['IEX'], top: [], missing: ['NSDQ']});
          emit('trade-update', {time: 'b', price: 1, size: 1, exchange: 'NSDQ'});
          emit('trade-update', {time: 'c', price: 1, size: 1, exchange: 'IEX'});
        });
        assert.deepEqual((await tapeMarks(view)).map((m) => m[2]), [null, 'tas-offbook', null]);
      });
    });
});

describe('large prints', () => {
  const largeOnes = async (view) =>
    (await tapeMarks(view)).filter(([, cls]) => cls !== null).map((m) => `${m[0]} ${m[1]}`);

  test('large against the 95th percentile and 5x the median, after 50 prints of the feed',
    async () => {
      // [prints of 100, index of the one of 5,000 (at a higher price), rows marked large]
      const cases = [
        [300, 150, ['p150 tas-large tas-up']],
        // Each case is a new feed: were the old one's prints kept, these would be large.
        [100, 48, []],
        [100, 49, []],
        [100, 50, ['p50 tas-large tas-up']],
      ];
      await withPage({state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1}}, async (view) => {
        let feed = 1;
        for (const [count, big, expected] of cases) {
          await view.emit('connection-status', status('connected', {feed: ++feed}));
          const sizes = Array(count).fill(100);
          sizes[big] = 5000;
          const prices = sizes.map((size) => (size === 5000 ? 10.01 : 10));
          await sendPrints(view, sizes, {prices});
          assert.deepEqual(await largeOnes(view), expected, `5,000 at ${big}`);
        }
      });
    });

  test('prints the tape never builds still count, and leave the last 500 in arrival order',
    async () => {
      await withPage({}, async (view) => {
        // One batch: 300 prints of 10, too old to be built, then 200 of 1,000, each large
        // against the 10s before it.
        await sendPrints(view, [...Array(300).fill(10), ...Array(200).fill(1000)]);
        assert.equal((await largeOnes(view)).length, 200);
        // Each further 1,000 pushes out the oldest 10; from the 52nd on, 1,000 is the median.
        await sendPrints(view, Array(60).fill(1000), {from: 500});
        const plain = (await tapeMarks(view)).filter(([, cls]) => cls === null);
        assert.deepEqual(plain.map(([time]) => time),
          Array.from({length: 9}, (_, i) => `p${551 + i}`));
      });
    });
});

describe('pressure history', () => {
  // Which colours the sparkline shows above and below its axis: G(reen) and R(ed).
  const spark = (view) =>
    view.page.evaluate(() => {
      const c = document.getElementById('pressure-spark');
      const {data} = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      const seen = {above: new Set(), below: new Set()};
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, a] = [data[i], data[i + 1], data[i + 3]];
        const half = Math.floor(i / 4 / c.width) < c.height / 2 ? seen.above : seen.below;
        if (a > 30 && g > r + 50) half.add('G');
        if (a > 30 && r > g + 50) half.add('R');
      }
      const text = (set) => [...set].sort().join('');
      return {above: text(seen.above), below: text(seen.below), picture: c.toDataURL()};
    });

  test('each depth update draws it, bid colour above the axis and ask colour below', async () => {
    await withPage({clock: true, state: {connected: true, state: 'connected', symbol: 'AAPL', feed: 1}},
      async (view) => {
        const colours = async () => {
          const {above, below} = await spark(view);
          return {above, below};
        };
        assert.deepEqual(await colours(), {above: '', below: ''});
        await view.emit('depth-update', depthPayload({pressure: 2}));
        assert.deepEqual(await colours(), {above: 'G', below: ''});
        await view.tick(3000);
        await view.emit('depth-update', depthPayload({pressure: 0.5}));
        const drawn = await spark(view);
        assert.deepEqual([drawn.above, drawn.below], ['G', 'R']);

        // A quiet market: nothing moves until the next update.
        await view.tick(20000);
        assert.equal((await spark(view)).picture, drawn.picture);
        await view.emit('depth-update', depthPayload({pressure: null}));
        assert.equal((await spark(view)).picture, drawn.picture);
        await view.emit('depth-update', depthPayload({pressure: 0.5}));
        assert.notEqual((await spark(view)).picture, drawn.picture);

        await view.emit('connection-status', status('connected', {feed: 2}));
        assert.deepEqual(await colours(), {above: '', below: ''});
      });
  });
});

describe('the recording mark', () => {
  const mark = (view) => view.page.evaluate(() => {
    const el = document.getElementById('rec-mark');
    const shown = !el.hidden && el.getBoundingClientRect().width > 0;
    return {shown, text: el.textContent, title: el.title, classes: [...el.classList].sort()};
  });

  test('follows the recording from the state, the statuses and its own event', async () => {
    const rec = (fields) => golden('recording-status', 'frames_lost', {frames_lost: 0, ...fields});
    await withPage({state: {recording: rec({})}}, async (view) => {
      assert.deepEqual(await mark(view),
        {shown: true, text: 'REC', title: 'Recording to /tmp/day.rec', classes: []});
      // The disk fell behind: frames were left out.
      await view.emit('recording-status', golden('recording-status', 'frames_lost'));
      assert.deepEqual(await mark(view), {shown: true, text: 'REC', classes: ['rec-gap'],
        title: 'Recording to /tmp/day.rec\n1234 frames left out: the disk did not keep up'});
      // The disk filled: the recording stopped, and says why.
      await view.emit('connection-status', status('connected',
        {recording: rec({active: false, frames_lost: 0, error: 'No space left on device'})}));
      assert.deepEqual(await mark(view), {shown: true,
        text: 'Not recording: No space left on device', classes: ['rec-error', 'rec-off'],
        title: 'Not recording (/tmp/day.rec)\nNo space left on device'});
      // A status without the key leaves the mark; one with null removes it.
      await view.emit('connection-status', {connected: false, symbol: 'AAPL', state: 'disconnected'});
      assert.equal((await mark(view)).shown, true);
      await view.emit('connection-status', {connected: false, symbol: 'AAPL',
        state: 'disconnected', recording: null});
      assert.equal((await mark(view)).shown, false);
    });
  });

  test('says from the first state why a recording could not start', async () => {
    const why = 'cannot record to /tmp/day.rec: the file exists (a recording is never overwritten)';
    const refused = golden('recording-status', 'frames_lost',
      {active: false, frames_lost: 0, error: why});
    await withPage({state: {recording: refused}}, async (view) => {
      assert.deepEqual(await mark(view), {shown: true, text: `Not recording: ${why}`,
        classes: ['rec-error', 'rec-off'], title: `Not recording (/tmp/day.rec)\n${why}`});
      const fits = await view.page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        return box('rec-mark').right <= box('depth-slider').left;
      });
      assert.equal(fits, true, 'the reason leaves the rest of the toolbar in place');
    });
  });

  test('is not there without a recording', async () => {
    await withPage({state: {recording: null}}, async (view) => {
      assert.equal((await mark(view)).shown, false);
    });
  });
});
