// The statistics bar: pressure, z-score, cumulative delta and ticks, coloured past their bounds.
import {byId} from './draw.js';
import {inFrame} from './frames.js';
import {clearSpark} from './sparkline.js';
import {count, fixed, num, signed} from './values.js';

// Each value with the text and class it shows, so an unchanged figure writes nothing.
const stat = (id) => {
  const el = byId(id);
  return {el, text: el.textContent, cls: el.className};
};
const statPressure = stat('stat-pressure');
const statZscore = stat('stat-zscore');
const statDelta = stat('stat-delta');
const statTicks = stat('stat-ticks');
const statVolDelta = stat('stat-voldelta');

function setStat(s, text, bull, bear) {
  const cls = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
  if (s.text !== text) {
    s.text = text;
    s.el.textContent = text;
  }
  if (s.cls !== cls) {
    s.cls = cls;
    s.el.className = cls;
  }
}

// Bounds are strict, and a missing value is neither side of them.
const above = (v, bound) => v !== null && v > bound;
const below = (v, bound) => v !== null && v < bound;

// The figures of the latest depth update, until the statistics' frame draws them.
let figures = null;

export function showStats(d) {
  figures = d;
  inFrame('stats', drawFigures);
}

function drawFigures() {
  const d = figures;
  if (d === null) return;
  figures = null;
  const p = num(d.pressure);
  setStat(statPressure, fixed(p, 2), above(p, 1.05), below(p, 0.95));
  const z = num(d.pressure_z);
  setStat(statZscore, signed(z, 2), above(z, 1), below(z, -1));
  const delta = num(d.cumulative_delta);
  setStat(statDelta, signed(delta, 1), above(delta, 0.5), below(delta, -0.5));
  const up = num(d.upticks);
  const down = num(d.downticks);
  const both = up !== null && down !== null;
  const ticks = `\u2191${count(up)} \u2193${count(down)}`;
  setStat(statTicks, ticks, both && up > down + 2, both && down > up + 2);
}

// Traded volume delta: buy volume minus sell volume since the feed started, from the running
// volumes the host sends with each print (exact even when a flood drops prints on the way).
// Drawn in the statistics' frame, from the last print before it.
let volumes = null;

const volumeText = (v) => {
  const a = Math.abs(v);
  const sign = v >= 0 ? '+' : '-';
  if (a >= 1e6) return `${sign}${(a / 1e6).toFixed(1)}M`;
  if (a >= 1e4) return `${sign}${(a / 1e3).toFixed(1)}k`;
  return `${sign}${a}`;
};

function showVolDelta() {
  if (volumes === null) return;
  const {buy, sell, mid} = volumes;
  const delta = buy - sell;
  const classified = buy + sell + mid;
  setStat(statVolDelta, volumeText(delta), delta > 0, delta < 0);
  const share = classified > 0 ? `${((100 * delta) / classified).toFixed(1)} %` : '--';
  const title = `Buy ${buy} \u2212 sell ${sell} = ${delta}: ${share} of ${classified} classified`;
  if (statVolDelta.el.title !== title) statVolDelta.el.title = title;
}

export function noteVolumes(t) {
  const buy = num(t.buy_volume);
  const sell = num(t.sell_volume);
  const mid = num(t.mid_volume);
  if (buy === null || sell === null || mid === null) return;
  volumes = {buy, sell, mid};
  inFrame('stats', showVolDelta);
}

// The figures and their history. A feed that takes over from a lost one of the same symbol
// keeps the volume delta, which goes on with the tape it agrees with.
export function resetStats(keepVolumes = false) {
  figures = null;
  for (const s of [statPressure, statZscore, statDelta, statTicks]) setStat(s, '--');
  clearSpark();
  if (keepVolumes) return;
  setStat(statVolDelta, '--');
  volumes = null;
  statVolDelta.el.removeAttribute('title');
}
