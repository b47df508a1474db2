// The page's wiring: the host's events to the parts that draw them, the user's input to the
// host's commands, and what a new feed or a lost one does to what is on screen.
import {clearBook, clearTopOfBook, drawBook, showTopOfBook} from './book_view.js';
import {clearCompany, clearCoverage, showCompany, showCoverage} from './company.js';
import {byId, cellWrites, guarded} from './draw.js';
import {clearHealth, noteDepth, showHealth} from './footer.js';
import {drawWaiting, inFrame} from './frames.js';
import {onPortPick} from './hints.js';
import {
  clearLadder, clearLadderVolumes, drawLadder, ladderDepth, ladderShown, noteLadderPrint,
  onLadderDepth, recentreLadder, setLadderTick, toggleLadder,
} from './ladder.js';
import {notePressure} from './sparkline.js';
import {DEPTH_DEFAULT, DEPTH_MAX, DEPTH_MIN, EVENTS, FEED_STATES} from './protocol.js';
import {showRecording} from './rec_mark.js';
import {noteVolumes, resetStats, showStats} from './statistics.js';
import {onRetryNow, setStatusText, showButton, showError, showState, stopCountdown}
  from './status.js';
import {normalizeSymbol, selectOnEntry} from './symbol_box.js';
import {clearTape, markTapeGap, notePrint, setDepthVenues, showTapeEnd} from './tape.js';
import {errorText, isNum, list, now, num, record, text} from './values.js';

const STATES = new Set(FEED_STATES);
const bridge = window.ostrel;

const symbolInput = byId('symbol-input');
const connectBtn = byId('connect-btn');
const depthSlider = byId('depth-slider');
const depthValue = byId('depth-value');
const aotCheckbox = byId('aot-checkbox');
// The range is the protocol's; the host's state then sets the depth itself.
depthSlider.min = String(DEPTH_MIN);
depthSlider.max = String(DEPTH_MAX);
depthSlider.value = String(DEPTH_DEFAULT);
depthValue.textContent = String(DEPTH_DEFAULT);
const staleParts = [byId('book-container'), byId('stats-bar'), byId('tas-scroll')];

// True while a feed runs or is being retried: the button then stops it.
let connected = false;
let lastFeed = null;

// Commands whose failures the page does not show.
const fire = (command, args) => {
  bridge.invoke(command, args).catch(() => {});
};

// The depth the levels on screen were asked for: the ladder's own while it shows.
const shownDepth = () => (ladderShown() ? ladderDepth() : Number(depthSlider.value));

// The last book, for the levels view when it comes back from the ladder.
let lastBook = null;

function onDepthUpdate(d) {
  guarded('footer', () => noteDepth(d, shownDepth()));
  guarded('statistics', () => showStats(d));
  guarded('pressure history', () => notePressure(d.pressure));
  lastBook = d;
  inFrame('book', drawDepth);
}

// More cells than WebKit repaints one by one: it then repaints the book's whole box.
const MANY_CELLS = 10;

// The latest book, in the book's own frame. True when it changed so many cells that the other
// regions may as well be drawn in the same frame.
function drawDepth() {
  if (lastBook === null) return false;
  const d = lastBook;
  const before = cellWrites();
  // Only the view on screen is drawn; the ladder keeps the book for when it shows.
  guarded('ladder', () => drawLadder(list(d.bids), list(d.asks)));
  if (!ladderShown()) guarded('book', () => drawBook(list(d.bids), list(d.asks)));
  guarded('top of book', () => showTopOfBook(d));
  return cellWrites() - before > MANY_CELLS;
}

function onCoverage(c) {
  setDepthVenues(showCoverage(c));
}

function forgetCoverage() {
  clearCoverage();
  setDepthVenues(null);
}

// A new feed: nothing drawn from the previous one may pass for the new one. A feed that takes
// over from a lost one of the same symbol keeps the tape, which then shows where it was cut.
function clearFeed(keepTape = false) {
  if (keepTape) showTapeEnd('');
  else clearTape();
  resetStats(keepTape);
  clearTopOfBook();
  clearBook();
  lastBook = null;
  clearLadder(keepTape);
  forgetCoverage();
  clearHealth();
}

// When the feed last stopped being live (lost, reconnecting, offline), while it is not; the
// symbol it was for.
let staleSince = null;
let lastSymbol = null;

// `initial` is the state read at start: its feed is the one already on screen.
function onStatus(s, initial = false) {
  const state = STATES.has(s.state) ? s.state : 'disconnected';
  // What the feed showed before it stopped is drawn before the stop.
  if (state !== 'connected' && !initial) drawWaiting();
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

  showState(state, symbol, reason, s.retry_in, s.attempt);
  for (const part of staleParts) part.classList.toggle('stale', state !== 'connected');
  showButton(connected);

  // Counting on while the feed is not live: how old the book on screen is matters most then.
  showHealth(state !== 'disconnected' || reason !== null);
  if ('recording' in s) guarded('recording', () => showRecording(s.recording));
}

// `port`: a gateway port picked on the page, for this run; the host's otherwise.
async function connect(port) {
  const symbol = normalizeSymbol(symbolInput.value);
  if (symbol === '') {
    symbolInput.focus();
    return;
  }
  symbolInput.value = symbol;
  stopCountdown();
  setStatusText('Connecting\u2026');
  connectBtn.disabled = true;
  clearTape();
  clearLadderVolumes();
  resetStats();
  forgetCoverage();
  // Whatever symbol it was for, it is not this one's until this one's arrives.
  clearCompany();
  setLadderTick(null);
  staleSince = null;
  try {
    await bridge.invoke('connect', port === undefined ? {symbol} : {symbol, port});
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
  // The ladder asks for the depth its rows need.
  if (ladderShown()) return;
  const current = Number(depthSlider.value);
  const next = Math.min(Math.max(current + delta, DEPTH_MIN), DEPTH_MAX);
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

connectBtn.addEventListener('click', () => {
  if (connected) disconnect();
  else connect();
});

selectOnEntry(symbolInput);
onPortPick((port) => connect(port));
onRetryNow(() => bridge.invoke('retry_now', {}));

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
  } else if (e.ctrlKey || e.altKey || e.metaKey) {
    // Not the view's keys.
  } else if (e.key === 'l' || e.key === 'L') {
    toggleLadder();
  } else if (e.key === 'c' || e.key === 'C') {
    recentreLadder();
  }
});

// The ladder asks for enough levels to fill its rows while it shows (the slider, the trader's
// own depth, waits), and the levels view gets that depth back.
onLadderDepth((depth) => {
  depthSlider.disabled = depth !== null;
  fire('set_depth', {depth: depth ?? Number(depthSlider.value)});
  if (depth === null && lastBook !== null) {
    guarded('book', () => drawBook(list(lastBook.bids), list(lastBook.asks)));
  }
});

// A handler never throws back into the bridge, which may be delivering a whole batch.
const listen = (event, handler) => {
  bridge.listen(event, (e) => guarded(event, () => handler(record(record(e).payload))));
};

listen(EVENTS.DEPTH_UPDATE, onDepthUpdate);
listen(EVENTS.CONNECTION_STATUS, (s) => onStatus(s));
function onCompany(c) {
  showCompany(c);
  setLadderTick(c.min_tick);
}
listen(EVENTS.COMPANY_INFO, onCompany);
function onPrint(t) {
  guarded('tape', () => notePrint(t));
  guarded('ladder volume', () => noteLadderPrint(t));
  guarded('volume delta', () => noteVolumes(t));
}

// Prints that come while the state is asked for wait: the state's tape may hold them already.
let earlyPrints = [];
listen(EVENTS.TRADE_UPDATE, (t) => {
  if (earlyPrints !== null) earlyPrints.push(t);
  else onPrint(t);
});
listen(EVENTS.VENUE_COVERAGE, onCoverage);
listen(EVENTS.TAPE_ENDED, (t) => showTapeEnd(t.reason));
listen(EVENTS.RECORDING_STATUS, showRecording);

// The tape the host kept, for a page that loads after the prints began (a fast start, a reload
// after the web process crashed): the rows, their marks and the volume delta as they were.
let restoredSeq = 0;
function restoreTape(tape) {
  if (!Array.isArray(tape) || tape.length === 0) return;
  clearTape();
  for (const t of tape) onPrint(record(t));
  restoredSeq = num(record(tape[tape.length - 1]).seq) ?? 0;
}

async function init() {
  try {
    const state = record(await bridge.invoke('get_state', {}));
    if (typeof state.symbol === 'string' && state.symbol !== '') symbolInput.value = state.symbol;
    if (isNum(state.depth)) showDepth(state.depth);
    if (STATES.has(state.state)) onStatus(state, true);
    if (state.company_info != null) onCompany(record(state.company_info));
    if (state.venue_coverage != null) onCoverage(record(state.venue_coverage));
    if (state.recording != null) showRecording(state.recording);
    // The tape first: restoring it clears its note.
    restoreTape(state.tape);
    if (state.tape_end != null) showTapeEnd(state.tape_end);
  } catch (e) {
    console.error('init failed:', errorText(e));
  }
  const early = earlyPrints;
  earlyPrints = null;
  for (const t of early) {
    const seq = num(t.seq);
    if (seq === null || seq > restoredSeq) onPrint(t);
  }
  if (!connected) symbolInput.focus();
}

init();
