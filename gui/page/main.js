'use strict';

(() => {
  const MAX_TAS_ROWS = 200;
  const RATE_WINDOW_MS = 3000;
  const TICK_MS = 1000;
  const NO_ENTRIES = [];
  const STATES = new Set(['connected', 'disconnected', 'reconnecting', 'offline']);
  const bridge = window.ostrel;

  // True while a feed runs or is being retried: the button then stops it.
  let connected = false;
  let lastTradePrice = null;
  let lastFeed = null;

  const byId = (id) => document.getElementById(id);
  const symbolInput = byId('symbol-input');
  const connectBtn = byId('connect-btn');
  const statusDot = byId('status-dot');
  const statusText = byId('status-text');
  const depthSlider = byId('depth-slider');
  const depthValue = byId('depth-value');
  const aotCheckbox = byId('aot-checkbox');
  const companyInfo = byId('company-info');
  const statPressure = byId('stat-pressure');
  const statZscore = byId('stat-zscore');
  const statDelta = byId('stat-delta');
  const statTicks = byId('stat-ticks');
  const bookContainer = byId('book-container');
  const bookBody = byId('book-body');
  const tobBid = byId('tob-bid');
  const tobSpread = byId('tob-spread');
  const tobAsk = byId('tob-ask');
  const tasBody = byId('tas-body');
  const spreadDisplay = byId('spread-display');
  const updateCount = byId('update-count');

  // Writes only when the text changes, so a steady value costs no DOM work at all.
  function textSlot(el) {
    let shown = el.textContent;
    return (text) => {
      if (text === shown) return;
      shown = text;
      el.textContent = text;
    };
  }
  const showAge = textSlot(byId('book-age'));
  const showRate = textSlot(byId('update-rate'));
  const showResets = textSlot(byId('reset-count'));
  const showCross = textSlot(byId('book-cross'));

  // Payloads come from another process: anything that is not a finite number shows as "--".
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const num = (v) => (isNum(v) ? v : null);
  const fixed = (v, n) => (isNum(v) ? v.toFixed(n) : '--');
  const signed = (v, n) => (isNum(v) ? (v >= 0 ? '+' : '') + v.toFixed(n) : '--');
  const count = (v) => (isNum(v) ? String(v) : '--');
  const text = (v) => (typeof v === 'string' ? v : isNum(v) ? String(v) : '');
  const list = (v) => (Array.isArray(v) ? v : NO_ENTRIES);
  const record = (v) => (v !== null && typeof v === 'object' ? v : {});
  const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
  const now = () => performance.now();

  // One faulty part of a redraw must not take the other parts, or the next event, with it.
  function guarded(what, fn) {
    try {
      fn();
    } catch (e) {
      console.error(`${what} failed:`, errorText(e));
    }
  }

  // Commands whose failures the page does not show.
  const fire = (command, args) => {
    bridge.invoke(command, args).catch(() => {});
  };

  function makeRow(classes) {
    const tr = document.createElement('tr');
    for (const cls of classes) {
      const td = document.createElement('td');
      if (cls) td.className = cls;
      tr.appendChild(td);
    }
    return tr;
  }

  // Cloning a prepared row is much cheaper than building seven cells per book row.
  const levelTemplate = makeRow(['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
  levelTemplate.cells[3].textContent = '\u2502';

  const entriesOf = (level) => (level != null ? list(level.exchanges) : NO_ENTRIES);
  const entryName = (entry) => (Array.isArray(entry) && text(entry[0])) || 'L1';
  const entrySize = (entry) => count(Array.isArray(entry) ? entry[1] : undefined);

  function drawBook(bids, asks) {
    const frag = document.createDocumentFragment();
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEntries = entriesOf(bid);
      const askEntries = entriesOf(ask);
      const rows = Math.max(bidEntries.length, askEntries.length, 1);
      const band = i % 2 === 0 ? 'level-even' : 'level-odd';
      for (let s = 0; s < rows; s++) {
        const tr = levelTemplate.cloneNode(true);
        tr.className = band;
        const cells = tr.cells;
        const b = bidEntries[s];
        const a = askEntries[s];
        if (b != null) {
          cells[0].textContent = entrySize(b);
          cells[1].textContent = entryName(b);
        }
        if (s === 0 && bid != null) cells[2].textContent = fixed(bid.price, 4);
        if (s === 0 && ask != null) cells[4].textContent = fixed(ask.price, 4);
        if (a != null) {
          cells[5].textContent = entryName(a);
          cells[6].textContent = entrySize(a);
        }
        frag.appendChild(tr);
      }
    }
    bookBody.replaceChildren(frag);
  }

  function setStat(el, text, bull, bear) {
    el.textContent = text;
    el.className = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
  }

  // Bounds are strict, and a missing value is neither side of them.
  const above = (v, bound) => v !== null && v > bound;
  const below = (v, bound) => v !== null && v < bound;

  function showStats(d) {
    const p = num(d.pressure);
    setStat(statPressure, fixed(p, 2), above(p, 1.05), below(p, 0.95));
    const z = num(d.pressure_z);
    setStat(statZscore, signed(z, 2), above(z, 1), below(z, -1));
    const delta = num(d.cumulative_delta);
    setStat(statDelta, signed(delta, 1), above(delta, 0.5), below(delta, -0.5));
    const up = num(d.upticks);
    const down = num(d.downticks);
    const both = up !== null && down !== null;
    const ticks = `\u2191${count(up)} \u2193${count(down)}`;
    setStat(statTicks, ticks, both && up > down + 2, both && down > up + 2);
  }

  function resetStats() {
    for (const el of [statPressure, statZscore, statDelta, statTicks]) setStat(el, '--');
  }

  function showTopOfBook(d) {
    tobBid.textContent = fixed(d.best_bid, 4);
    tobAsk.textContent = fixed(d.best_ask, 4);
    tobSpread.textContent = fixed(d.spread, 4);
  }

  function clearTopOfBook() {
    tobBid.textContent = '--';
    tobAsk.textContent = '--';
    tobSpread.textContent = '--';
  }

  function showFooter(d) {
    updateCount.textContent = `Updates: ${count(d.update_count)}`;
    spreadDisplay.textContent = isNum(d.spread) ? `Spread: $${d.spread.toFixed(4)}` : 'Spread: --';
  }

  // Feed health: age and rate are measured here, from when depth updates arrive, and drawn by a
  // once-a-second tick that runs only while connected.
  let lastDepthAt = null;
  let rateSamples = [];
  let healthTimer = null;

  function noteDepthArrival(d) {
    const at = now();
    lastDepthAt = at;
    const n = num(d.update_count);
    if (n === null) return;
    const last = rateSamples[rateSamples.length - 1];
    // A smaller count means the book started over; its history says nothing about this one.
    if (last !== undefined && n < last.n) rateSamples = [];
    rateSamples.push({t: at, n});
    // Pruned here too: updates may arrive while no tick runs.
    dropOldSamples(at);
  }

  function showBookHealth(d) {
    showResets(`Resets: ${d.resets === undefined ? 0 : count(d.resets)}`);
    const bid = num(d.best_bid);
    const ask = num(d.best_ask);
    let cross = '';
    if (bid !== null && ask !== null) cross = bid > ask ? 'CROSSED' : bid === ask ? 'LOCKED' : '';
    showCross(cross);
  }

  // Cut, not rounded, so the age never reads ahead of the clock.
  function ageText(ms) {
    const tenths = Math.floor(Math.max(0, ms) / 100);
    return tenths < 100 ? `${(tenths / 10).toFixed(1)} s` : `${Math.floor(tenths / 10)} s`;
  }

  // Keeps the newest sample at or before the window's start as the base of the rate.
  function dropOldSamples(at) {
    let drop = 0;
    while (drop + 1 < rateSamples.length && rateSamples[drop + 1].t <= at - RATE_WINDOW_MS) drop++;
    if (drop > 0) rateSamples.splice(0, drop);
  }

  // Updates per second over the last few seconds; a quiet market decays to zero within the window.
  function updateRate(at) {
    dropOldSamples(at);
    if (rateSamples.length === 0) return null;
    const base = rateSamples[0];
    const growth = rateSamples[rateSamples.length - 1].n - base.n;
    const span = at - base.t;
    return span > 0 ? (growth * 1000) / span : 0;
  }

  function drawHealth() {
    const at = now();
    showAge(lastDepthAt === null ? '--' : ageText(at - lastDepthAt));
    const rate = updateRate(at);
    showRate(rate === null ? '--' : `${Math.round(rate)}/s`);
  }

  function runHealthTick(on) {
    if (on) {
      if (healthTimer === null) {
        healthTimer = setInterval(() => guarded('feed health', drawHealth), TICK_MS);
      }
      drawHealth();
    } else {
      clearInterval(healthTimer);
      healthTimer = null;
      showAge('--');
      showRate('--');
    }
  }

  function onDepthUpdate(d) {
    guarded('feed health', () => noteDepthArrival(d));
    guarded('book', () => drawBook(list(d.bids), list(d.asks)));
    guarded('top of book', () => showTopOfBook(d));
    guarded('footer', () => {
      showFooter(d);
      showBookHealth(d);
    });
    guarded('statistics', () => showStats(d));
  }

  // Prints of one burst (the host may deliver many in one script call) are collected and added
  // in one step once the burst is over.
  const tapeTemplate = makeRow(['', 'tas-flat', 'tas-flat', '']);
  let pendingPrints = [];
  let tapeFlushQueued = false;

  function onTradeUpdate(t) {
    const price = num(t.price);
    let cls = 'tas-flat';
    if (price !== null) {
      if (lastTradePrice !== null && price !== lastTradePrice) {
        cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
      }
      lastTradePrice = price;
    }
    pendingPrints.push({
      time: text(t.time),
      price: fixed(price, 4),
      size: count(t.size),
      exchange: text(t.exchange),
      cls,
    });
    if (!tapeFlushQueued) {
      tapeFlushQueued = true;
      queueMicrotask(() => guarded('tape', flushTape));
    }
  }

  function flushTape() {
    tapeFlushQueued = false;
    const prints = pendingPrints;
    pendingPrints = [];
    if (prints.length === 0) return;
    // Prints that would be trimmed straight away are never built.
    const oldest = Math.max(0, prints.length - MAX_TAS_ROWS);
    const frag = document.createDocumentFragment();
    for (let i = prints.length - 1; i >= oldest; i--) {
      const p = prints[i];
      const tr = tapeTemplate.cloneNode(true);
      const cells = tr.cells;
      cells[0].textContent = p.time;
      cells[1].textContent = p.price;
      cells[2].textContent = p.size;
      cells[3].textContent = p.exchange;
      if (p.cls !== 'tas-flat') {
        cells[1].className = p.cls;
        cells[2].className = p.cls;
      }
      frag.appendChild(tr);
    }
    tasBody.prepend(frag);
    const rows = tasBody.rows;
    if (rows.length > MAX_TAS_ROWS) {
      const range = document.createRange();
      range.setStartBefore(rows[MAX_TAS_ROWS]);
      range.setEndAfter(tasBody.lastChild);
      range.deleteContents();
    }
  }

  function clearTape() {
    lastTradePrice = null;
    pendingPrints = [];
    tasBody.replaceChildren();
  }

  // A new feed: nothing drawn from the previous one may pass for the new one.
  function clearFeed() {
    clearTape();
    resetStats();
    clearTopOfBook();
    bookBody.replaceChildren();
    showCross('');
    lastDepthAt = null;
    rateSamples = [];
  }

  function setStatusText(text, title) {
    statusText.textContent = text;
    if (title) statusText.title = title;
    else statusText.removeAttribute('title');
  }

  // The reconnect countdown runs from a deadline, so a late timer never shows a wrong number.
  let countdownTimer = null;

  function stopCountdown() {
    clearInterval(countdownTimer);
    countdownTimer = null;
  }

  function showReconnecting(retryIn, attempt, reason) {
    const tryText = isNum(attempt) ? ` (try ${attempt})` : '';
    const waiting = `Reconnecting${tryText}\u2026`;
    const seconds = isNum(retryIn) ? Math.max(0, Math.ceil(retryIn)) : 0;
    if (seconds === 0) {
      setStatusText(waiting, reason);
      return;
    }
    const deadline = now() + seconds * 1000;
    setStatusText(`Reconnecting in ${seconds} s${tryText}`, reason);
    countdownTimer = setInterval(() => {
      const left = Math.max(0, Math.ceil((deadline - now()) / 1000));
      if (left > 0) {
        setStatusText(`Reconnecting in ${left} s${tryText}`, reason);
      } else {
        stopCountdown();
        setStatusText(waiting, reason);
      }
    }, 1000);
  }

  // `initial` is the state read at start: its feed is the one already on screen.
  function showStatus(s, initial = false) {
    const feed = num(s.feed);
    if (feed !== null) {
      if (!initial && lastFeed !== null && feed !== lastFeed) clearFeed();
      lastFeed = feed;
    }
    // Older hosts send only "connected".
    let state = s.state;
    if (!STATES.has(state)) state = s.connected === true ? 'connected' : 'disconnected';
    const reason = typeof s.reason === 'string' && s.reason !== '' ? s.reason : null;
    connected = state !== 'disconnected';

    stopCountdown();
    if (state === 'connected') {
      const symbol = text(s.symbol);
      setStatusText(symbol || 'Connected', reason);
      statusDot.className = 'connected';
    } else if (state === 'disconnected') {
      setStatusText(reason ?? 'Disconnected', reason);
      statusDot.className = 'disconnected';
    } else {
      if (state === 'offline') setStatusText('Gateway offline', reason);
      else showReconnecting(s.retry_in, s.attempt, reason);
      statusDot.className = 'reconnecting';
    }
    bookContainer.classList.toggle('stale', state !== 'connected');

    connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
    if (connected) connectBtn.className = 'connected';
    else connectBtn.removeAttribute('class');
    connectBtn.disabled = false;

    runHealthTick(state === 'connected');
  }

  function showCompany(info) {
    const industry = text(info.industry);
    const category = text(info.category);
    let line = text(info.long_name);
    if (industry !== '' || category !== '') line += ` | ${industry} / ${category}`;
    companyInfo.textContent = line;
  }

  function showError(e) {
    stopCountdown();
    const message = `Error: ${errorText(e)}`;
    setStatusText(message, message);
  }

  async function connect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '') return;
    symbolInput.value = symbol;
    stopCountdown();
    setStatusText('Connecting\u2026');
    connectBtn.disabled = true;
    clearTape();
    resetStats();
    try {
      await bridge.invoke('connect', {symbol});
    } catch (e) {
      showError(e);
      connectBtn.disabled = false;
    }
  }

  async function disconnect() {
    connectBtn.disabled = true;
    try {
      await bridge.invoke('disconnect', {});
    } catch (e) {
      showError(e);
    } finally {
      connectBtn.disabled = false;
    }
  }

  function showDepth(depth) {
    depthSlider.value = String(depth);
    depthValue.textContent = String(depth);
  }

  function stepDepth(delta) {
    const current = Number(depthSlider.value);
    const next = Math.min(Math.max(current + delta, 1), Number(depthSlider.max));
    if (next === current) return;
    showDepth(next);
    fire('set_depth', {depth: next});
  }

  symbolInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) connect();
  });

  connectBtn.addEventListener('click', () => {
    if (connected) disconnect();
    else connect();
  });

  depthSlider.addEventListener('input', () => {
    depthValue.textContent = depthSlider.value;
    fire('set_depth', {depth: Number(depthSlider.value)});
  });

  aotCheckbox.addEventListener('change', () => {
    fire('set_always_on_top', {enabled: aotCheckbox.checked});
  });

  document.addEventListener('keydown', (e) => {
    if (document.activeElement === symbolInput) return;
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      fire('close_window', {});
    } else if (e.key === '+' || e.key === '=') {
      stepDepth(1);
    } else if (e.key === '-') {
      stepDepth(-1);
    }
  });

  // A handler never throws back into the bridge, which may be delivering a whole batch.
  const listen = (event, handler) =>
    bridge.listen(event, (e) => guarded(event, () => handler(record(record(e).payload))));

  listen('depth-update', onDepthUpdate);
  listen('connection-status', (s) => showStatus(s));
  listen('company-info', showCompany);
  listen('trade-update', onTradeUpdate);

  async function init() {
    try {
      const state = record(await bridge.invoke('get_state', {}));
      if (typeof state.symbol === 'string' && state.symbol !== '') symbolInput.value = state.symbol;
      if (isNum(state.depth)) showDepth(state.depth);
      if (state.connected === true || STATES.has(state.state)) showStatus(state, true);
      if (state.company_info != null) showCompany(record(state.company_info));
    } catch (e) {
      console.error('init failed:', errorText(e));
    }
    if (!connected) symbolInput.focus();
  }

  init();
})();
