// The price ladder: the book on a fixed price axis, one row per tick, with the volume traded at
// each price. Drawn from the same levels as the levels view; rows are kept and a cell is written
// only when what it shows changes. Each row stands for one tick (`tick` in its row object), so
// more columns per price can be added beside the sizes.
import {byId, guarded, makeRow, setCell} from './draw.js';
import {inFrame} from './frames.js';
import {
  ROUND, depthFor, insideTick, ladderRows, nextTop, sideByTick, tickGrid, volumeAtPrice,
} from './ladder_grid.js';
import {NO_ENTRIES, num, text} from './values.js';

const container = byId('book-container');
const bookTable = byId('book-table');
const ladderTable = byId('ladder-table');
const ladderBody = byId('ladder-body');
const ladderBtn = byId('ladder-btn');

const rowTemplate = makeRow(['lad-bid', 'lad-price', 'lad-ask', 'lad-vol']);
// The rows' height in the style sheet; measured once a row is laid out.
const DEFAULT_ROW_PX = 20;

let shown = false;
let grid = tickGrid(null);
// The tick of the top row; null until a book gives the inside.
let top = null;
let rowPx = 0;
let rows = [];
let bids = NO_ENTRIES;
let asks = NO_ENTRIES;
const volumes = volumeAtPrice();
let depthListener = () => {};

export const ladderShown = () => shown;
export const ladderDepth = () => depthFor(Math.max(rows.length, 1));

// `fn(depth)`: the levels a side the ladder needs, when it shows or its rows change; null when
// it gives way to the levels view.
export function onLadderDepth(fn) {
  depthListener = fn;
}

function ladderRow() {
  const tr = rowTemplate.cloneNode(true);
  return {
    tr, cells: [...tr.cells], texts: ['', '', '', ''], price: null, marks: '',
    bidBar: 0, askBar: 0, split: '', buy: '', sell: '',
  };
}

function setBar(row, k, key, width) {
  if (row[key] === width) return;
  row[key] = width;
  row.cells[k].style.backgroundSize = `${width}% 100%`;
}

function writeRow(row, d) {
  if (row.price !== d.price) {
    row.price = d.price;
    if (d.price === '') row.tr.removeAttribute('data-price');
    else row.tr.dataset.price = d.price;
  }
  setCell(row, 0, d.bid);
  setCell(row, 1, d.price);
  setCell(row, 2, d.ask);
  setCell(row, 3, d.vol);
  if (row.marks !== d.marks) {
    row.marks = d.marks;
    row.tr.className = d.marks;
  }
  setBar(row, 0, 'bidBar', d.bidBar);
  setBar(row, 2, 'askBar', d.askBar);
  const vol = row.cells[3];
  if (row.split !== d.split) {
    row.split = d.split;
    vol.style.backgroundSize = d.split;
  }
  // Bought and sold apart, for anyone reading the window by script.
  const buy = d.vol === '' ? '' : String(d.buy);
  const sell = d.vol === '' ? '' : String(d.sell);
  if (row.buy !== buy || row.sell !== sell) {
    row.buy = buy;
    row.sell = sell;
    if (buy === '') {
      vol.removeAttribute('data-buy');
      vol.removeAttribute('data-sell');
    } else {
      vol.dataset.buy = buy;
      vol.dataset.sell = sell;
    }
  }
}

function draw() {
  if (!shown) return;
  const mid = insideTick(sideByTick(bids, grid, ROUND.bid).best,
    sideByTick(asks, grid, ROUND.ask).best);
  top = nextTop(top, rows.length, mid);
  const shownRows = ladderRows({top, rows: rows.length, grid, bids, asks, volumes});
  for (let i = 0; i < rows.length; i++) writeRow(rows[i], shownRows[i]);
}

// As many rows as the book's area holds below the header, without scrolling.
function rowsThatFit() {
  const head = ladderTable.tHead.getBoundingClientRect().height;
  return Math.max(1, Math.floor((container.clientHeight - head) / (rowPx || DEFAULT_ROW_PX)));
}

// Fits the rows to the area; true when their number changed.
function fitRows() {
  let want = rowsThatFit();
  if (rowPx === 0) {
    if (rows.length === 0) {
      rows.push(ladderRow());
      ladderBody.appendChild(rows[0].tr);
    }
    rowPx = rows[0].tr.getBoundingClientRect().height || DEFAULT_ROW_PX;
    want = rowsThatFit();
  }
  if (want === rows.length) return false;
  if (want > rows.length) {
    const added = document.createDocumentFragment();
    while (rows.length < want) {
      const row = ladderRow();
      rows.push(row);
      added.appendChild(row.tr);
    }
    ladderBody.appendChild(added);
  } else {
    for (const row of rows.splice(want)) row.tr.remove();
  }
  return true;
}

function setShown(on) {
  if (on === shown) return;
  shown = on;
  bookTable.hidden = on;
  ladderTable.hidden = !on;
  container.classList.toggle('ladder-shown', on);
  ladderBtn.classList.toggle('active', on);
  ladderBtn.setAttribute('aria-pressed', String(on));
  if (on) {
    resizes.observe(container, {box: 'border-box'});
    container.scrollTop = 0;
    fitRows();
    top = null;
    draw();
  }
  if (!on) resizes.unobserve(container);
  depthListener(on ? ladderDepth() : null);
}

export const toggleLadder = () => setShown(!shown);

// Centres the axis on the inside now.
export function recentreLadder() {
  if (!shown) return;
  top = null;
  draw();
}

// Every book, shown or not: the ladder is drawn from the last one when it comes into view.
export function drawLadder(nextBids, nextAsks) {
  bids = nextBids;
  asks = nextAsks;
  draw();
}

// The contract's minimum tick (null or junk: a cent). A new grid centres afresh.
export function setLadderTick(minTick) {
  const next = tickGrid(num(minTick));
  if (next.keys === grid.keys && next.decimals === grid.decimals) return;
  grid = next;
  volumes.setGrid(grid);
  top = null;
  draw();
}

// Prints are drawn in the book's frame, once for all that came before it.
export function noteLadderPrint(t) {
  if (volumes.add(num(t.price), num(t.size), text(t.side)) === null || !shown) return;
  inFrame('book', draw);
}

// A new feed: its book comes afresh; the traded volume goes with the tape unless it is kept.
export function clearLadder(keepVolumes = false) {
  bids = NO_ENTRIES;
  asks = NO_ENTRIES;
  top = null;
  if (!keepVolumes) volumes.clear();
  draw();
}

export function clearLadderVolumes() {
  volumes.clear();
  draw();
}

ladderBtn.addEventListener('click', () => {
  toggleLadder();
  // The keys work on at once; a focused button would take Space and Enter.
  ladderBtn.blur();
});

// A click on an inside row centres the axis on it.
ladderBody.addEventListener('click', (e) => {
  const tr = e.target instanceof Element ? e.target.closest('tr') : null;
  if (tr?.classList.contains('lad-best-bid') || tr?.classList.contains('lad-best-ask')) {
    recentreLadder();
  }
});

// Refitted in the next frame, not in the observer's own turn: rows added or taken there would
// resize what it observes within the same frame. Observed only while the ladder shows, and by
// its border box: WebKit reports a resize loop to the page's fault handler when the levels
// view's own changes (a scroll bar, a line above it coming or going) resize an observed box.
let refitQueued = false;
const resizes = new ResizeObserver(() => {
  if (refitQueued) return;
  refitQueued = true;
  requestAnimationFrame(() => guarded('ladder', () => {
    refitQueued = false;
    if (!shown || !fitRows()) return;
    top = null;
    draw();
    depthListener(ladderDepth());
  }));
});
