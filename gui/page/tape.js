// The time-and-sales tape: prints newest first, at most TAPE_ROWS, coloured by direction,
// large and off-book prints marked, a gap where the feed was not live, and the tape's clock.
import {byId, guarded, makeRow} from './draw.js';
import {inFrame} from './frames.js';
import {TAPE_ROWS} from './protocol.js';
import {sizeWindow} from './size_window.js';
import {count, fixed, num, text} from './values.js';
import {venueKey} from './venue_names.js';

const tasBody = byId('tas-body');
const tasNote = byId('tas-note');
const tasClock = byId('tas-clock');

let lastTradePrice = null;

// The host's judgement of who started the print, as the class of its mark; none when unknown.
const SIDE_MARKS = {buy: 'tas-buy', sell: 'tas-sell', mid: 'tas-mid'};
const sideMark = (side) => (typeof side === 'string' && Object.hasOwn(SIDE_MARKS, side)
  ? SIDE_MARKS[side] : '');

// Prints that come before the tape's frame (the host may deliver many in one script call) are
// collected and added in one step.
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

// Venues whose depth this feed receives, from the gateway's coverage notice, each by its
// venueKey; null without one.
let depthVenues = null;
let pendingPrints = [];

export function setDepthVenues(venues) {
  depthVenues = venues === null ? null : new Set([...venues].map(venueKey));
}

export function notePrint(t) {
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
    side: sideMark(t.side),
    large,
    offbook: depthVenues !== null && !depthVenues.has(venueKey(exchange)),
  });
  inFrame('tape', flushTape);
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

tasClock.addEventListener('click', () => setTapeClock(!newYorkClock));

// A new row or one being reused: every text and class is set, so nothing of an older print stays.
function fillTapeRow(tr, p) {
  const cells = tr.cells;
  // Kept for a change of the clock.
  tr.print = p;
  setText(cells[0], clockText(p.time, p.unix));
  if (p.side !== '') cells[0].className = p.side;
  else cells[0].removeAttribute('class');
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
  const prints = pendingPrints;
  pendingPrints = [];
  if (prints.length === 0) return;
  // Prints that would be trimmed straight away are never built: a batch from the host may hold
  // more than TAPE_ROWS. They still counted for the large-print statistics on arrival.
  const oldest = Math.max(0, prints.length - TAPE_ROWS);
  // The rows the new ones push off the end are rewritten and moved to the top instead of being
  // dropped and built anew: a busy tape then builds no rows once it is full.
  let spare = Math.max(0, Math.min(prints.length - oldest,
    tasBody.rows.length + prints.length - oldest - TAPE_ROWS));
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
  if (rows.length > TAPE_ROWS) {
    const range = document.createRange();
    range.setStartBefore(rows[TAPE_ROWS]);
    range.setEndAfter(tasBody.lastChild);
    range.deleteContents();
  }
}

// Prints may be missing here: the feed was not live for `seconds`.
export function markTapeGap(seconds) {
  guarded('tape', flushTape);
  if (tasBody.rows.length === 0) return;
  const tr = document.createElement('tr');
  tr.className = 'tas-gap';
  const td = document.createElement('td');
  td.colSpan = 4;
  td.textContent = `gap: ${seconds} s`;
  tr.appendChild(td);
  tasBody.prepend(tr);
  if (tasBody.rows.length > TAPE_ROWS) tasBody.lastElementChild.remove();
}

export function showTapeEnd(reason) {
  const note = text(reason);
  // The prints that came before the end are shown above its note, not a frame after it.
  if (note !== '') guarded('tape', flushTape);
  tasNote.textContent = note === '' ? '' : `stopped: ${note}`;
  tasNote.title = note;
}

// Also forgets the last price, so the next print is flat.
export function clearTape() {
  lastTradePrice = null;
  printSizes.clear();
  pendingPrints = [];
  tasBody.replaceChildren();
  showTapeEnd('');
}
