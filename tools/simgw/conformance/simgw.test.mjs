// Drives ostrel-simgw with a third-party TWS API client library, so the simulator is checked
// against a decoder we did not write. Run with `node --test`; OSTREL_SIMGW names the executable.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { IBApi, EventName } = require('@stoqey/ib');

const SIMGW = process.env.OSTREL_SIMGW;
const VENUES = new Set(['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'NYSE', 'DRCTEDGE', 'BYX',
  'EDGEA', 'PEARL', 'AMEX', 'LTSE', 'CHX']);
const stock = (symbol) => ({ symbol, secType: 'STK', exchange: 'SMART', currency: 'USD' });

// Starts the simulator on a free loopback port and reads the port from its first line.
async function startSimulator(args) {
  assert.ok(SIMGW, 'OSTREL_SIMGW must name the ostrel-simgw executable');
  const proc = spawn(SIMGW, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`ostrel-simgw exited with ${code}`)));
  });
  const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(first);
  assert.ok(match, `unexpected first line: ${first}`);
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  return {
    port: Number(match[1]),
    async stop() {
      proc.kill('SIGTERM');
      assert.equal(await exited, 0, 'ostrel-simgw exits cleanly on SIGTERM');
    },
  };
}

// Waits for the first event for which `pick` returns something other than undefined.
function waitFor(ib, event, pick = () => true, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ib.off(event, listener);
      reject(new Error(`no ${event} within ${ms} ms`));
    }, ms);
    function listener(...args) {
      const value = pick(...args);
      if (value === undefined || value === false) return;
      clearTimeout(timer);
      ib.off(event, listener);
      resolve(value);
    }
    ib.on(event, listener);
  });
}

async function connect(port, clientId) {
  const ib = new IBApi({ host: '127.0.0.1', port });
  ib.on(EventName.error, () => {});
  const ready = waitFor(ib, EventName.nextValidId, () => true);
  ib.connect(clientId);
  await ready;
  return ib;
}

// The gateway's list meaning: insert shifts down, update replaces, delete shifts up.
function applyRow(book, position, marketMaker, operation, side, price, size) {
  const rows = side === 1 ? book.bids : book.asks;
  if (operation === 0) {
    assert.ok(position <= rows.length, `insert at ${position} past ${rows.length} rows`);
    rows.splice(position, 0, { marketMaker, price, size });
  } else if (operation === 1) {
    assert.ok(position < rows.length, `update at ${position} of ${rows.length} rows`);
    rows[position] = { marketMaker, price, size };
  } else {
    assert.equal(operation, 2);
    assert.ok(position < rows.length, `delete at ${position} of ${rows.length} rows`);
    rows.splice(position, 1);
  }
}

function assertBookSound(book, numRows) {
  for (const [rows, better] of [[book.bids, (a, b) => a >= b], [book.asks, (a, b) => a <= b]]) {
    assert.ok(rows.length <= numRows, `${rows.length} rows, asked for ${numRows}`);
    for (let i = 1; i < rows.length; ++i) {
      assert.ok(better(rows[i - 1].price, rows[i].price), 'side out of price order');
    }
  }
  if (book.bids.length && book.asks.length) {
    assert.ok(book.bids[0].price < book.asks[0].price, 'crossed book');
  }
}

for (const version of [193, 176, 146]) {
  describe(`ostrel-simgw at server version ${version}`, { timeout: 60000 }, () => {
    let sim;
    let ib;
    const DEPTH = 2002;
    const TRADES = 2003;

    before(async () => {
      sim = await startSimulator(['--server-version', String(version), '--rate', '300',
        '--trade-rate', '60']);
      ib = await connect(sim.port, 7);
    });

    after(async () => {
      ib?.disconnect();
      await sim?.stop();
    });

    test('announces the chosen version', async () => {
      assert.equal(ib.serverVersion, version);
    });

    test('a second client with a taken id gets 326 (as "info") and is closed', async () => {
      const second = new IBApi({ host: '127.0.0.1', port: sim.port });
      second.on(EventName.error, () => {});
      const refused = waitFor(second, EventName.info, (message, code) =>
        code === 326 ? message : undefined);
      const closed = waitFor(second, EventName.disconnected);
      second.connect(7);
      assert.match(await refused, /already in use/);
      await closed;

      // The first session is undisturbed.
      const end = waitFor(ib, EventName.contractDetailsEnd, (reqId) => reqId === 2000);
      ib.reqContractDetails(2000, stock('IBM'));
      await end;
    });

    test('contract details decode with long name, industry and category', async () => {
      const cases = [
        ['AAPL', 'APPLE INC', 'Technology', 'Computers'],
        ['GLE', 'SOCI\u00c9T\u00c9 G\u00c9N\u00c9RALE', 'Financial', 'Banks'],
      ];
      let reqId = 2010;
      for (const [symbol, longName, industry, category] of cases) {
        const id = reqId++;
        const details = [];
        const onDetails = (r, d) => { if (r === id) details.push(d); };
        ib.on(EventName.contractDetails, onDetails);
        const end = waitFor(ib, EventName.contractDetailsEnd, (r) => r === id);
        ib.reqContractDetails(id, stock(symbol));
        await end;
        ib.off(EventName.contractDetails, onDetails);
        assert.equal(details.length, 1, symbol);
        assert.equal(details[0].contract.symbol, symbol);
        assert.equal(details[0].longName, longName);
        assert.equal(details[0].industry, industry);
        assert.equal(details[0].category, category);
        assert.ok(details[0].contract.conId > 0);
      }

      const failed = waitFor(ib, EventName.error, (err, code, r) => (r === 2019 ? code : undefined));
      ib.reqContractDetails(2019, stock('NOSUCH'));
      assert.equal(await failed, 200);
    });

    test('smart depth rows decode field by field into a sorted book within numRows', async () => {
      const numRows = 10;
      const book = { bids: [], asks: [] };
      let rows = 0;
      const notice = waitFor(ib, EventName.error, (err, code, r) =>
        (r === DEPTH && code === 2152 ? err.message : undefined));
      const done = new Promise((resolve, reject) => {
        ib.on(EventName.updateMktDepthL2, function onRow(id, position, marketMaker, operation, side,
          price, size, isSmartDepth) {
          if (id !== DEPTH) return;
          try {
            assert.ok(Number.isInteger(position) && position >= 0);
            assert.ok(VENUES.has(marketMaker), `venue ${marketMaker}`);
            assert.ok([0, 1, 2].includes(operation));
            assert.ok([0, 1].includes(side));
            assert.equal(typeof price, 'number');
            assert.ok(price > 0);
            assert.equal(typeof size, 'number');
            assert.ok(size > 0);
            assert.equal(isSmartDepth, true);
            applyRow(book, position, marketMaker, operation, side, price, size);
            assertBookSound(book, numRows);
          } catch (e) {
            ib.off(EventName.updateMktDepthL2, onRow);
            reject(e);
            return;
          }
          if (++rows === 600) {
            ib.off(EventName.updateMktDepthL2, onRow);
            resolve();
          }
        });
      });
      ib.reqMktDepth(DEPTH, stock('IBM'), numRows, true);
      assert.match(await notice, /Depth: /);
      await done;
      assert.ok(book.bids.length > 0 && book.asks.length > 0);
    });

    test('AllLast prints carry time, price, size and exchange', async () => {
      const prints = [];
      const enough = new Promise((resolve) => {
        ib.on(EventName.tickByTickAllLast, function onPrint(id, tickType, time, price, size,
          attrib, exchange, conditions) {
          if (id !== TRADES) return;
          prints.push({ tickType, time, price, size, exchange, conditions });
          if (prints.length === 40) {
            ib.off(EventName.tickByTickAllLast, onPrint);
            resolve();
          }
        });
      });
      ib.reqTickByTickData(TRADES, stock('IBM'), 'AllLast', 0, false);
      await enough;
      const now = Date.now() / 1000;
      for (const p of prints) {
        assert.equal(p.tickType, 2);
        assert.ok(Math.abs(Number(p.time) - now) < 60, `time ${p.time}`);
        assert.ok(p.price > 0);
        assert.ok(p.size > 0);
        assert.ok(p.exchange.length > 0);
        assert.equal(typeof p.conditions, 'string');
      }
      assert.ok(prints.some((p) => p.size < 100), 'odd lots');
      assert.ok(prints.some((p) => p.size >= 100), 'round lots');
    });

    // An ordering proof, not a quiet window: a contract-details request sent after the cancels is
    // answered after all the server sent before it; from its end on, rows of a new depth stream
    // pace the server, and nothing of the cancelled streams comes among them.
    test('cancelling both streams silences them', async () => {
      const MARKER = 2004;
      const PACE = 2005;
      let markerEnded = false;
      let depthAfter = 0;
      let printsAfter = 0;
      const onRow = (id) => { if (id === DEPTH && markerEnded) ++depthAfter; };
      const onPrint = (id) => { if (id === TRADES && markerEnded) ++printsAfter; };
      ib.on(EventName.updateMktDepthL2, onRow);
      ib.on(EventName.tickByTickAllLast, onPrint);
      ib.cancelMktDepth(DEPTH, true);
      ib.cancelTickByTickData(TRADES);
      const end = waitFor(ib, EventName.contractDetailsEnd, (r) => r === MARKER);
      ib.reqContractDetails(MARKER, stock('IBM'));
      await end;
      markerEnded = true;
      // Half a second of the server's pace: streams still running would show ~150 rows, ~30 prints.
      let paced = 0;
      const enough = waitFor(ib, EventName.updateMktDepthL2, (id) => id === PACE && ++paced === 150,
        20000);
      ib.reqMktDepth(PACE, stock('IBM'), 10, true);
      await enough;
      ib.cancelMktDepth(PACE, true);
      ib.off(EventName.updateMktDepthL2, onRow);
      ib.off(EventName.tickByTickAllLast, onPrint);
      assert.equal(depthAfter, 0);
      assert.equal(printsAfter, 0);
    });
  });
}
