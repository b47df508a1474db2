// Redraw time of one "depth-update" of a full book (50 levels a side, 3-5 venues a level):
// once with every row changing, once with only a few sizes changing, as in a live market.
// Usage: node gui/page/tests/redraw_bench.mjs [--runs N] [--depth LEVELS] [--screenshot out.png]
import {execFileSync} from 'node:child_process';
import {readdirSync, readFileSync} from 'node:fs';
import {parseArgs} from 'node:util';

import {fewChangesPayloads, fullBookPayload, launchBrowser, openPage, startServer} from './harness.mjs';

const {values} = parseArgs({
  options: {
    runs: {type: 'string', default: '300'},
    depth: {type: 'string', default: '50'},
    screenshot: {type: 'string'},
  },
});
const runs = Number(values.runs);
const depth = Number(values.depth);
const WARMUP = 20;
const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK'], {encoding: 'utf8'}));

// CPU time (user + system, in ticks) of the page's main threads: script, style and layout.
// Unlike the clock figures it does not grow when other work on the machine delays the page.
function mainThreadTicks() {
  const stat = (path) => {
    const text = readFileSync(path, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return {ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12])};
  };
  const procs = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      procs.set(Number(name), stat(`/proc/${name}/stat`).ppid);
    } catch {
      // Gone while listed.
    }
  }
  // The browser and its helpers are this process's descendants.
  const ours = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of procs) {
      if (!ours.has(pid) && ours.has(ppid)) {
        ours.add(pid);
        grew = true;
      }
    }
  }
  // A renderer's main thread has the process's own id.
  let total = 0;
  for (const pid of ours) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      total += stat(`/proc/${pid}/task/${pid}/stat`).ticks;
    } catch {
      // Gone while listed.
    }
  }
  return total;
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const view = await openPage(browser, server.url, {
    state: {symbol: 'ABAT', connected: true, state: 'connected', depth: 50},
  });
  // Alternate between books of other venues and sizes, so each event changes most rows.
  const full = [1, 2, 3, 4].map((seed) => fullBookPayload({seed, depth}));
  // One book whose updates each change three sizes, so only a few cells differ.
  const few = fewChangesPayloads(WARMUP + runs, {depth});
  const measure = async (payloads) => {
    // Handed over first, so the timed call carries no payloads.
    await view.page.evaluate((p) => void (window.__benchPayloads = p), payloads);
    const ticks = mainThreadTicks();
    const result = await view.page.evaluate(
      ({runs, warmup}) => {
        const payloads = window.__benchPayloads;
        const emit = (p) => window.__stub.emit('depth-update', p);
        // min, median and 95th percentile; the minimum is the best guide on a busy machine.
        const stats = (xs) => {
          xs.sort((a, b) => a - b);
          return [xs[0], xs[xs.length >> 1], xs[Math.floor(xs.length * 0.95)]];
        };
        const layout = () => void document.getElementById('book-container').scrollHeight;
        for (let i = 0; i < warmup; i++) {
          emit(payloads[i % payloads.length]);
          layout();
        }
        const script = [];
        const withLayout = [];
        for (let i = warmup; i < warmup + runs; i++) {
          const p = payloads[i % payloads.length];
          const t0 = performance.now();
          emit(p);
          const t1 = performance.now();
          // Reading a layout value forces style and layout of the changed rows.
          layout();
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
      {runs, warmup: WARMUP},
    );
    result.cpu = ((mainThreadTicks() - ticks) / TICKS_PER_S / (WARMUP + runs)) * 1000;
    return result;
  };
  const show = ([min, median, p95]) =>
    `median ${median.toFixed(2)} ms, min ${min.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms`;
  for (const [name, payloads] of [['a new book each time', full], ['three sizes change', few]]) {
    const result = await measure(payloads);
    console.log(`book redraw, ${name}: ${depth} levels a side, ${result.rows} rows, ${runs} runs`);
    console.log(`  handler only:      ${show(result.script)}`);
    console.log(`  handler + layout:  ${show(result.withLayout)}`);
    console.log(`  main thread CPU:   ${result.cpu.toFixed(2)} ms an update, layout included`);
  }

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
