// Drawing one region of the window per animation frame.
//
// Each region (the book, the tape, the statistics bar, the footer) is laid out on its own: its
// box is contained. WebKit lays out one such box alone only when it is the one changed in the
// frame; with two or more it lays out the whole page and repaints all of the window below the
// company line, and the window's process copies it all again. So each region changed waits for
// a frame of its own, where only its changes are laid out and painted. Every frame has a cost of
// its own too: when the book changed all over, so that its whole box is repainted anyway, the
// others are drawn in its frame.
//
// A drawing reads its part's state when it runs, so one asked for again before its frame runs
// once, with the latest update (each carries the whole of what it shows), and clearing that state
// is enough to cancel it.
import {guarded} from './draw.js';

// The book first, as soon as it waits (it changes ten times a second at most); the others in turn
// from the one after the last drawn, so none waits more than a frame for each other.
const REGIONS = ['book', 'tape', 'stats', 'footer'];
const BOOK = 0;

// Per region, its waiting drawings in the order they were asked for.
const waiting = REGIONS.map(() => new Set());
let next = 1;
let requested = false;

function request() {
  if (requested || waiting.every((draws) => draws.size === 0)) return;
  requested = true;
  requestAnimationFrame(frame);
}

// Draws region i's waiting drawings; true when one of them says it changed its region so widely
// that WebKit repaints far more than the changes.
function drawRegion(i) {
  const draws = [...waiting[i]];
  waiting[i].clear();
  let wide = false;
  for (const draw of draws) {
    guarded(REGIONS[i], () => {
      if (draw() === true) wide = true;
    });
  }
  return wide;
}

// The region the next frame draws: -1 for none.
function nextRegion() {
  if (waiting[BOOK].size > 0) return BOOK;
  for (let k = 0; k < REGIONS.length - 1; k++) {
    const i = 1 + ((next - 1 + k) % (REGIONS.length - 1));
    if (waiting[i].size > 0) return i;
  }
  return -1;
}

function frame() {
  requested = false;
  const i = nextRegion();
  if (i < 0) return;
  if (i !== BOOK) next = 1 + (i % (REGIONS.length - 1));
  // A book changed all over is repainted whole, beside most of the window: the others then cost
  // less in its frame than in frames of their own.
  if (drawRegion(i)) drawWaiting();
  request();
}

// Draws everything waiting, now. Also for a feed that stops, whose last updates belong on screen
// before the stop is shown (a frame later they would pass for updates after it).
export function drawWaiting() {
  for (let i = 0; i < REGIONS.length; i++) if (waiting[i].size > 0) drawRegion(i);
}

// Runs `draw` in the next frame of `region`, once however often it is asked for until then. A
// drawing that returns true changed its region so widely that the others join its frame.
export function inFrame(region, draw) {
  const i = REGIONS.indexOf(region);
  if (i < 0) throw new Error(`no region named ${region}`);
  waiting[i].add(draw);
  request();
}
