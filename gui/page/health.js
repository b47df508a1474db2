// The footer: spread and update count, and the feed's health (age, rate, resets, a crossed or
// locked book). Age and rate are measured here, from when depth updates arrive, and drawn by a
// once-a-second tick that runs only while a feed is on screen.
import {byId, guarded, textSlot} from './draw.js';
import {count, isNum, now, num} from './values.js';

const RATE_WINDOW_MS = 3000;
const TICK_MS = 1000;

const spreadDisplay = byId('spread-display');
const updateCount = byId('update-count');
const showAge = textSlot(byId('book-age'));
const showRate = textSlot(byId('update-rate'));
const showResets = textSlot(byId('reset-count'));
const showCross = textSlot(byId('book-cross'));

let lastDepthAt = null;
let rateSamples = [];
let healthTimer = null;

export function noteDepthArrival(d) {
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

export function showFooter(d) {
  updateCount.textContent = `Updates: ${count(d.update_count)}`;
  spreadDisplay.textContent = isNum(d.spread) ? `Spread: $${d.spread.toFixed(4)}` : 'Spread: --';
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

export function runHealthTick(on) {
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

// A new feed: its health starts from nothing.
export function clearHealth() {
  showCross('');
  lastDepthAt = null;
  rateSamples = [];
}
