// Redraw time of one "depth-update" in the real window's engine (WebKitGTK), at depth 50: each
// event handed to the page as the host hands it, then the layout it causes. Two cases: a new book
// every update (most cells change) and a book where three sizes change per update.
// Usage (under an X server): node bench/window_redraw.mjs OSTREL [RUNS]
import { Session, waitFor } from '../gui/host/tests/e2e/harness.mjs';
import { fewChangesPayloads, fullBookPayload } from '../gui/page/tests/harness.mjs';

const [ostrel, runsArg = '300'] = process.argv.slice(2);
if (!ostrel) {
  console.error('usage: window_redraw.mjs OSTREL [RUNS]');
  process.exit(2);
}
const runs = Math.max(10, Math.round(Number(runsArg) / 10) * 10);
const depth = 50;
const warmup = 30;

// No symbol: no feed, nothing but the events given here reaches the page. The port is never
// dialled without one; it only keeps the default host out of the picture.
const session = await Session.start(ostrel, ['--host', '127.0.0.1', '--port', '9', '--depth',
  String(depth)]);
try {
  await waitFor('the page', () => session.run("return typeof window.__ostrelDeliver === 'function';"),
    20000, 200);

  const full = [1, 2, 3, 4].map((seed) => JSON.stringify(fullBookPayload({ seed, depth })));
  const few = fewChangesPayloads(warmup + runs, { depth }).map((p) => JSON.stringify(p));

  const measure = (texts) => session.runAsync(`
    const [texts, runs, warmup, done] = arguments;
    const stats = (xs) => {
      xs.sort((a, b) => a - b);
      return [xs[0], xs[xs.length >> 1], xs[Math.floor(xs.length * 0.95)]];
    };
    const layout = () => void document.getElementById('book-container').scrollHeight;
    for (let i = 0; i < warmup; i++) {
      window.__ostrelDeliver('depth-update', texts[i % texts.length]);
      layout();
    }
    // WebKit's clock ticks in whole milliseconds: time groups of updates and take their mean.
    const group = 10;
    const script = [];
    const withLayout = [];
    for (let i = 0; i < runs; i += group) {
      let handler = 0;
      const t0 = performance.now();
      for (let k = 0; k < group; k++) {
        const text = texts[(warmup + i + k) % texts.length];
        const s0 = performance.now();
        window.__ostrelDeliver('depth-update', text);
        handler += performance.now() - s0;
        layout();
      }
      const t1 = performance.now();
      script.push(handler / group);
      withLayout.push((t1 - t0) / group);
    }
    done({ script: stats(script), withLayout: stats(withLayout),
      rows: document.querySelectorAll('#book-body tr').length });`, texts, runs, warmup);

  const show = (name, r) => {
    const f = (xs) => xs.map((v) => v.toFixed(2)).join(' / ');
    console.log(`${name}: ${r.rows} rows; handler ${f(r.script)} ms, with layout ${f(r.withLayout)} ms` +
      ' (min / median / p95 of the mean over 10 updates)');
  };
  console.log(`WebKitGTK, depth ${depth}, ${runs} updates each`);
  show('new book every update', await measure(full));
  show('three sizes change', await measure(few));
} finally {
  await session.end();
}
process.exit(0);
