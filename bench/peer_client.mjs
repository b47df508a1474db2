// The peer of the throughput comparison: a third-party TWS API client (@stoqey/ib) reading the
// same depth burst into a plain row map, until the marker row priced 999999 arrives.
// Usage: node bench/peer_client.mjs PORT [CLIENT_ID] [SYMBOL] [ROWS]
// Prints one line: "peer messages=N seconds=S rate=R".
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { IBApi, EventName } = require('@stoqey/ib');

const MARKER_PRICE = 999999;
const [port, clientId = '2', symbol = 'BURST', rows = '10'] = process.argv.slice(2);
if (!port) {
  console.error('usage: peer_client.mjs PORT [CLIENT_ID] [SYMBOL] [ROWS]');
  process.exit(2);
}

const ib = new IBApi({ host: '127.0.0.1', port: Number(port) });
const book = new Map();
let messages = 0;
let t0 = 0n;

const timer = setTimeout(() => {
  console.error(`peer: no marker row after ${messages} rows`);
  process.exit(1);
}, 600_000);

ib.on(EventName.error, (err, code) => {
  if (code >= 2100 && code < 2200) return;
  console.error(`peer: ${code} ${err && err.message}`);
});
ib.on(EventName.updateMktDepthL2, (reqId, position, marketMaker, operation, side, price, size) => {
  messages += 1;
  const key = side * 1000 + position;
  if (operation === 2) book.delete(key);
  else book.set(key, { marketMaker, price, size });
  if (price === MARKER_PRICE) {
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    console.log(`peer messages=${messages} seconds=${seconds.toFixed(6)} rate=${Math.round(messages / seconds)}`);
    clearTimeout(timer);
    ib.disconnect();
    process.exit(0);
  }
});
ib.once(EventName.nextValidId, () => {
  t0 = process.hrtime.bigint();
  ib.reqMktDepth(1, { symbol, secType: 'STK', exchange: 'SMART', currency: 'USD' }, Number(rows), true);
});
ib.connect(Number(clientId));
