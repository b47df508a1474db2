// Redraw time of one full-book "depth-update" (50 levels a side, 3-5 venues a level).
// Usage: node gui/page/tests/redraw_bench.mjs [--runs N] [--depth LEVELS] [--screenshot out.png]
import {parseArgs} from 'node:util';

import {fullBookPayload, launchBrowser, openPage, startServer} from './harness.mjs';

const {values} = parseArgs({
  options: {
    runs: {type: 'string', default: '300'},
    depth: {type: 'string', default: '50'},
    screenshot: {type: 'string'},
  },
});
const runs = Number(values.runs);
const depth = Number(values.depth);

const server = await startServer();
const browser = await launchBrowser();
try {
  const view = await openPage(browser, server.url, {
    state: {symbol: 'ABAT', connected: true, depth: 50},
  });
  // Alternate between books, so each event really changes every row.
  const payloads = [1, 2, 3, 4].map((seed) => fullBookPayload({seed, depth}));
  const result = await view.page.evaluate(
    ({payloads, runs}) => {
      const emit = (p) => window.__stub.emit('depth-update', p);
      // min, median and 95th percentile; the minimum is the best guide on a busy machine.
      const stats = (xs) => {
        xs.sort((a, b) => a - b);
        return [xs[0], xs[xs.length >> 1], xs[Math.floor(xs.length * 0.95)]];
      };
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
        script: stats(script),
        withLayout: stats(withLayout),
      };
    },
    {payloads, runs},
  );
  const show = ([min, median, p95]) =>
    `median ${median.toFixed(2)} ms, min ${min.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms`;
  console.log(`book redraw, ${depth} levels a side, ${result.rows} rows, ${runs} runs`);
  console.log(`  handler only:      ${show(result.script)}`);
  console.log(`  handler + layout:  ${show(result.withLayout)}`);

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
      const size = 100 + ((i * 37) % 900);
      await view.emit('trade-update', {time, price, size, exchange: 'NSDQ'});
    }
    await view.page.screenshot({path: values.screenshot});
    console.log(`screenshot: ${values.screenshot}`);
  }
  await view.close();
} finally {
  await browser.close();
  await server.close();
}
