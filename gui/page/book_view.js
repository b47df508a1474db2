// The book's levels and its top-of-book row.
import {byId, makeRow, textSlot} from './draw.js';
import {NO_ENTRIES, count, fixed, list, text} from './values.js';

const bookBody = byId('book-body');
const tobBid = byId('tob-bid');
const tobSpread = byId('tob-spread');
const tobAsk = byId('tob-ask');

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

export function clearBook() {
  bookBody.replaceChildren();
}

const showBid = textSlot(tobBid);
const showSpread = textSlot(tobSpread);
const showAsk = textSlot(tobAsk);

export function showTopOfBook(d) {
  showBid(fixed(d.best_bid, 4));
  showAsk(fixed(d.best_ask, 4));
  showSpread(fixed(d.spread, 4));
}

export function clearTopOfBook() {
  showBid('--');
  showAsk('--');
  showSpread('--');
}
