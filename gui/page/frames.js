// Drawing one region of the window per animation frame.
//
// Each region (the book, the tape, the statistics bar, the footer) is laid out on its own: its
// box is contained. WebKit lays out one such box alone only when it is the one changed in the
// frame; with two or more it lays out the whole page and repaints all of the window below the
// toolbar, and the window process copies it all again. So each region changed waits for a frame
// of its own, where only its changes are laid out and painted.
//
// A drawing reads its part's state when it runs, so one asked for again before its frame runs
// once, with the latest update (each carries the whole of what it shows), and clearing that state
// is enough to cancel it.
import {guarded} from './draw.js';

// Taken in turn from the one after the last drawn, so a region waits at most one frame for each
// other.
const REGIONS = ['book', 'tape', 'stats', 'footer'];

// Per region, its waiting drawings in the order they were asked for.
const waiting = REGIONS.map(() => new Set());
let next = 0;
let requested = false;

function request() {
  if (requested || waiting.every((draws) => draws.size === 0)) return;
  requested = true;
  requestAnimationFrame(frame);
}

function frame() {
  requested = false;
  for (let k = 0; k < REGIONS.length; k++) {
    const i = (next + k) % REGIONS.length;
    if (waiting[i].size === 0) continue;
    const draws = [...waiting[i]];
    waiting[i].clear();
    next = (i + 1) % REGIONS.length;
    for (const draw of draws) guarded(REGIONS[i], draw);
    break;
  }
  request();
}

// Runs `draw` in the next frame of `region`, once however often it is asked for until then.
export function inFrame(region, draw) {
  const i = REGIONS.indexOf(region);
  if (i < 0) throw new Error(`no region named ${region}`);
  waiting[i].add(draw);
  request();
}
