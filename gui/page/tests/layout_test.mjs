import assert from 'node:assert/strict';
import {test} from 'node:test';

import {PAGE_BACKGROUND, PAGE_TEXT, fullBookPayload, golden, pageSuite} from './harness.mjs';
import {LAYOUT_CASES, SMALL} from './layout_cases.mjs';

const {withPage, open} = pageSuite();


// A page at the smallest window size with everything filled to overflowing.
async function fillPage(view) {
  await view.emit('depth-update', fullBookPayload());
  await view.page.evaluate(() => {
    for (let i = 0; i < 200; i++) {
      window.__stub.emit('trade-update', {
        time: '14:30:00',
        price: 100000 + i / 1000,
        size: 1234567,
        exchange: 'NASDAQOMXBX',
      });
    }
  });
}

// Pixels in a clip of the screen that are clearly not grey (green or red text, for example).
async function colouredPixels(page, clip) {
  const png = (await page.screenshot({clip})).toString('base64');
  return page.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], {type: 'image/png'}));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const px = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let count = 0;
    for (let i = 0; i < px.length; i += 4) {
      const [r, g, b] = [px[i], px[i + 1], px[i + 2]];
      if (Math.max(r, g, b) - Math.min(r, g, b) > 40) count++;
    }
    return count;
  }, png);
}

const rect = (view, selector) =>
  view.page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return {top: r.top, bottom: r.bottom, width: r.width, height: r.height};
  }, selector);

test('at 700x300 the tape keeps 320 px and the document never scrolls', async () => {
  await withPage({viewport: SMALL, state: {depth: 50}}, async (view) => {
    await fillPage(view);
    assert.equal((await rect(view, '#tas-panel')).width, 320);
    assert.equal((await rect(view, '#book-side')).width, 380);
    const doc = await view.page.evaluate(() => {
      const el = document.documentElement;
      window.scrollTo(0, 10000);
      return {
        sw: el.scrollWidth,
        cw: el.clientWidth,
        sh: el.scrollHeight,
        ch: el.clientHeight,
        bodyBottom: document.body.getBoundingClientRect().bottom,
        scrollY: window.scrollY,
        scrollbarWidth: window.innerWidth - el.clientWidth,
      };
    });
    assert.deepEqual(doc, {
      sw: 700, cw: 700, sh: 300, ch: 300, bodyBottom: 300, scrollY: 0, scrollbarWidth: 0,
    });
    // The footer is the last thing on screen, fully visible.
    assert.equal((await rect(view, '#footer')).bottom, 300);
    // The columns scroll instead.
    const scrolls = await view.page.evaluate(() =>
      ['book-container', 'tas-scroll'].map((id) => {
        const el = document.getElementById(id);
        return el.scrollHeight > el.clientHeight && el.scrollWidth <= el.clientWidth;
      }),
    );
    assert.deepEqual(scrolls, [true, true]);
  });
});

test('a failed connect\'s long error takes two lines at most and moves nothing; a click on it ' +
  'shows it whole until a click elsewhere or Escape', async () => {
  const long = 'A very long text that cannot possibly fit in the space it is given '.repeat(4);
  await withPage({viewport: SMALL, results: {connect: {reject: long}}}, async (view) => {
    const measure = () =>
      view.page.evaluate(() => {
        const el = document.getElementById('status-text');
        return {
          lines: Math.round(el.getBoundingClientRect().height / 13),
          cut: el.scrollHeight > el.clientHeight,
          book: document.getElementById('book-container').getBoundingClientRect().top,
          detail: document.getElementById('status-detail').hidden ? null :
            document.getElementById('status-detail').textContent,
        };
      });
    const before = await measure();
    await view.page.fill('#symbol-input', 'X');
    await view.page.press('#symbol-input', 'Enter');
    assert.ok((await view.text('#status-text')).startsWith('Error: A very long'));
    assert.deepEqual(await measure(), {...before, lines: 2, cut: true});
    for (const close of [() => view.page.mouse.click(200, 300),
      () => view.page.keyboard.press('Escape')]) {
      await view.page.click('#status-text');
      assert.deepEqual(await measure(),
        {...before, lines: 2, cut: true, detail: `Error: ${long}`});
      await close();
      assert.equal((await measure()).detail, null);
    }
  });
});

// The cases whose layout rests on the engine, also run in the real window's WebKitGTK.
for (const c of LAYOUT_CASES) {
  test(c.name, async () => {
    await withPage({viewport: c.size, state: {depth: 50}}, async (view) => {
      await c.check({
        deliver: (...events) => view.page.evaluate((list) => {
          for (const [event, payload] of list) window.__stub.emit(event, payload);
        }, events),
        inPage: (fn, arg) => view.page.evaluate(fn, arg),
        coloured: (clip) => colouredPixels(view.page, clip),
      });
    });
  });
}

test('the page\'s colours are the ones the window paints where the page is not drawn',
  async () => {
    await withPage({}, async (view) => {
      assert.deepEqual([PAGE_BACKGROUND, PAGE_TEXT], ['rgb(14, 14, 14)', 'rgb(236, 236, 236)']);
      assert.deepEqual(await view.page.evaluate(() => {
        const style = (s) => getComputedStyle(document.querySelector(s));
        return [style('html').backgroundColor, style('body').backgroundColor, style('body').color];
      }), ['rgba(0, 0, 0, 0)', PAGE_BACKGROUND, PAGE_TEXT]);
    });
  });

test('styles reach the elements they are meant for', async () => {
  await withPage({state: {connected: true, state: 'connected', symbol: 'ABAT'}}, async (view) => {
    await view.emit('depth-update', {...fullBookPayload({depth: 3}), pressure: 2});
    await view.emit('trade-update', {time: 'a', price: 1, size: 1, exchange: 'X'});
    await view.emit('trade-update', {time: 'b', price: 2, size: 1, exchange: 'X'});
    await view.emit('trade-update', {time: 'c', price: 1, size: 1, exchange: 'X'});
    const GREEN = 'rgb(0, 200, 80)';
    const RED = 'rgb(220, 50, 50)';
    const MUTED = 'rgb(136, 136, 136)';
    // [selector, property, expected computed value]
    const cases = [
      ['body', 'font-size', '13px'],
      ['body', 'background-color', 'rgb(14, 14, 14)'],
      ['body', 'user-select', 'none'],
      ['#toolbar', 'background-color', 'rgb(28, 28, 28)'],
      ['#symbol-input', 'text-transform', 'uppercase'],
      ['#symbol-input', 'font-size', '14px'],
      ['#connect-btn', 'color', RED],
      ['#status-dot', 'background-color', GREEN],
      ['#status-dot', 'width', '8px'],
      ['#company-info', 'color', 'rgb(170, 170, 170)'],
      ['#stat-pressure', 'color', GREEN],
      ['#stat-zscore', 'color', RED],
      ['.stat-sep', 'color', 'rgb(42, 42, 42)'],
      ['#book-table th.bid-side', 'text-align', 'right'],
      ['#book-table th.ask-side', 'text-align', 'left'],
      ['#book-table th', 'position', 'sticky'],
      ['#tob-bid', 'font-size', '15px'],
      ['#tob-bid', 'color', GREEN],
      ['#tob-ask', 'color', RED],
      ['#tob-spread', 'color', MUTED],
      ['#tob-spread', 'text-align', 'center'],
      ['#book-body tr.level-even', 'background-color', 'rgba(255, 255, 255, 0.02)'],
      ['#book-body tr.level-odd', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['#book-body td.bid-size', 'color', GREEN],
      ['#book-body td.bid-size', 'text-align', 'right'],
      ['#book-body td:nth-child(2)', 'color', MUTED],
      ['#book-body td:nth-child(2)', 'font-size', '11px'],
      ['#book-body td:nth-child(4)', 'color', 'rgb(68, 68, 68)'],
      ['#book-body td.ask-price', 'color', RED],
      ['#book-body td.ask-price', 'text-align', 'left'],
      ['#book-body td', 'line-height', '18px'],
      ['#tas-panel', 'width', '320px'],
      ['#tas-body tr:nth-child(1) td:nth-child(2)', 'color', RED],
      ['#tas-body tr:nth-child(2) td:nth-child(3)', 'color', GREEN],
      ['#tas-body tr:nth-child(3) td:nth-child(2)', 'color', 'rgb(236, 236, 236)'],
      ['#tas-body td:first-child', 'color', MUTED],
      ['#tas-body td:last-child', 'text-align', 'left'],
      ['#tas-body td:nth-child(2)', 'text-align', 'right'],
      ['#footer', 'justify-content', 'space-between'],
    ];
    const actual = await view.page.evaluate(
      (cs) =>
        cs.map(([sel, prop]) => {
          const el = document.querySelector(sel);
          return [sel, prop, el ? getComputedStyle(el).getPropertyValue(prop) : 'missing'];
        }),
      cases,
    );
    assert.deepEqual(actual, cases);
  });
});

test('the content security policy is in force and violations are seen', async () => {
  const view = await open();
  try {
    const seen = await view.page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true;';
      document.body.appendChild(s);
      await new Promise((resolve) => setTimeout(resolve, 50));
      return {ran: window.__ran === true, violations: window.__stub.violations};
    });
    assert.equal(seen.ran, false);
    assert.equal(seen.violations.length, 1);
  } finally {
    await view.close();
  }
});

test('connection states and feed health are styled', async () => {
  await withPage({}, async (view) => {
    const look = () =>
      view.page.evaluate(() => {
        const style = (id) => getComputedStyle(document.getElementById(id));
        return {
          dot: style('status-dot').backgroundColor,
          book: style('book-container').opacity,
          cross: [style('book-cross').color, style('book-cross').display],
        };
      });
    const status = (state) => golden('connection-status', 'connected',
      {connected: state === 'connected', symbol: 'X', feed: 1, state, retry_in: 9, attempt: 1});
    for (const state of ['reconnecting', 'offline']) {
      await view.emit('connection-status', status(state));
      assert.deepEqual(await look(), {
        dot: 'rgb(224, 160, 48)', book: '0.45', cross: ['rgb(220, 50, 50)', 'none'],
      }, state);
    }
    await view.emit('connection-status', status('connected'));
    await view.emit('depth-update', {best_bid: 10, best_ask: 10, spread: 0});
    assert.deepEqual(await look(), {
      dot: 'rgb(0, 200, 80)', book: '1', cross: ['rgb(220, 50, 50)', 'block'],
    });
  });
});

test('text selection is off for WebKit as well, except in the symbol input', async () => {
  await withPage({}, async (view) => {
    const found = await view.page.evaluate(async () => {
      const css = await (await fetch('styles.css')).text();
      const rules = [...css.matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, sel, body]) => [
        sel.trim(),
        body,
      ]);
      const plain = (body, value) => new RegExp(`(^|[^-])user-select:\\s*${value}`).test(body);
      const prefixed = (body, value) =>
        new RegExp(`-webkit-user-select:\\s*${value}`).test(body);
      return {
        unprefixed: rules.filter(([, b]) => plain(b, 'none') && !prefixed(b, 'none')).length,
        off: rules.filter(([, b]) => plain(b, 'none')).map(([sel]) => sel),
        input: rules.some(([sel, b]) => sel === '#symbol-input' && prefixed(b, 'text')),
        bodyStyle: getComputedStyle(document.body).userSelect,
        inputStyle: getComputedStyle(document.getElementById('symbol-input')).userSelect,
      };
    });
    assert.deepEqual(found, {
      unprefixed: 0, off: ['body'], input: true, bodyStyle: 'none', inputStyle: 'text',
    });
  });
});

test('coverage line, large and off-book prints and the pressure history are styled', async () => {
  await withPage({}, async (view) => {
    await view.emit('venue-coverage', {depth: ['IEX'], top: [], missing: ['NSDQ']});
    await view.emit('depth-update', fullBookPayload({depth: 3}));
    // 60 prints of 100 off the book, then large ones going up, down and flat, on IEX.
    await view.page.evaluate(() => {
      const emit = (price, size, exchange) =>
        window.__stub.emit('trade-update', {time: 't', price, size, exchange});
      for (let i = 0; i < 60; i++) emit(10, 100, 'NSDQ');
      for (const price of [10.01, 10, 10]) emit(price, 5000, 'IEX');
    });
    const MUTED = 'rgb(136, 136, 136)';
    const cases = [
      ['#venue-coverage', 'color', MUTED],
      ['#venue-coverage', 'font-size', '11px'],
      ['#venue-coverage', 'white-space', 'nowrap'],
      ['#tas-body tr.tas-large.tas-up', 'background-color', 'rgba(0, 200, 80, 0.16)'],
      ['#tas-body tr.tas-large.tas-down', 'background-color', 'rgba(220, 50, 50, 0.18)'],
      ['#tas-body tr.tas-large.tas-flat', 'background-color', 'rgba(255, 255, 255, 0.08)'],
      ['#tas-body tr.tas-large td:nth-child(3)', 'font-weight', '700'],
      ['#tas-body tr:not(.tas-large) td:nth-child(3)', 'font-weight', '400'],
      ['#tas-body td.tas-offbook', 'font-style', 'italic'],
      ['#tas-body td.tas-offbook', 'color', 'rgb(94, 94, 94)'],
      ['#tas-body tr:first-child td:last-child', 'font-style', 'normal'],
      ['#pressure-spark', 'width', '120px'],
    ];
    const actual = await view.page.evaluate(
      (cs) =>
        cs.map(([sel, prop]) => {
          const el = document.querySelector(sel);
          return [sel, prop, el ? getComputedStyle(el).getPropertyValue(prop) : 'missing'];
        }),
      cases,
    );
    assert.deepEqual(actual, cases);
  });
});

test('the pressure history neither makes the statistics bar taller nor pushes it over',
  async () => {
    for (const viewport of [SMALL, {width: 1100, height: 600}]) {
      await withPage({viewport}, async (view) => {
        await view.emit('venue-coverage', {depth: ['IEX'], top: [], missing: []});
        await view.emit('depth-update', fullBookPayload());
        const bar = (shown) =>
          view.page.evaluate((shown) => {
            document.getElementById('pressure-spark').hidden = !shown;
            const el = document.getElementById('stats-bar');
            const height = el.getBoundingClientRect().height;
            return {height, fits: el.scrollWidth <= el.clientWidth};
          }, shown);
        const without = await bar(false);
        assert.deepEqual(await bar(true), without, JSON.stringify(viewport));
        assert.equal(without.fits, true);
      });
    }
  });
