// The book's levels and its top-of-book row.
import {byId, makeRow, setCell, textSlot} from './draw.js';
import {NO_ENTRIES, count, fixed, isNum, list, now, text} from './values.js';

const bookBody = byId('book-body');
const tobBid = byId('tob-bid');
const tobSpread = byId('tob-spread');
const tobAsk = byId('tob-ask');
const tobBidSize = byId('tob-bid-size');
const tobAskSize = byId('tob-ask-size');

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

// The row object of each row element on screen, for the pointer.
const rowOf = new WeakMap();

function bookRow() {
  const tr = levelTemplate.cloneNode(true);
  const c = tr.cells;
  const cells = [c[0], c[1], c[2], c[4], c[5], c[6]];
  const row = {
    tr, band: '', cells, texts: ['', '', '', '', '', ''],
    // Per side: the level's bar width (percent), its "Total N" title (written to the cell only
    // when the pointer comes to it), and on a level's first row its pulled-or-stacked mark.
    bars: [0, 0], titles: ['', ''], marks: ['', ''], markClasses: ['', ''],
    // The price text of the level whose mark the row shows.
    markPrices: ['', ''],
  };
  rowOf.set(tr, row);
  return row;
}

// Sides of a row: the size cell each side's level draws its bar, title and mark on.
const BID = 0;
const ASK = 1;
const SIZE_CELL = [0, 5];
const SIZE_CLASS = ['bid-size', 'ask-size'];

const totalOf = (level) => (level != null && isNum(level.total_size) ? level.total_size : null);

// The largest level total shown on either side: the bars' full width.
function largestTotal(bids, asks) {
  let largest = 0;
  for (const levels of [bids, asks]) {
    for (const level of levels) {
      const total = totalOf(level);
      if (total !== null && total > largest) largest = total;
    }
  }
  return largest;
}

// In steps of BAR_STEP percent: a bar moves in steps the eye can see, and a total that barely
// changed writes nothing (on a busy book most totals change on every update). A background size
// repaints the cell; it never moves anything.
const BAR_STEP = 5;

function setBar(row, side, width) {
  if (row.bars[side] === width) return;
  row.bars[side] = width;
  row.cells[SIZE_CELL[side]].style.backgroundSize = `${width}% 100%`;
}

// A title nobody looks at costs a write per row and update: it is kept with the row and put on
// the cell when the pointer reaches it.
function showTitle(td, title) {
  if ((td.getAttribute('title') ?? '') === title) return;
  if (title === '') td.removeAttribute('title');
  else td.title = title;
}

bookBody.addEventListener('mouseover', (e) => {
  const td = e.target instanceof Element ? e.target.closest('td') : null;
  const row = td !== null ? rowOf.get(td.parentElement) : undefined;
  if (row === undefined) return;
  // Cells 0 and 6 of the row are the size cells.
  const side = td.cellIndex === 0 ? BID : td.cellIndex === 6 ? ASK : -1;
  if (side >= 0) showTitle(td, row.titles[side]);
});

// Liquidity added (+) or pulled (-) at the level over the last ten seconds, prints aside; shown
// only beyond a fifth of the level's total. A measure over ten seconds is redrawn once a second
// (and at once on a row that now shows another level), with two significant digits: redrawn on
// every update of a busy book it cost the window more than the rest of the book.
const PULL_STACK_SHARE = 0.2;
const MARK_EVERY_MS = 1000;
let marksDrawnAt = -Infinity;

function compact(v) {
  const sign = v > 0 ? '+' : '\u2212';
  const a = Math.abs(v);
  if (a >= 1e6) return `${sign}${(a / 1e6).toFixed(1)}M`;
  if (a >= 1e4) return `${sign}${Math.round(a / 1e3)}k`;
  if (a >= 1e3) return `${sign}${(a / 1e3).toFixed(1)}k`;
  if (a >= 100) return `${sign}${Math.round(a / 10) * 10}`;
  return `${sign}${a}`;
}

function pullStackMark(level) {
  const ps = level != null && isNum(level.pull_stack) ? level.pull_stack : 0;
  const total = totalOf(level) ?? 0;
  const bound = PULL_STACK_SHARE * Math.max(total, 0);
  if (ps > bound && ps > 0) return ['ps-stack', compact(ps)];
  if (ps < -bound && ps < 0) return ['ps-pull', compact(ps)];
  return ['', ''];
}

function setMark(row, side, [cls, mark]) {
  if (row.marks[side] === mark && row.markClasses[side] === cls) return;
  row.marks[side] = mark;
  row.markClasses[side] = cls;
  const td = row.cells[SIZE_CELL[side]];
  td.className = cls === '' ? SIZE_CLASS[side] : `${SIZE_CLASS[side]} ${cls}`;
  if (mark === '') td.removeAttribute('data-ps');
  else td.dataset.ps = mark;
}

const NO_MARK = ['', ''];

export function drawBook(bids, asks) {
  // Something else emptied the book (a new feed): the kept rows are no longer on screen.
  if (bookRows.length !== bookBody.rows.length) {
    bookBody.replaceChildren();
    bookRows = [];
  }
  const kept = bookRows.length;
  let added = null;
  let r = 0;
  const levels = Math.max(bids.length, asks.length);
  const largest = largestTotal(bids, asks);
  const barOf = (level) => {
    const total = totalOf(level);
    return total !== null && total > 0 && largest > 0
      ? BAR_STEP * Math.round((100 / BAR_STEP) * (total / largest)) : 0;
  };
  const titleOf = (level) => (totalOf(level) !== null ? `Total ${level.total_size}` : '');
  const at = now();
  const markPass = at - marksDrawnAt >= MARK_EVERY_MS;
  if (markPass) marksDrawnAt = at;
  const mark = (row, side, price, level) => {
    if (!markPass && row.markPrices[side] === price) return;
    row.markPrices[side] = price;
    setMark(row, side, price === '' ? NO_MARK : pullStackMark(level));
  };
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidEntries = entriesOf(bid);
    const askEntries = entriesOf(ask);
    const rows = Math.max(bidEntries.length, askEntries.length, 1);
    const band = i % 2 === 0 ? 'level-even' : 'level-odd';
    const bidBar = barOf(bid);
    const askBar = barOf(ask);
    const bidTitle = titleOf(bid);
    const askTitle = titleOf(ask);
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
      const bidPrice = s === 0 && bid != null ? fixed(bid.price, 4) : '';
      const askPrice = s === 0 && ask != null ? fixed(ask.price, 4) : '';
      setCell(row, 2, bidPrice);
      setCell(row, 3, askPrice);
      setCell(row, 4, a != null ? entryName(a) : '');
      setCell(row, 5, a != null ? entrySize(a) : '');
      setBar(row, BID, bidBar);
      setBar(row, ASK, askBar);
      row.titles[BID] = bidTitle;
      row.titles[ASK] = askTitle;
      mark(row, BID, bidPrice, bid);
      mark(row, ASK, askPrice, ask);
    }
  }
  if (r < kept) {
    for (let k = kept - 1; k >= r; k--) bookRows[k].tr.remove();
    bookRows.length = r;
  }
  if (added !== null) bookBody.appendChild(added);
}

export function clearBook() {
  bookBody.replaceChildren();
}

const showBid = textSlot(tobBid);
const showSpread = textSlot(tobSpread);
const showAsk = textSlot(tobAsk);
const showBidSize = textSlot(tobBidSize);
const showAskSize = textSlot(tobAskSize);

// The size at the inside: the best level's total.
const insideSize = (levels) => {
  const total = totalOf(list(levels)[0]);
  return total !== null ? String(total) : '';
};

export function showTopOfBook(d) {
  showBid(fixed(d.best_bid, 4));
  showAsk(fixed(d.best_ask, 4));
  showSpread(fixed(d.spread, 4));
  showBidSize(insideSize(d.bids));
  showAskSize(insideSize(d.asks));
}

export function clearTopOfBook() {
  showBid('--');
  showAsk('--');
  showSpread('--');
  showBidSize('');
  showAskSize('');
}
