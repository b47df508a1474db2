// The book's levels and its top-of-book row.
import {byId, makeRow, textSlot} from './draw.js';
import {NO_ENTRIES, count, fixed, isNum, list, text} from './values.js';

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

function bookRow() {
  const tr = levelTemplate.cloneNode(true);
  const c = tr.cells;
  const cells = [c[0], c[1], c[2], c[4], c[5], c[6]];
  return {
    tr, band: '', cells, texts: ['', '', '', '', '', ''],
    // Per side: the level's bar width (percent), its "Total N" title, and on a level's first
    // row its pulled-or-stacked mark.
    bars: [0, 0], titles: ['', ''], marks: ['', ''], markClasses: ['', ''],
  };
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

// Whole percents: a bar moves in steps the eye can see, and a total that barely changed writes
// nothing. A background size repaints the cell; it never moves anything.
function setBar(row, side, width) {
  if (row.bars[side] === width) return;
  row.bars[side] = width;
  row.cells[SIZE_CELL[side]].style.backgroundSize = `${width}% 100%`;
}

function setTitle(row, side, title) {
  if (row.titles[side] === title) return;
  row.titles[side] = title;
  const td = row.cells[SIZE_CELL[side]];
  if (title === '') td.removeAttribute('title');
  else td.title = title;
}

// Liquidity added (+) or pulled (-) at the level over the last ten seconds, prints aside; shown
// only beyond a fifth of the level's total.
const PULL_STACK_SHARE = 0.2;

function compact(v) {
  const sign = v > 0 ? '+' : '\u2212';
  const a = Math.abs(v);
  if (a >= 1e6) return `${sign}${(a / 1e6).toFixed(1)}M`;
  if (a >= 1e4) return `${sign}${Math.round(a / 1e3)}k`;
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

// An empty cell holds no text node, as in a row built afresh; otherwise the node is reused.
function setCell(row, k, value) {
  if (row.texts[k] === value) return;
  row.texts[k] = value;
  const td = row.cells[k];
  const node = td.firstChild;
  if (value !== '' && node !== null) node.data = value;
  else td.textContent = value;
}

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
    return total !== null && total > 0 && largest > 0 ? Math.round((100 * total) / largest) : 0;
  };
  const titleOf = (level) => (totalOf(level) !== null ? `Total ${level.total_size}` : '');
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
    const bidMark = pullStackMark(bid);
    const askMark = pullStackMark(ask);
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
      setBar(row, BID, bidBar);
      setBar(row, ASK, askBar);
      setTitle(row, BID, bidTitle);
      setTitle(row, ASK, askTitle);
      setMark(row, BID, s === 0 ? bidMark : NO_MARK);
      setMark(row, ASK, s === 0 ? askMark : NO_MARK);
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
