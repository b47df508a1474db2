// The real ostrel window under a virtual X server, against the simulated gateway: read through
// WebKitWebDriver, typed into with real key presses.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  Child, Session, captureScreen, clickAt, findWindow, pressKeys, sleep, startGateway, waitFor,
  windowGeometry, windowProperties,
} from './harness.mjs';
import { OSTREL, OUT, SIMGW, startViewer } from './setup.mjs';


const PAGE_FAULT = /CSP violation|page error|unhandled rejection/;

// Everything the checks read from the page, in one round trip.
const SNAPSHOT = `
  const text = (id) => document.getElementById(id).textContent;
  const filled = (css) => [...document.querySelectorAll(css)].filter((td) => td.textContent !== '');
  return {
    url: location.href,
    status: text('status-text'),
    button: text('connect-btn'),
    depth: text('depth-value'),
    bid: text('tob-bid'),
    ask: text('tob-ask'),
    spread: text('tob-spread'),
    updates: text('update-count'),
    pressure: text('stat-pressure'),
    ticks: text('stat-ticks'),
    company: text('company-info'),
    bidLevels: filled('#book-body td.bid-price').length,
    askLevels: filled('#book-body td.ask-price').length,
    bidPrices: filled('#book-body td.bid-price').map((td) => Number(td.textContent)),
    prints: document.querySelectorAll('#tas-body tr').length,
  };`;

const updatesOf = (page) => Number(/Updates: (\d+)/.exec(page.updates)?.[1] ?? 0);

describe('the window driven through WebKitWebDriver', () => {
  let viewer;
  let session;
  const page = () => session.run(SNAPSHOT);
  const pageFaults = () => session.driver.output.split('\n').filter((l) => PAGE_FAULT.test(l));

  before(async () => {
    viewer = await startViewer({ gatewayArgs: ['--seed', '11'], args: ['AAPL'] });
    ({ session } = viewer);
  });

  after(async () => {
    await viewer?.stop(OUT, 'driven');
  });

  it('starts titled with the symbol and shows the live book, statistics, company and prints', async () => {
    const window = await waitFor('the window titled "AAPL Varnet"', () => findWindow('AAPL Varnet'));
    const shown = await waitFor('the feed on the page', async () => {
      const p = await page();
      const ready = p.status === 'AAPL' && p.bidLevels > 0 && p.askLevels > 0 && p.bid !== '--' &&
        p.ask !== '--' && updatesOf(p) > 0 && p.pressure !== '--' && p.ticks !== '--' &&
        p.company !== '' && p.prints > 0;
      return ready && p;
    }, 20000, 200);

    assert.equal(shown.url, 'ostrel://app/index.html');
    assert.equal(shown.button, 'Disconnect');
    assert.equal(shown.depth, '7');
    assert.ok(shown.bidLevels <= 7 && shown.askLevels <= 7, JSON.stringify(shown));
    assert.ok(Number(shown.ask) > Number(shown.bid), JSON.stringify(shown));
    const sorted = [...shown.bidPrices].sort((a, b) => b - a);
    assert.deepEqual(shown.bidPrices, sorted, 'bids best first');
    assert.match(shown.company, /\S/);

    // The window table: inner size 1100 by 600, at least 700 by 300.
    assert.deepEqual(await windowGeometry(window), { width: 1100, height: 600 });
    assert.match(await windowProperties(window), /program specified minimum size: 700 by 300/);

    // Updates keep coming.
    await waitFor('more depth updates', async () => updatesOf(await page()) > updatesOf(shown));

    await sleep(1500);
    await captureScreen(join(OUT, 'window.png'));
    writeFileSync(join(OUT, 'page.png'), await session.screenshot());
  });

  it('changes the display depth and the book with "+" and "-" typed into the window', async () => {
    const window = await findWindow('AAPL Varnet');
    await session.run('document.activeElement.blur();');

    await pressKeys(window, 'minus', 'minus');
    const at5 = await waitFor('depth 5', async () => {
      const p = await page();
      return p.depth === '5' && p.bidLevels <= 5 && p.askLevels <= 5 && p.bidLevels > 0 && p;
    });
    assert.equal((await session.invoke('get_state', {})).ok.depth, 5);

    // Past the 10 rows asked for at start: the host reconnects for more rows.
    await pressKeys(window, ...Array(7).fill('plus'));
    const at12 = await waitFor('depth 12 with a deeper book', async () => {
      const p = await page();
      return p.depth === '12' && p.status === 'AAPL' && p.bidLevels > at5.bidLevels && p;
    }, 20000, 200);
    assert.ok(at12.bidLevels <= 12 && at12.askLevels <= 12, JSON.stringify(at12));
    const state = (await session.invoke('get_state', {})).ok;
    assert.equal(state.depth, 12);
    assert.ok(state.ibkr_rows >= 12, JSON.stringify(state));
  });

  it('disconnects and connects from the page', async () => {
    await session.click('#connect-btn');
    const off = await waitFor('the disconnected state', async () => {
      const p = await page();
      return p.status === 'Disconnected' && p.button === 'Connect' && p;
    });
    await waitFor('the plain title', () => findWindow('Varnet'));
    // The last book stays on screen and stops moving.
    assert.ok(off.bidLevels > 0);
    await sleep(500);
    const still = await page();
    await sleep(500);
    assert.equal((await page()).updates, still.updates);

    await session.run('document.getElementById("symbol-input").value = "";');
    await session.type('#symbol-input', ' msft\uE007');
    await waitFor('the window titled "MSFT Varnet"', () => findWindow('MSFT Varnet'));
    const on = await waitFor('the MSFT feed', async () => {
      const p = await page();
      return p.status === 'MSFT' && p.button === 'Disconnect' && p.bidLevels > 0 &&
        updatesOf(p) > 0 && p.company !== '' && p;
    }, 20000, 200);
    assert.equal(on.depth, '12');
    assert.equal((await session.invoke('get_state', {})).ok.symbol, 'MSFT');
  });

  it('answers every command, errors as the text itself', async () => {
    assert.deepEqual(await session.invoke('connect', { symbol: '   ' }),
      { error: 'Symbol cannot be empty', type: 'string' });
    const unknown = await session.invoke('no_such_command', {});
    assert.equal(unknown.type, 'string');
    assert.match(unknown.error, /\S/);
    const mistyped = await session.invoke('set_depth', { depth: 'deep' });
    assert.equal(mistyped.type, 'string');
    assert.deepEqual(await session.invoke('set_always_on_top', { enabled: true }), { ok: null });
    assert.deepEqual(await session.invoke('set_always_on_top', { enabled: false }), { ok: null });
    // The driver reorders what it returns: read the page's own key order.
    const keys = await session.runAsync(`
      const done = arguments[0];
      ostrel.invoke('get_state', {}).then((state) => done([Object.keys(state), Object.keys(state.company_info)]));`);
    assert.deepEqual(keys, [['symbol', 'connected', 'depth', 'ibkr_rows', 'company_info', 'feed', 'state',
      'reason', 'retry_in', 'attempt', 'venue_coverage', 'tape_end', 'recording', 'tape'],
      ['long_name', 'industry', 'category', 'min_tick']]);
  });

  it('keeps the page to its own origin under its content security policy', async () => {
    assert.deepEqual(pageFaults(), [], 'no page fault while in use');

    // Inline script is refused, and the refusal is reported.
    const ran = await session.runAsync(`
      const done = arguments[0];
      window.inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.body.appendChild(s);
      setTimeout(() => done(window.inlineRan), 200);`);
    assert.equal(ran, false);
    await waitFor('the reported violation', () => pageFaults().some((l) => /CSP violation/.test(l)), 5000);

    // Leaving our scheme is refused.
    await session.run('location.href = "http://127.0.0.1:9/elsewhere";');
    await sleep(1000);
    const p = await page();
    assert.equal(p.url, 'ostrel://app/index.html');
    assert.equal(p.status, 'MSFT');
  });

  it('takes "+" after Enter in the symbol box, and a click into the box edits the symbol', async () => {
    const symbol = () => session.run('return document.getElementById("symbol-input").value;');
    const window = await findWindow('MSFT Varnet');
    await session.click('#symbol-input');
    await pressKeys(window, 'ctrl+a', 'a', 'a', 'p', 'l', 'Return', 'plus');
    const deeper = await waitFor('depth 13 and the AAPL feed', async () => {
      const p = await page();
      return p.depth === '13' && p.status === 'AAPL' && p.bidLevels > 0 && p;
    }, 20000, 200);
    assert.equal(await symbol(), 'AAPL', 'the "+" went to the window, not into the box');
    assert.equal((await session.invoke('get_state', {})).ok.depth, 13);
    assert.match(deeper.company, /\S/);

    await session.click('#symbol-input');
    await pressKeys(window, 'ctrl+a', 'i', 'b', 'm', 'minus');
    assert.equal(await symbol(), 'ibm-', 'a key typed into the box goes into the box');
    assert.equal((await page()).depth, '13');
  });

  it('never shows the old company line above a symbol whose contract details fail', async () => {
    const before = await waitFor('the AAPL company line', async () => {
      const p = await page();
      return p.status === 'AAPL' && p.company !== '' && p;
    });
    // Every text the company line takes from here on.
    await session.run(`
      window.__companyTexts = [];
      const line = document.getElementById('company-info');
      new MutationObserver(() => window.__companyTexts.push(line.textContent))
        .observe(line, { childList: true, characterData: true, subtree: true });`);
    await session.run('document.getElementById("symbol-input").value = "";');
    await session.type('#symbol-input', 'NOSUCH\uE007');
    await waitFor('the NOSUCH feed', async () => {
      const p = await page();
      return p.status === 'NOSUCH' && p.bidLevels > 0 && updatesOf(p) > 0 && p;
    }, 20000, 200);
    await sleep(1500);
    const texts = await session.run('return window.__companyTexts;');
    assert.ok(texts.length > 0, 'the line was cleared when the connect began');
    assert.deepEqual(texts.filter((t) => t !== ''), [], `${before.company} came back`);
    assert.equal((await page()).company, '');
    assert.equal((await session.invoke('get_state', {})).ok.company_info, null);
  });
});

describe('a connect that finds no gateway', () => {
  it('reads as an error, with what to check', async () => {
    const gone = await startGateway(SIMGW);
    await gone.stop();
    const session = await Session.start(OSTREL, ['AAPL', '--host', '127.0.0.1', '--port', String(gone.port)]);
    try {
      const shown = await waitFor('the failure on the page', () => session.run(`
        const text = document.getElementById('status-text');
        const hint = document.getElementById('status-hint');
        return /refused/.test(text.textContent) && {
          text: text.textContent, colour: getComputedStyle(text).color,
          hint: hint.offsetHeight > 0 ? hint.textContent : null };`), 20000, 200);
      assert.match(shown.text, /^IBKR connect failed: cannot connect to 127\.0\.0\.1:\d+: Connection refused$/);
      assert.equal(shown.colour, 'rgb(220, 50, 50)');
      assert.equal(shown.hint, 'Is TWS or IB Gateway running, with API socket clients enabled? ' +
        'Try its port:TWS paper 7497TWS live 7496IB Gateway paper 4002IB Gateway live 4001');
      // Whole on one line at the window's size.
      assert.equal(await session.run(`const text = document.getElementById('status-hint-text');
        return text.scrollWidth <= text.clientWidth;`), true);
      await sleep(500);
      await captureScreen(join(OUT, 'connect-refused.png'));
    } finally {
      await session.end();
    }
  });
});

describe('the window run directly', () => {
  it('ends with status 0 on Ctrl+W while connected, with no page fault and nothing stored', async () => {
    const gateway = await startGateway(SIMGW, ['--seed', '5']);
    const home = mkdtempSync(join(tmpdir(), 'ostrel-home-'));
    const xdg = Object.fromEntries(['DATA', 'CACHE', 'CONFIG', 'STATE'].map((d) => {
      mkdirSync(join(home, d));
      return [`XDG_${d}_HOME`, join(home, d)];
    }));
    const gui = new Child(OSTREL, ['AAPL', '--host', '127.0.0.1', '--port', String(gateway.port)],
      { env: { ...process.env, ...xdg } });
    try {
      const window = await waitFor('the window titled "AAPL Varnet"', () => findWindow('AAPL Varnet'), 20000);
      // The page ignores Ctrl+W while the symbol box has the focus: click into the book first.
      // Pressed again only if the page was not listening yet.
      let ended;
      for (let attempt = 0; attempt < 10 && !ended; ++attempt) {
        await clickAt(window, 300, 300);
        await pressKeys(window, 'ctrl+w');
        ended = await Promise.race([gui.exited, sleep(1000).then(() => undefined)]);
      }
      assert.deepEqual(ended, { code: 0, signal: null });
      assert.doesNotMatch(gui.output, PAGE_FAULT);
      // Mesa's shader cache belongs to the GL driver, not to us.
      for (const dir of Object.values(xdg)) {
        assert.deepEqual(readdirSync(dir).filter((f) => f !== 'mesa_shader_cache'), [], dir);
      }
      writeFileSync(join(OUT, 'direct-output.log'), gui.output);
    } finally {
      await gui.stop();
      await gateway.stop();
    }
  });
});
