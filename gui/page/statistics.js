// The statistics bar: pressure, z-score, cumulative delta and ticks, coloured past their bounds.
import {byId} from './draw.js';
import {clearSpark} from './sparkline.js';
import {count, fixed, num, signed} from './values.js';

const statPressure = byId('stat-pressure');
const statZscore = byId('stat-zscore');
const statDelta = byId('stat-delta');
const statTicks = byId('stat-ticks');

function setStat(el, text, bull, bear) {
  el.textContent = text;
  el.className = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
}

// Bounds are strict, and a missing value is neither side of them.
const above = (v, bound) => v !== null && v > bound;
const below = (v, bound) => v !== null && v < bound;

export function showStats(d) {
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

// The figures and their history.
export function resetStats() {
  for (const el of [statPressure, statZscore, statDelta, statTicks]) setStat(el, '--');
  clearSpark();
}
