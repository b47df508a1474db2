'use strict';

(() => {
  const MAX_TAS_ROWS = 200;
  const RATE_WINDOW_MS = 3000;
  const TICK_MS = 1000;
  const NO_ENTRIES = [];
  const STATES = new Set(['connected', 'disconnected', 'connecting', 'reconnecting', 'offline']);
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
  const statusHint = byId('status-hint');
  const depthSlider = byId('depth-slider');
  const depthValue = byId('depth-value');
  const aotCheckbox = byId('aot-checkbox');
  const companyInfo = byId('company-info');
  const venueCoverage = byId('venue-coverage');
  const pressureSpark = byId('pressure-spark');
  const statPressure = byId('stat-pressure');
  const statZscore = byId('stat-zscore');
  const statDelta = byId('stat-delta');
  const statTicks = byId('stat-ticks');
  const bookContainer = byId('book-container');
  const statsBar = byId('stats-bar');
  const tasScroll = byId('tas-scroll');
  const tasNote = byId('tas-note');
  const tasClock = byId('tas-clock');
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

  // The rows on screen, kept between updates so an update writes only the cells and bands that
  // differ. Each holds its six data cells (the separator never changes) and the texts they show,
  // so nothing is read back from the DOM.
  let bookRows = [];

  function bookRow() {
    const tr = levelTemplate.cloneNode(true);
    const c = tr.cells;
    const cells = [c[0], c[1], c[2], c[4], c[5], c[6]];
    return {tr, band: '', cells, texts: ['', '', '', '', '', '']};
  }

  // An empty cell holds no text node, as in a row built afresh; otherwise the node is reused.
  function setCell(row, k, value) {
    if (row.texts[k] === value) return;
    row.texts[k] = value;
    const td = row.cells[k];
    const node = td.firstChild;
    if (value !== '' && node !== null) node.data = value;
    else td.textContent = value;
  }

  function drawBook(bids, asks) {
    // Something else emptied the book (a new feed): the kept rows are no longer on screen.
    if (bookRows.length !== bookBody.rows.length) {
      bookBody.replaceChildren();
      bookRows = [];
    }
    const kept = bookRows.length;
    let added = null;
    let r = 0;
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEntries = entriesOf(bid);
      const askEntries = entriesOf(ask);
      const rows = Math.max(bidEntries.length, askEntries.length, 1);
      const band = i % 2 === 0 ? 'level-even' : 'level-odd';
      for (let s = 0; s < rows; s++, r++) {
        let row = bookRows[r];
        if (row === undefined) {
          row = bookRow();
          bookRows.push(row);
          // Filled before it is inserted, with the other new rows in one step.
          (added ??= document.createDocumentFragment()).appendChild(row.tr);
        }
        if (row.band !== band) {
          row.band = band;
          row.tr.className = band;
        }
        const b = bidEntries[s];
        const a = askEntries[s];
        setCell(row, 0, b != null ? entrySize(b) : '');
        setCell(row, 1, b != null ? entryName(b) : '');
        setCell(row, 2, s === 0 && bid != null ? fixed(bid.price, 4) : '');
        setCell(row, 3, s === 0 && ask != null ? fixed(ask.price, 4) : '');
        setCell(row, 4, a != null ? entryName(a) : '');
        setCell(row, 5, a != null ? entrySize(a) : '');
      }
    }
    if (r < kept) {
      for (let k = kept - 1; k >= r; k--) bookRows[k].tr.remove();
      bookRows.length = r;
    }
    if (added !== null) bookBody.appendChild(added);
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
    clearSpark();
  }

  // Pressure history: the last 5 minutes in one bucket per pixel column, each the mean of
  // log(pressure), so a ratio and its inverse lie the same distance either side of the axis.
  // Updates may come 60 times a second: one costs a bucket update and a redraw of 120 points.
  const SPARK_WIDTH = 120;
  const SPARK_HEIGHT = 18;
  const SPARK_BUCKETS = SPARK_WIDTH;
  const SPARK_BUCKET_MS = (5 * 60 * 1000) / SPARK_BUCKETS;
  const SPARK_LIMIT = Math.log(10);
  // The scale follows the largest swing shown, but a calm book stays a calm line.
  const SPARK_MIN_SCALE = Math.log(1.1);
  // Slot i holds bucket number sparkIds[i] (time / SPARK_BUCKET_MS), or -1.
  const sparkIds = new Float64Array(SPARK_BUCKETS).fill(-1);
  const sparkSums = new Float64Array(SPARK_BUCKETS);
  const sparkCounts = new Uint32Array(SPARK_BUCKETS);
  const sparkMeans = new Float64Array(SPARK_BUCKETS);
  let spark = null;

  // Set up at the first draw: sizes for the screen's pixel ratio and the book's colours.
  function sparkSetup() {
    if (spark !== null) return spark;
    const ratio = window.devicePixelRatio || 1;
    if (ratio !== 1) {
      pressureSpark.width = Math.round(SPARK_WIDTH * ratio);
      pressureSpark.height = Math.round(SPARK_HEIGHT * ratio);
    }
    const ctx = pressureSpark.getContext('2d');
    ctx.setTransform(pressureSpark.width / SPARK_WIDTH, 0, 0,
      pressureSpark.height / SPARK_HEIGHT, 0, 0);
    const root = getComputedStyle(document.documentElement);
    spark = {
      ctx,
      bid: getComputedStyle(tobBid).color,
      ask: getComputedStyle(tobAsk).color,
      axis: root.getPropertyValue('--border-color').trim() || '#2a2a2a',
    };
    return spark;
  }

  function notePressure(d) {
    const p = num(d.pressure);
    if (p === null || p < 0) return;
    const v = Math.min(SPARK_LIMIT, Math.max(-SPARK_LIMIT, Math.log(p)));
    const bucket = Math.floor(now() / SPARK_BUCKET_MS);
    const slot = bucket % SPARK_BUCKETS;
    if (sparkIds[slot] !== bucket) {
      sparkIds[slot] = bucket;
      sparkSums[slot] = 0;
      sparkCounts[slot] = 0;
    }
    sparkSums[slot] += v;
    sparkCounts[slot]++;
    drawSpark(bucket);
  }

  // The newest bucket is the right-hand column; buckets without updates are bridged.
  function drawSpark(newest) {
    const {ctx, bid, ask, axis} = sparkSetup();
    const first = newest - SPARK_BUCKETS + 1;
    let scale = SPARK_MIN_SCALE;
    for (let i = 0; i < SPARK_BUCKETS; i++) {
      const bucket = first + i;
      const slot = bucket % SPARK_BUCKETS;
      if (bucket < 0 || sparkIds[slot] !== bucket) {
        sparkMeans[i] = NaN;
        continue;
      }
      const mean = sparkSums[slot] / sparkCounts[slot];
      sparkMeans[i] = mean;
      scale = Math.max(scale, Math.abs(mean));
    }
    const mid = SPARK_HEIGHT / 2;
    const reach = mid - 1;
    const line = new Path2D();
    let firstX = null;
    let lastX = 0;
    for (let i = 0; i < SPARK_BUCKETS; i++) {
      const mean = sparkMeans[i];
      if (Number.isNaN(mean)) continue;
      const x = i + 0.5;
      const y = mid - (mean / scale) * reach;
      // Started a pixel early, so a lone point still shows as a short dash.
      if (firstX === null) {
        firstX = x - 1;
        line.moveTo(firstX, y);
      }
      line.lineTo(x, y);
      lastX = x;
    }
    const area = new Path2D(line);
    area.lineTo(lastX, mid);
    area.lineTo(firstX, mid);
    area.closePath();

    ctx.clearRect(0, 0, SPARK_WIDTH, SPARK_HEIGHT);
    ctx.fillStyle = axis;
    ctx.fillRect(0, mid - 0.5, SPARK_WIDTH, 1);
    ctx.lineWidth = 1;
    for (const [top, colour] of [[0, bid], [mid, ask]]) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, top, SPARK_WIDTH, mid);
      ctx.clip();
      ctx.fillStyle = colour;
      ctx.globalAlpha = 0.25;
      ctx.fill(area);
      ctx.globalAlpha = 1;
      ctx.strokeStyle = colour;
      ctx.stroke(line);
      ctx.restore();
    }
  }

  function clearSpark() {
    sparkIds.fill(-1);
    if (spark !== null) spark.ctx.clearRect(0, 0, SPARK_WIDTH, SPARK_HEIGHT);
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
    guarded('pressure history', () => notePressure(d));
  }

  // Prints of one burst (the host may deliver many in one script call) are collected and added
  // in one step once the burst is over.
  const tapeTemplate = makeRow(['', 'tas-flat', 'tas-flat', '']);

  // A print is large when it reaches both the 95th percentile and five times the median of the
  // previous prints of this feed.
  const LARGE_WINDOW = 500;
  const LARGE_MIN_PRINTS = 50;
  const printSizes = sizeWindow(LARGE_WINDOW);

  function isLarge(size) {
    if (printSizes.length < LARGE_MIN_PRINTS || size <= 0) return false;
    return size >= printSizes.quantile(95) && size >= 5 * printSizes.quantile(50);
  }

  // The last `capacity` sizes in arrival order, and the same sizes as a multiset in a treap
  // that counts its subtrees: adding a size, dropping the oldest and a rank look-up each cost
  // O(log n), and nothing is ever sorted.
  function sizeWindow(capacity) {
    const ring = new Float64Array(capacity);
    let oldest = 0;
    let length = 0;
    let root = null;

    const total = (n) => (n === null ? 0 : n.total);
    const fix = (n) => {
      n.total = total(n.left) + n.count + total(n.right);
      return n;
    };
    const rotateRight = (n) => {
      const l = n.left;
      n.left = l.right;
      l.right = fix(n);
      return fix(l);
    };
    const rotateLeft = (n) => {
      const r = n.right;
      n.right = r.left;
      r.left = fix(n);
      return fix(r);
    };
    function insert(n, key) {
      if (n === null) {
        return {key, count: 1, total: 1, priority: Math.random(), left: null, right: null};
      }
      if (key === n.key) {
        n.count++;
      } else if (key < n.key) {
        n.left = insert(n.left, key);
        if (n.left.priority > n.priority) return rotateRight(n);
      } else {
        n.right = insert(n.right, key);
        if (n.right.priority > n.priority) return rotateLeft(n);
      }
      return fix(n);
    }
    // Every key of `a` is below every key of `b`.
    function join(a, b) {
      if (a === null) return b;
      if (b === null) return a;
      if (a.priority > b.priority) {
        a.right = join(a.right, b);
        return fix(a);
      }
      b.left = join(a, b.left);
      return fix(b);
    }
    function remove(n, key) {
      if (key < n.key) n.left = remove(n.left, key);
      else if (key > n.key) n.right = remove(n.right, key);
      else if (n.count > 1) n.count--;
      else return join(n.left, n.right);
      return fix(n);
    }
    // The k-th smallest size, from 0.
    function select(k) {
      let n = root;
      for (;;) {
        const left = total(n.left);
        if (k < left) {
          n = n.left;
        } else if (k < left + n.count) {
          return n.key;
        } else {
          k -= left + n.count;
          n = n.right;
        }
      }
    }

    return {
      get length() {
        return length;
      },
      // Nearest rank: the smallest size that `percent` of the window does not exceed.
      quantile: (percent) => select(Math.max(1, Math.ceil((percent * length) / 100)) - 1),
      push(size) {
        if (length === capacity) {
          root = remove(root, ring[oldest]);
          ring[oldest] = size;
          oldest = (oldest + 1) % capacity;
        } else {
          ring[(oldest + length) % capacity] = size;
          length++;
        }
        root = insert(root, size);
      },
      clear() {
        oldest = 0;
        length = 0;
        root = null;
      },
    };
  }

  // Venues whose depth this feed receives, from the gateway's coverage notice; null without one.
  let depthVenues = null;
  let pendingPrints = [];
  let tapeFlushQueued = false;

  function onTradeUpdate(t) {
    const price = num(t.price);
    const size = num(t.size);
    const exchange = text(t.exchange);
    // Judged on arrival, so every print enters the statistics in order, built into a row or not.
    let large = false;
    if (size !== null && size >= 0) {
      large = isLarge(size);
      printSizes.push(size);
    }
    let cls = 'tas-flat';
    if (price !== null) {
      if (lastTradePrice !== null && price !== lastTradePrice) {
        cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
      }
      lastTradePrice = price;
    }
    pendingPrints.push({
      time: text(t.time),
      unix: num(t.unix_time),
      price: fixed(price, 4),
      size: count(size),
      exchange,
      cls,
      large,
      offbook: depthVenues !== null && !depthVenues.has(exchange),
    });
    if (!tapeFlushQueued) {
      tapeFlushQueued = true;
      queueMicrotask(() => guarded('tape', flushTape));
    }
  }

  // As a fresh cell would hold it: no text node for an empty text.
  function setText(td, value) {
    const node = td.firstChild;
    const single = node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null;
    if (value !== '' && single) {
      node.data = value;
    } else {
      td.textContent = value;
    }
  }

  // The tape's clock: UTC as the host writes it, or New York time (the exchange's clock) from the
  // print's Unix time, daylight saving included. For this run only.
  let newYorkClock = false;
  const newYorkTime = new Intl.DateTimeFormat('en-GB', {
    timeZone: 'America/New_York',
    hourCycle: 'h23',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });

  function clockText(time, unix) {
    if (!newYorkClock) return time;
    return unix === null ? '--' : newYorkTime.format(new Date(unix * 1000));
  }

  function setTapeClock(newYork) {
    newYorkClock = newYork;
    tasClock.textContent = newYork ? 'Time NY' : 'Time UTC';
    for (const tr of tasBody.rows) {
      if (tr.print !== undefined) setText(tr.cells[0], clockText(tr.print.time, tr.print.unix));
    }
  }

  // A new row or one being reused: every text and class is set, so nothing of an older print stays.
  function fillTapeRow(tr, p) {
    const cells = tr.cells;
    // Kept for a change of the clock.
    tr.print = p;
    setText(cells[0], clockText(p.time, p.unix));
    setText(cells[1], p.price);
    setText(cells[2], p.size);
    setText(cells[3], p.exchange);
    cells[1].className = p.cls;
    cells[2].className = p.cls;
    // The row carries its direction too, for the tint.
    if (p.large) tr.className = `tas-large ${p.cls}`;
    else tr.removeAttribute('class');
    if (p.offbook) cells[3].className = 'tas-offbook';
    else cells[3].removeAttribute('class');
  }

  function flushTape() {
    tapeFlushQueued = false;
    const prints = pendingPrints;
    pendingPrints = [];
    if (prints.length === 0) return;
    // Prints that would be trimmed straight away are never built: a batch from the host may hold
    // more than MAX_TAS_ROWS. They still counted for the large-print statistics on arrival.
    const oldest = Math.max(0, prints.length - MAX_TAS_ROWS);
    // The rows the new ones push off the end are rewritten and moved to the top instead of being
    // dropped and built anew: a busy tape then builds no rows once it is full.
    let spare = Math.max(0, Math.min(prints.length - oldest,
      tasBody.rows.length + prints.length - oldest - MAX_TAS_ROWS));
    const frag = document.createDocumentFragment();
    for (let i = prints.length - 1; i >= oldest; i--) {
      let tr;
      if (spare > 0) {
        tr = tasBody.lastElementChild;
        spare--;
        // A gap row has one cell: it goes, a print row takes its place.
        if (tr.print === undefined) {
          tr.remove();
          tr = tapeTemplate.cloneNode(true);
        }
      } else {
        tr = tapeTemplate.cloneNode(true);
      }
      fillTapeRow(tr, prints[i]);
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

  // Prints may be missing here: the feed was not live for `seconds`.
  function markTapeGap(seconds) {
    guarded('tape', flushTape);
    if (tasBody.rows.length === 0) return;
    const tr = document.createElement('tr');
    tr.className = 'tas-gap';
    const td = document.createElement('td');
    td.colSpan = 4;
    td.textContent = `gap: ${seconds} s`;
    tr.appendChild(td);
    tasBody.prepend(tr);
    if (tasBody.rows.length > MAX_TAS_ROWS) tasBody.lastElementChild.remove();
  }

  function showTapeEnd(reason) {
    const note = text(reason);
    tasNote.textContent = note === '' ? '' : `stopped: ${note}`;
    tasNote.title = note;
  }

  function clearTape() {
    lastTradePrice = null;
    printSizes.clear();
    pendingPrints = [];
    tasBody.replaceChildren();
    showTapeEnd('');
  }

  // A new feed: nothing drawn from the previous one may pass for the new one. A feed that takes
  // over from a lost one of the same symbol keeps the tape, which then shows where it was cut.
  function clearFeed(keepTape = false) {
    if (keepTape) showTapeEnd('');
    else clearTape();
    resetStats();
    clearTopOfBook();
    bookBody.replaceChildren();
    showCross('');
    clearCoverage();
    lastDepthAt = null;
    rateSamples = [];
  }

  // A connect that found nothing to talk to: what to check.
  const CONNECT_HINT = 'Is TWS or IB Gateway running, with API socket clients enabled? ' +
    'Ports: TWS 7497 paper / 7496 live, IB Gateway 4002 paper / 4001 live.';
  const hintFor = (text) =>
    /IBKR connect failed: .*(Connection refused|timed out)/.test(text) ? CONNECT_HINT : '';

  // `error`: the text says what went wrong, shown as an alarm with a hint where one helps.
  function setStatusText(text, title, error = false) {
    statusText.textContent = text;
    const hint = error ? hintFor(text) : '';
    const full = hint ? `${title ?? text}\n${hint}` : title;
    if (full) statusText.title = full;
    else statusText.removeAttribute('title');
    statusText.classList.toggle('status-error', error);
    statusHint.textContent = hint;
  }

  const OFFLINE_TEXT = "Gateway lost the broker's servers; waiting for them\u2026";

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

  // When the feed last stopped being live (lost, reconnecting, offline), while it is not; the
  // symbol it was for.
  let staleSince = null;
  let lastSymbol = null;

  // `initial` is the state read at start: its feed is the one already on screen.
  function showStatus(s, initial = false) {
    // Older hosts send only "connected".
    let state = s.state;
    if (!STATES.has(state)) state = s.connected === true ? 'connected' : 'disconnected';
    const reason = typeof s.reason === 'string' && s.reason !== '' ? s.reason : null;
    const symbol = text(s.symbol);
    // Taking over from a lost feed of the same symbol.
    const recovering = staleSince !== null && symbol === lastSymbol;
    const feed = num(s.feed);
    if (feed !== null) {
      if (!initial && lastFeed !== null && feed !== lastFeed) clearFeed(recovering);
      lastFeed = feed;
    }
    if (state === 'connected') {
      if (recovering && !initial) markTapeGap(Math.round((now() - staleSince) / 1000));
      staleSince = null;
    } else if (staleSince === null && state !== 'connecting' &&
               (state !== 'disconnected' || reason !== null)) {
      // A connect of the user's starts afresh: nothing of an earlier feed is stale yet.
      staleSince = now();
    }
    lastSymbol = symbol;
    connected = state !== 'disconnected';

    stopCountdown();
    if (state === 'connected') {
      setStatusText(symbol || 'Connected', reason);
      statusDot.className = 'connected';
    } else if (state === 'disconnected') {
      setStatusText(reason ?? 'Disconnected', reason, reason !== null);
      statusDot.className = 'disconnected';
    } else if (state === 'connecting') {
      setStatusText(symbol ? `Connecting to ${symbol}\u2026` : 'Connecting\u2026', reason);
      statusDot.className = 'reconnecting';
    } else {
      // 1100: the gateway is up; its own link to the broker is down, and it says when it is back.
      if (state === 'offline') setStatusText(OFFLINE_TEXT, reason);
      else showReconnecting(s.retry_in, s.attempt, reason);
      statusDot.className = 'reconnecting';
    }
    for (const part of [bookContainer, statsBar, tasScroll]) {
      part.classList.toggle('stale', state !== 'connected');
    }

    connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
    if (connected) connectBtn.className = 'connected';
    else connectBtn.removeAttribute('class');
    connectBtn.disabled = false;

    // Counting on while the feed is not live: how old the book on screen is matters most then.
    runHealthTick(state !== 'disconnected' || reason !== null);
  }

  function showCompany(info) {
    const industry = text(info.industry);
    const category = text(info.category);
    let line = text(info.long_name);
    if (industry !== '' || category !== '') line += ` | ${industry} / ${category}`;
    companyInfo.textContent = line;
  }

  const venueNames = (v) => list(v).filter((name) => typeof name === 'string' && name !== '');

  // The gateway's notice of which venues this feed gets as depth, as top of book only, or not
  // at all for want of a permission.
  function showCoverage(c) {
    const depth = venueNames(c.depth);
    const parts = [];
    for (const [label, names] of [
      ['Depth', depth],
      ['Top only', venueNames(c.top)],
      ['No permission', venueNames(c.missing)],
    ]) {
      if (names.length > 0) parts.push(`${label}: ${names.join(', ')}`);
    }
    venueCoverage.textContent = parts.join(' \u00b7 ');
    depthVenues = depth.length > 0 ? new Set(depth) : null;
  }

  function clearCoverage() {
    venueCoverage.textContent = '';
    depthVenues = null;
  }

  function showError(e) {
    stopCountdown();
    const message = `Error: ${errorText(e)}`;
    setStatusText(message, message, true);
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
    clearCoverage();
    // Whatever symbol it was for, it is not this one's until this one's arrives.
    companyInfo.textContent = '';
    staleSince = null;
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
    if (e.key !== 'Enter' || e.isComposing) return;
    // The keys of the window work again at once; a click into the box edits the symbol.
    if (symbolInput.value.trim() !== '') symbolInput.blur();
    connect();
  });

  tasClock.addEventListener('click', () => setTapeClock(!newYorkClock));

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
  listen('venue-coverage', showCoverage);
  listen('tape-ended', (t) => showTapeEnd(t.reason));

  async function init() {
    try {
      const state = record(await bridge.invoke('get_state', {}));
      if (typeof state.symbol === 'string' && state.symbol !== '') symbolInput.value = state.symbol;
      if (isNum(state.depth)) showDepth(state.depth);
      if (state.connected === true || STATES.has(state.state)) showStatus(state, true);
      if (state.company_info != null) showCompany(record(state.company_info));
      if (state.venue_coverage != null) showCoverage(record(state.venue_coverage));
      if (state.tape_end != null) showTapeEnd(state.tape_end);
    } catch (e) {
      console.error('init failed:', errorText(e));
    }
    if (!connected) symbolInput.focus();
  }

  init();
})();
