import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {depthPayload, launchBrowser, openPage, startServer} from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a fresh page, runs the body, and fails on any CSP violation or script error.
async function withPage(options, body) {
  const view = await openPage(browser, server.url, options);
  try {
    await body(view);
    assert.deepEqual(await view.problems(), []);
  } finally {
    await view.close();
  }
}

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
const level = (price, exchanges) => ({
  price,
  total_size: exchanges.reduce((s, e) => s + e[1], 0),
  exchanges,
});

describe('start-up', () => {
  test('registers the four listeners, then reads the state once; idle display', async () => {
    await withPage({}, async (view) => {
      const log = await view.page.evaluate(() => window.__stub.log);
      assert.deepEqual(log, [
        'listen depth-update',
        'listen connection-status',
        'listen company-info',
        'listen trade-update',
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

  test('connected without a symbol reads "Connected"', async () => {
    await withPage({state: {connected: true, symbol: null}}, async (view) => {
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

  test('each event replaces the book in one mutation, with filled cells', async () => {
    await withPage({}, async (view) => {
      const records = await view.page.evaluate((payloads) => {
        const body = document.getElementById('book-body');
        const seen = [];
        const observer = new MutationObserver(() => {});
        observer.observe(body, {childList: true, subtree: true, characterData: true});
        for (const p of payloads) {
          window.__stub.emit('depth-update', p);
          seen.push(
            observer.takeRecords().map((r) => ({
              target: r.target.id,
              type: r.type,
              added: r.addedNodes.length,
              removed: r.removedNodes.length,
            })),
          );
        }
        observer.disconnect();
        return seen;
      }, [
        depthPayload({bids: [level(1, [['A', 1], ['B', 2]])], asks: [level(2, [['C', 3]])]}),
        depthPayload({bids: [level(1, [['A', 1]]), level(0.9, [['B', 2]])], asks: []}),
      ]);
      assert.deepEqual(records, [
        [{target: 'book-body', type: 'childList', added: 2, removed: 0}],
        [{target: 'book-body', type: 'childList', added: 2, removed: 2}],
      ]);
    });
  });

  test('top of book and footer', async () => {
    const cases = [
      {
        payload: {spread: null, best_bid: null, best_ask: null, update_count: 0},
        tob: ['--', '--', '--'],
        footer: ['Spread: --', 'Updates: 0'],
      },
      {
        payload: {spread: 0.01, best_bid: 187.5, best_ask: 187.51, update_count: 42},
        tob: ['187.5000', '0.0100', '187.5100'],
        footer: ['Spread: $0.0100', 'Updates: 42'],
      },
      {
        payload: {spread: null, best_bid: 12.34567, best_ask: null, update_count: 9007199254740991},
        tob: ['12.3457', '--', '--'],
        footer: ['Spread: --', 'Updates: 9007199254740991'],
      },
      {
        payload: {spread: -0.02, best_bid: 10.02, best_ask: 10, update_count: 3},
        tob: ['10.0200', '-0.0200', '10.0000'],
        footer: ['Spread: $-0.0200', 'Updates: 3'],
      },
    ];
    await withPage({}, async (view) => {
      for (const c of cases) {
        await view.emit('depth-update', depthPayload(c.payload));
        const shown = await view.page.evaluate(() =>
          ['tob-bid', 'tob-spread', 'tob-ask', 'spread-display', 'update-count'].map(
            (id) => document.getElementById(id).textContent,
          ),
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

      await view.emit('connection-status', {connected: true, symbol: 'BRK.B', ibkr_rows: 10});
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

      await view.emit('connection-status', {connected: false, symbol: 'BRK.B', ibkr_rows: 10});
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
      [{connected: true, symbol: 'AAPL'}, 'AAPL'],
      [{connected: true, symbol: null}, 'Connected'],
      [{connected: true, symbol: ''}, 'Connected'],
      [{connected: false, symbol: 'AAPL'}, 'Disconnected'],
      [{connected: false, symbol: null}, 'Disconnected'],
    ];
    await withPage({}, async (view) => {
      for (const [payload, text] of cases) {
        await view.emit('connection-status', {...payload, ibkr_rows: 10});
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
    await withPage({state: {connected: true, symbol: 'IBM'}, results}, async (view) => {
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
      // Book, top of book, footer and company line wait for the next events.
      assert.equal((await bookRows(view)).length, 1);
      assert.equal(await view.text('#tob-bid'), '9.0000');
      assert.equal(await view.text('#update-count'), 'Updates: 4');
      assert.equal(await view.text('#company-info'), 'Old Co');
      const stats = await view.page.evaluate(() =>
        [...document.querySelectorAll('#stats-bar .stat-value')].map((el) => [
          el.textContent,
          el.getAttribute('class'),
        ]),
      );
      assert.deepEqual(stats, Array(4).fill(['--', 'stat-value']));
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
