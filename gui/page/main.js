'use strict';

(() => {
  const MAX_TAS_ROWS = 200;
  const NO_ENTRIES = [];
  const bridge = window.ostrel;

  let connected = false;
  let lastTradePrice = null;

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
  const bookBody = byId('book-body');
  const tobBid = byId('tob-bid');
  const tobSpread = byId('tob-spread');
  const tobAsk = byId('tob-ask');
  const tasBody = byId('tas-body');
  const spreadDisplay = byId('spread-display');
  const updateCount = byId('update-count');

  const fixed = (v, n) => (v == null ? '--' : v.toFixed(n));
  const signed = (v, n) => (v == null ? '--' : (v >= 0 ? '+' : '') + v.toFixed(n));
  const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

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

  function drawBook(bids, asks) {
    const frag = document.createDocumentFragment();
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEntries = (bid && bid.exchanges) || NO_ENTRIES;
      const askEntries = (ask && ask.exchanges) || NO_ENTRIES;
      const rows = Math.max(bidEntries.length, askEntries.length, 1);
      const band = i % 2 === 0 ? 'level-even' : 'level-odd';
      for (let s = 0; s < rows; s++) {
        const tr = levelTemplate.cloneNode(true);
        tr.className = band;
        const cells = tr.cells;
        const b = bidEntries[s];
        const a = askEntries[s];
        if (b) {
          cells[0].textContent = b[1];
          cells[1].textContent = b[0] || 'L1';
        }
        if (s === 0 && bid) cells[2].textContent = bid.price.toFixed(4);
        if (s === 0 && ask) cells[4].textContent = ask.price.toFixed(4);
        if (a) {
          cells[5].textContent = a[0] || 'L1';
          cells[6].textContent = a[1];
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

  function showStats(d) {
    const p = d.pressure;
    setStat(statPressure, fixed(p, 2), p > 1.05, p < 0.95);
    const z = d.pressure_z;
    setStat(statZscore, signed(z, 2), z != null && z > 1, z != null && z < -1);
    const delta = d.cumulative_delta;
    setStat(statDelta, signed(delta, 1), delta > 0.5, delta < -0.5);
    const up = d.upticks;
    const down = d.downticks;
    setStat(statTicks, `\u2191${up} \u2193${down}`, up > down + 2, down > up + 2);
  }

  function resetStats() {
    for (const el of [statPressure, statZscore, statDelta, statTicks]) setStat(el, '--');
  }

  function onDepthUpdate(d) {
    drawBook(d.bids || NO_ENTRIES, d.asks || NO_ENTRIES);
    tobBid.textContent = fixed(d.best_bid, 4);
    tobAsk.textContent = fixed(d.best_ask, 4);
    tobSpread.textContent = fixed(d.spread, 4);
    updateCount.textContent = `Updates: ${d.update_count}`;
    spreadDisplay.textContent = d.spread == null ? 'Spread: --' : `Spread: $${d.spread.toFixed(4)}`;
    showStats(d);
  }

  function onTradeUpdate(t) {
    const price = t.price;
    let cls = 'tas-flat';
    if (lastTradePrice !== null && price !== lastTradePrice) {
      cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
    }
    lastTradePrice = price;
    const tr = makeRow(['', cls, cls, '']);
    const cells = tr.cells;
    cells[0].textContent = t.time ?? '';
    cells[1].textContent = price.toFixed(4);
    cells[2].textContent = t.size;
    cells[3].textContent = t.exchange ?? '';
    tasBody.prepend(tr);
    while (tasBody.rows.length > MAX_TAS_ROWS) tasBody.lastElementChild.remove();
  }

  function showConnection(isConnected, symbol) {
    connected = isConnected;
    statusDot.className = connected ? 'connected' : 'disconnected';
    statusText.textContent = connected ? symbol || 'Connected' : 'Disconnected';
    connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
    if (connected) connectBtn.className = 'connected';
    else connectBtn.removeAttribute('class');
    connectBtn.disabled = false;
  }

  function showCompany(info) {
    const industry = info.industry ?? '';
    const category = info.category ?? '';
    let text = info.long_name ?? '';
    if (industry !== '' || category !== '') text += ` | ${industry} / ${category}`;
    companyInfo.textContent = text;
  }

  async function connect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '') return;
    symbolInput.value = symbol;
    statusText.textContent = 'Connecting\u2026';
    connectBtn.disabled = true;
    lastTradePrice = null;
    tasBody.replaceChildren();
    resetStats();
    try {
      await bridge.invoke('connect', {symbol});
    } catch (e) {
      statusText.textContent = `Error: ${errorText(e)}`;
      connectBtn.disabled = false;
    }
  }

  async function disconnect() {
    connectBtn.disabled = true;
    try {
      await bridge.invoke('disconnect', {});
    } catch (e) {
      statusText.textContent = `Error: ${errorText(e)}`;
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

  bridge.listen('depth-update', (e) => onDepthUpdate(e.payload));
  bridge.listen('connection-status', (e) => showConnection(e.payload.connected, e.payload.symbol));
  bridge.listen('company-info', (e) => showCompany(e.payload));
  bridge.listen('trade-update', (e) => onTradeUpdate(e.payload));

  async function init() {
    try {
      const state = await bridge.invoke('get_state', {});
      if (typeof state.symbol === 'string' && state.symbol !== '') symbolInput.value = state.symbol;
      showDepth(state.depth);
      if (state.connected) showConnection(true, state.symbol);
      if (state.company_info != null) showCompany(state.company_info);
    } catch (e) {
      console.error('init failed:', errorText(e));
    }
    if (!connected) symbolInput.focus();
  }

  init();
})();
