// The statistics bar: pressure, z-score, cumulative delta and ticks, coloured past their bounds.
import {byId} from './draw.js';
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
  for (const s of [statPressure, statZscore, statDelta, statTicks]) setStat(s, '--');
  clearSpark();
}
