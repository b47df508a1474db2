// What the feed tests read from the real window's page, and the checks they share.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  Session, childProcesses, findWindow, pressKeys, startGateway, waitFor,
} from './harness.mjs';

// The page in one round trip: the book level by level with each venue's row, the top of book,
// footer, statistics, status and tape, all as shown.
export const VIEW = `
  const text = (id) => document.getElementById(id).textContent;
  const groups = [];
  let band = null;
  for (const tr of document.querySelectorAll('#book-body tr')) {
    // A level spans rows of one band; neighbouring levels alternate bands.
    if (tr.className !== band) {
      band = tr.className;
      groups.push({ bid: null, ask: null, bids: [], asks: [] });
    }
    const g = groups[groups.length - 1];
    const c = tr.cells;
    if (c[2].textContent !== '') g.bid = c[2].textContent;
    if (c[4].textContent !== '') g.ask = c[4].textContent;
    const [bidSize, bidVenue, , , , askVenue, askSize] = [...c].map((td) => td.textContent);
    if (bidSize !== '' || bidVenue !== '') g.bids.push([bidVenue, bidSize]);
    if (askSize !== '' || askVenue !== '') g.asks.push([askVenue, askSize]);
  }
  const side = (price, venues) => groups
    .filter((g) => g[price] !== null || g[venues].length > 0)
    .map((g) => ({ price: g[price], venues: g[venues] }));
  // Print rows; the gap rows (one cell) apart.
  const rows = [...document.querySelectorAll('#tas-body tr')];
  const tape = rows.filter((tr) => tr.cells.length === 4).slice(0, arguments[0] ?? 200);
  const dimmed = (id) => Number(getComputedStyle(document.getElementById(id)).opacity) < 0.6;
  return {
    url: location.href,
    status: text('status-text'),
    dot: document.getElementById('status-dot').className,
    stale: document.getElementById('book-container').classList.contains('stale'),
    button: text('connect-btn'),
    depth: text('depth-value'),
    bid: text('tob-bid'),
    ask: text('tob-ask'),
    spread: text('tob-spread'),
    spreadLine: text('spread-display'),
    updates: Number(/Updates: (\\d+)/.exec(text('update-count'))?.[1] ?? -1),
    footer: text('footer'),
    stats: [text('stat-pressure'), text('stat-zscore'), text('stat-delta'), text('stat-ticks')],
    company: text('company-info'),
    bids: side('bid', 'bids'),
    asks: side('ask', 'asks'),
    prints: rows.length,
    gaps: rows.filter((tr) => tr.cells.length === 1).map((tr) => tr.textContent),
    tapeNote: text('tas-note'),
    age: text('book-age'),
    dimmed: ['book-container', 'stats-bar', 'tas-scroll'].map(dimmed),
    tape: tape.map((tr) => ({
      time: tr.cells[0].textContent, price: tr.cells[1].textContent,
      size: tr.cells[2].textContent, exchange: tr.cells[3].textContent,
      cls: tr.cells[1].className,
    })),
  };`;

const PRICE = /^\d+\.\d{4}$/;
const SIZE = /^[1-9]\d*$/;

// Everything wrong with the shown book: sides out of order, a level without a venue, a size that
// is not a positive whole number, a venue twice in one level, more venue rows a side than the
// book may hold, a top of book or spread that is not the book's.
export function bookFaults(view, rows = Infinity) {
  const faults = [];
  const sides = [['bid', view.bids, (a, b) => a > b], ['ask', view.asks, (a, b) => a < b]];
  for (const [name, levels, better] of sides) {
    let venueRows = 0;
    levels.forEach((level, i) => {
      const where = `${name} level ${i + 1} ${JSON.stringify(level)}`;
      if (!PRICE.test(level.price ?? '')) faults.push(`${where}: price`);
      if (level.venues.length === 0) faults.push(`${where}: no venue`);
      for (const [venue, size] of level.venues) {
        if (venue === '' || !SIZE.test(size)) faults.push(`${where}: venue row ${venue} ${size}`);
      }
      if (new Set(level.venues.map(([v]) => v)).size !== level.venues.length) {
        faults.push(`${where}: a venue twice`);
      }
      if (i > 0 && !better(Number(levels[i - 1].price), Number(level.price))) {
        faults.push(`${where}: not behind level ${i}`);
      }
      venueRows += level.venues.length;
    });
    if (venueRows > rows) faults.push(`${name}: ${venueRows} rows shown, at most ${rows} held`);
  }
  const near = (a, b) => Math.abs(Number(a) - Number(b)) < 0.00015;
  const [bestBid, bestAsk] = [view.bids[0], view.asks[0]];
  if (bestBid && !near(view.bid, bestBid.price)) faults.push(`best bid ${view.bid}`);
  if (bestAsk && !near(view.ask, bestAsk.price)) faults.push(`best ask ${view.ask}`);
  if (view.bids.length > 0 && view.asks.length > 0) {
    if (!(Number(view.ask) > Number(view.bid))) faults.push(`crossed: ${view.bid} / ${view.ask}`);
    if (!PRICE.test(view.spread) || !near(view.spread, Number(view.ask) - Number(view.bid))) {
      faults.push(`spread ${view.spread} for ${view.bid} / ${view.ask}`);
    }
  }
  return faults;
}

// A level's price and the top of book are plausible prices of a symbol trading at `around`.
export function priceFaults(view, around) {
  const shown = [
    ...view.bids.map((l) => l.price), ...view.asks.map((l) => l.price),
    ...[view.bid, view.ask].filter((p) => p !== '--'),
    ...view.tape.map((t) => t.price),
  ];
  return shown.filter((p) => !PRICE.test(p) || !(Number(p) > around / 2 && Number(p) < around * 2))
    .map((p) => `price ${JSON.stringify(p)} for a symbol near ${around}`);
}

// A rate-limited warning in the log: lines written in full, and summaries of those counted.
export function warnings(output, text) {
  const lines = output.split('\n').filter((l) => l.includes(text));
  const summaries = lines.filter((l) => / \.\.\. and \d+ more in the last \d+ s/.test(l));
  return { full: lines.length - summaries.length, summaries: summaries.length, lines };
}

// The simulated gateway and the real window connected to it, read through the driver.
export class Viewer {
  static async start({ simgw, ostrel, gatewayArgs = [], args = [], port = 0 }) {
    const viewer = new Viewer();
    viewer.gateway = await startGateway(simgw, gatewayArgs, port);
    viewer.session = await Session.start(ostrel, [...args, '--host', '127.0.0.1', '--port',
      String(viewer.gateway.port)]);
    return viewer;
  }

  page(tapeRows) { return this.session.run(VIEW, tapeRows); }

  // The driver may lose the page for a moment while it reloads.
  async pageOrNothing(tapeRows) {
    try {
      return await this.page(tapeRows);
    } catch {
      return undefined;
    }
  }

  // What the page writes to its console from now on (its own redraw faults go only there).
  watchConsole() {
    return this.session.run(`
      window.__consoleErrors = [];
      const write = console.error.bind(console);
      console.error = (...parts) => {
        window.__consoleErrors.push(parts.map(String).join(' '));
        write(...parts);
      };`);
  }

  consoleErrors() { return this.session.run('return window.__consoleErrors;'); }

  pageFaults() { return this.log.split('\n').filter((l) => PAGE_FAULT.test(l)); }

  // Standard output of the window's process (with the driver's own lines).
  get log() { return this.session.driver.output; }

  async ostrelPid() {
    if (this.pid === undefined) {
      const [found] = await waitFor('the ostrel process', async () =>
        (await childProcesses(this.session.driver.pid)).filter((p) => p.name === 'ostrel'));
      this.pid = found.pid;
    }
    return this.pid;
  }

  async webProcessPid() {
    const web = (p) => p.name.startsWith('WebKitWebProces');
    const [found] = await waitFor('the web process', async () =>
      (await childProcesses(await this.ostrelPid())).filter(web));
    return found.pid;
  }

  async stop(outDir, name) {
    await this.session?.end();
    await this.gateway?.stop();
    if (outDir && this.session) writeFileSync(join(outDir, `${name}-output.log`), this.log);
  }
}

// The feed of `symbol` on screen: status, both sides of the book and the top of book.
export const live = (symbol) => (p) => p && p.status === symbol && p.dot === 'connected' &&
  !p.stale && p.bids.length > 0 && p.asks.length > 0 && p.bid !== '--' && p.ask !== '--' &&
  p.updates > 0 && p;

export const PAGE_FAULT = /CSP violation|page error|unhandled rejection/;

// Seconds from a print's UTC time of day to now, across midnight.
export function secondsBehind(time) {
  const [h, m, s] = time.split(':').map(Number);
  const now = new Date();
  const then = h * 3600 + m * 60 + s;
  const at = now.getUTCHours() * 3600 + now.getUTCMinutes() * 60 + now.getUTCSeconds();
  return (((at - then) % 86400) + 86400) % 86400;
}

// Time from a real "-" key press to the book drawn one level shallower; fails when the book is
// not redrawn within 10 s.
export async function depthKeyLatency(viewer) {
  const before = await waitFor('7 levels a side', async () => {
    const p = await viewer.page(1);
    return p.depth === '7' && p.bids.length === 7 && p.asks.length === 7 && p;
  }, 10000, 100);
  await viewer.session.run(`
    const want = arguments[0];
    const book = document.getElementById('book-body');
    window.__drawnAt = null;
    const observer = new MutationObserver(() => {
      const levels = [...book.querySelectorAll('td.bid-price')].filter((td) => td.textContent);
      if (levels.length === want) {
        window.__drawnAt = Date.now();
        observer.disconnect();
      }
    });
    observer.observe(book, { childList: true });
    document.activeElement.blur();`, before.bids.length - 1);
  const window = await findWindow('AAPL Varnet');
  await pressKeys(window);
  const pressedAt = Date.now();
  await pressKeys(window, 'minus');
  const drawnAt = await waitFor('the book one level shallower',
    () => viewer.session.run('return window.__drawnAt;'), 10000, 50);
  return drawnAt - pressedAt;
}
