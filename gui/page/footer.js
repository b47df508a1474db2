// The footer: spread and update count, and the feed's health (age, rate, resets, a crossed or
// locked book). Age and rate are measured here, from when depth updates arrive.
//
// Spread and update count follow every depth update, like the top of book, in the footer's own
// frame. The health texts are drawn at most once a second, and only where a text changed: with a
// delivery that comes a second or more after the last drawing, or else by a timer a second after
// it. The age moves on by itself, so the timer runs while a feed's age is shown. A change of the
// feed's state is drawn at once.
import {byId, guarded, textSlot} from './draw.js';
import {inFrame} from './frames.js';
import {count, isNum, now, num} from './values.js';

const RATE_WINDOW_MS = 3000;
const DRAW_EVERY_MS = 1000;

const slots = {
  spread: textSlot(byId('spread-display')),
  updates: textSlot(byId('update-count')),
  resets: textSlot(byId('reset-count')),
  levels: textSlot(byId('book-levels')),
  cross: textSlot(byId('book-cross')),
  age: textSlot(byId('book-age')),
  rate: textSlot(byId('update-rate')),
};

// The texts of the last depth update: spread and count for the footer's next frame, the rest for
// the next drawing of the health; null once drawn.
let latest = null;
let pending = null;
let lastDepthAt = null;
let rateSamples = [];
// Age and rate are shown while a feed is on screen.
let shown = false;
// When a text was last written, and when the footer was last looked at.
let drawnAt = -Infinity;
let triedAt = -Infinity;
let timer = null;

function crossText(d) {
  const bid = num(d.best_bid);
  const ask = num(d.best_ask);
  if (bid === null || ask === null) return '';
  return bid > ask ? 'CROSSED' : bid === ask ? 'LOCKED' : '';
}

// A thin book says so: fewer levels on a side than the depth asked for, because the gateway has
// no more of them.
function levelsText(d, depth) {
  if (!isNum(depth) || depth < 1) return '';
  const shown = Math.min(Array.isArray(d.bids) ? d.bids.length : 0,
    Array.isArray(d.asks) ? d.asks.length : 0);
  return shown < depth ? `${shown}/${depth} levels` : '';
}

// `depth`: the display depth the book was cut at.
export function noteDepth(d, depth) {
  const at = now();
  const n = num(d.update_count);
  const last = rateSamples[rateSamples.length - 1];
  // A drawing of a book that did not change (its marks expiring) is no update: the age goes on.
  if (n === null || last === undefined || n !== last.n) lastDepthAt = at;
  latest = {
    spread: isNum(d.spread) ? `Spread: $${d.spread.toFixed(4)}` : 'Spread: --',
    updates: `Updates: ${count(d.update_count)}`,
  };
  inFrame('footer', drawLatest);
  pending = {
    resets: `Resets: ${d.resets === undefined ? 0 : count(d.resets)}`,
    cross: crossText(d),
    levels: levelsText(d, depth),
  };
  if (n !== null) {
    // A smaller count means the book started over; its history says nothing about this one.
    if (last !== undefined && n < last.n) rateSamples = [];
    rateSamples.push({t: at, n});
    // Pruned here too: updates may arrive while nothing is drawn.
    dropOldSamples(at);
  }
}

function drawLatest() {
  if (latest !== null) {
    slots.spread(latest.spread);
    slots.updates(latest.updates);
    latest = null;
  }
  const at = now();
  if (at - drawnAt >= DRAW_EVERY_MS) draw(at);
  else schedule();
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

function draw(at) {
  let wrote = false;
  const write = (slot, text) => {
    if (slots[slot](text)) wrote = true;
  };
  if (pending !== null) {
    for (const slot of ['resets', 'cross', 'levels']) write(slot, pending[slot]);
    pending = null;
  }
  if (shown) {
    write('age', lastDepthAt === null ? '--' : ageText(at - lastDepthAt));
    const rate = updateRate(at);
    write('rate', rate === null ? '--' : `${Math.round(rate)}/s`);
  } else {
    write('age', '--');
    write('rate', '--');
  }
  triedAt = at;
  if (wrote) drawnAt = at;
  schedule();
}

// Something will change by itself or waits to be drawn: a look a second after the last one.
function schedule() {
  const due = pending !== null || (shown && lastDepthAt !== null);
  if (!due || timer !== null) return;
  timer = setTimeout(() => {
    timer = null;
    const at = now();
    if (at - triedAt < DRAW_EVERY_MS) schedule();
    // At once, not in a frame: asking for frames keeps WebKit's display clock ticking a while
    // after, in both processes, which costs a still window more than this drawing does.
    else guarded('footer', () => draw(at));
  }, Math.max(0, triedAt + DRAW_EVERY_MS - now()));
}

// Whether age and rate are shown (a feed is on screen, live or not); drawn at once.
export function showHealth(on) {
  shown = on;
  draw(now());
}

// A new feed: its health starts from nothing; drawn with the state that follows.
export function clearHealth() {
  if (pending !== null) {
    pending.cross = '';
    pending.levels = '';
  } else {
    slots.cross('');
    slots.levels('');
  }
  lastDepthAt = null;
  rateSamples = [];
}
