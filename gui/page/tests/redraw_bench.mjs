// Redraw time of one full-book "depth-update" (50 levels a side, 3-5 venues a level).
// Usage: node gui/page/tests/redraw_bench.mjs [--runs N] [--screenshot out.png]
import {parseArgs} from 'node:util';

import {fullBookPayload, launchBrowser, openPage, startServer} from './harness.mjs';

const {values} = parseArgs({
  options: {
    runs: {type: 'string', default: '300'},
    screenshot: {type: 'string'},
  },
});
const runs = Number(values.runs);

const server = await startServer();
const browser = await launchBrowser();
try {
  const view = await openPage(browser, server.url, {
    state: {symbol: 'ABAT', connected: true, depth: 50},
  });
  // Alternate between books, so each event really changes every row.
  const payloads = [1, 2, 3, 4].map((seed) => fullBookPayload({seed}));
  const result = await view.page.evaluate(
    ({payloads, runs}) => {
      const emit = (p) => window.__stub.emit('depth-update', p);
      const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
      const p95 = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];
      for (let i = 0; i < 20; i++) emit(payloads[i % payloads.length]);
      const script = [];
      const withLayout = [];
      for (let i = 0; i < runs; i++) {
        const p = payloads[i % payloads.length];
        const t0 = performance.now();
        emit(p);
        const t1 = performance.now();
        // Reading a layout value forces style and layout of the new rows.
        void document.getElementById('book-container').scrollHeight;
        const t2 = performance.now();
        script.push(t1 - t0);
        withLayout.push(t2 - t0);
      }
      return {
        rows: document.querySelectorAll('#book-body tr').length,
        scriptMedian: median(script),
        scriptP95: p95(script),
        layoutMedian: median(withLayout),
        layoutP95: p95(withLayout),
      };
    },
    {payloads, runs},
  );
  const ms = (x) => `${x.toFixed(3)} ms`;
  console.log(`full-book redraw, ${result.rows} rows, ${runs} runs`);
  console.log(`  handler only:         median ${ms(result.scriptMedian)}, p95 ${ms(result.scriptP95)}`);
  console.log(`  handler + layout:     median ${ms(result.layoutMedian)}, p95 ${ms(result.layoutP95)}`);

  if (values.screenshot) {
    await view.page.setViewportSize({width: 1100, height: 600});
    await view.emit('company-info', {
      long_name: 'ABAT Holdings Inc',
      industry: 'Industrial',
      category: 'Machinery-Diversified',
    });
    await view.emit('depth-update', fullBookPayload({seed: 7}));
    const base = Date.UTC(2024, 0, 2, 14, 30, 0);
    for (let i = 0; i < 60; i++) {
      const time = new Date(base + i * 1700).toISOString().slice(11, 19);
      const price = 187.5 + Math.round(Math.sin(i / 3) * 6) / 100;
      await view.emit('trade-update', {time, price, size: 100 + ((i * 37) % 900), exchange: 'NSDQ'});
    }
    await view.page.screenshot({path: values.screenshot});
    console.log(`screenshot: ${values.screenshot}`);
  }
  await view.close();
} finally {
  await browser.close();
  await server.close();
}
