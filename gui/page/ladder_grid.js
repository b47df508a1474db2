// The price ladder's arithmetic, apart from the document: the tick grid, the sizes and traded
// volume at each tick, and where the axis stands. Prices are handled as the host's price keys
// (the price times 10000, rounded), so a ladder row holds exactly the levels the levels view
// shows, and a tick is a whole number of keys.
import {isNum, list} from './values.js';

const KEY_SCALE = 10000;
// The contract gives no usable increment: a cent.
export const DEFAULT_TICK_KEYS = 100;

// Halves away from zero, as the host rounds a price to its key.
export const priceKey = (price) => Math.sign(price) * Math.round(Math.abs(price) * KEY_SCALE);

// The grid of a contract's minimum tick: its size in keys (never finer than the keys, which
// are as fine as the host tells prices apart) and the decimals a price is written with (at least
// two, as money is).
export function tickGrid(minTick) {
  let keys = DEFAULT_TICK_KEYS;
  if (isNum(minTick) && minTick > 0) keys = Math.max(1, Math.min(priceKey(minTick), 1e8));
  let decimals = 4;
  for (let k = keys; decimals > 0 && k % 10 === 0; k /= 10) decimals--;
  return {keys, decimals: Math.max(decimals, 2)};
}

// The text of tick `t`: the price in the tick's decimals.
export const priceText = (t, grid) => ((t * grid.keys) / KEY_SCALE).toFixed(grid.decimals);

// The tick a price falls on. On the grid, its own; off it (a sub-tick quote), a bid goes to the
// tick below and an ask to the tick above, so the two sides never meet on a row that the book
// does not cross on, and a print goes to the nearest tick.
export const ROUND = {bid: Math.floor, ask: Math.ceil, print: Math.round};
export const tickOf = (price, grid, round) => round(priceKey(price) / grid.keys);

const levelTotal = (level) =>
  level != null && isNum(level.price) && isNum(level.total_size) ? level.total_size : null;

// One side's levels by tick: the total size at each tick (the level's "total_size", summed when
// two levels fall on one tick), the best tick and the deepest. Levels that are not numbers are
// left out, as the levels view draws no size for them.
export function sideByTick(levels, grid, round) {
  const totals = new Map();
  let best = null;
  let deepest = null;
  const better = round === ROUND.bid ? (a, b) => a > b : (a, b) => a < b;
  for (const level of list(levels)) {
    const total = levelTotal(level);
    if (total === null) continue;
    const t = tickOf(level.price, grid, round);
    totals.set(t, (totals.get(t) ?? 0) + total);
    if (best === null || better(t, best)) best = t;
    if (deepest === null || better(deepest, t)) deepest = t;
  }
  return {totals, best, deepest};
}

// The tick the axis centres on: the middle of the inside, or the one side there is.
export function insideTick(bidBest, askBest) {
  if (bidBest !== null && askBest !== null) return Math.floor((bidBest + askBest) / 2);
  return bidBest ?? askBest;
}

// The top row's tick that puts `mid` in the middle of `rows` rows.
export const centredTop = (mid, rows) => mid + Math.floor((rows - 1) / 2);

// The axis moves only when the inside leaves the middle half of the rows shown (a quarter of the
// rows kept free at each end), and then centres on it; otherwise the rows stay where they are.
export function nextTop(top, rows, mid) {
  if (mid === null) return top;
  if (top === null) return centredTop(mid, rows);
  const margin = Math.floor(rows / 4);
  const row = top - mid;
  return row >= margin && row <= rows - 1 - margin ? top : centredTop(mid, rows);
}

// The levels asked for while the ladder shows: enough to reach the far end of the rows on each
// side while the inside drifts within the middle half (three quarters of the rows), at most the
// deepest book the host serves.
export const MAX_LADDER_DEPTH = 50;
export const depthFor = (rows) => Math.min(MAX_LADDER_DEPTH, Math.max(1, Math.ceil((rows * 3) / 4)));

// Volume traded at each tick since the feed began, bought, sold and the rest apart, as the host
// judged each print. Kept by price key, so a new grid regroups it.
export function volumeAtPrice() {
  const byKey = new Map();
  let grid = tickGrid(null);
  let byTick = new Map();

  const addTo = (map, k, side, size) => {
    let v = map.get(k);
    if (v === undefined) map.set(k, (v = {buy: 0, sell: 0, other: 0}));
    if (side === 'buy') v.buy += size;
    else if (side === 'sell') v.sell += size;
    else v.other += size;
  };

  return {
    // A print; answers the tick whose volume changed, or null for a print that is not one.
    add(price, size, side) {
      if (!isNum(price) || price <= 0 || !isNum(size) || size <= 0) return null;
      const key = priceKey(price);
      addTo(byKey, key, side, size);
      const t = ROUND.print(key / grid.keys);
      addTo(byTick, t, side, size);
      return t;
    },
    at: (t) => byTick.get(t),
    setGrid(next) {
      grid = next;
      byTick = new Map();
      for (const [key, v] of byKey) {
        const t = ROUND.print(key / grid.keys);
        addTo(byTick, t, 'buy', v.buy);
        addTo(byTick, t, 'sell', v.sell);
        addTo(byTick, t, 'other', v.other);
      }
    },
    clear() {
      byKey.clear();
      byTick = new Map();
    },
  };
}

const volumeTotal = (v) => v.buy + v.sell + v.other;

// A volume in at most six characters.
export function volumeText(v) {
  if (v < 1e5) return String(Math.round(v * 100) / 100);
  if (v < 1e7) return `${Math.round(v / 1e3)}k`;
  return `${(v / 1e6).toFixed(1)}M`;
}

// Bars move in steps the eye can see, as in the levels view.
const BAR_STEP = 5;
const barOf = (total, largest) =>
  total !== null && total > 0 && largest > 0
    ? BAR_STEP * Math.round((100 / BAR_STEP) * (total / largest)) : 0;

// The volume cell's split bar: bought from the left, then sold, in tenths of the volume there
// (the rest, neither side, left blank); as the two layers' background sizes.
const NO_SPLIT = '0% 3px, 0% 3px';
function splitOf(v) {
  const total = volumeTotal(v);
  const buy = Math.round((10 * v.buy) / total) * 10;
  const sold = Math.min(100, buy + Math.round((10 * v.sell) / total) * 10);
  return `${buy}% 3px, ${sold}% 3px`;
}

// What each of `rows` rows from tick `top` down shows: its price, the sizes of both sides (empty
// where the side has nothing; unknown past the deepest level the book reaches on that side, or
// everywhere on a side the book does not have), the size bars, the inside marks, the spread's
// empty prices, and the volume traded there.
export function ladderRows({top, rows, grid, bids, asks, volumes}) {
  const out = [];
  const bid = sideByTick(bids, grid, ROUND.bid);
  const ask = sideByTick(asks, grid, ROUND.ask);
  // The prices the book's levels say something about; outside them nothing is known.
  const low = bid.deepest ?? ask.best ?? Infinity;
  const high = ask.deepest ?? bid.best ?? -Infinity;
  let largest = 0;
  for (let i = 0; i < rows && top !== null; i++) {
    for (const side of [bid, ask]) {
      const total = side.totals.get(top - i);
      if (total !== undefined && total > largest) largest = total;
    }
  }
  for (let i = 0; i < rows; i++) {
    if (top === null) {
      out.push({tick: null, price: '', bid: '', ask: '', bidBar: 0, askBar: 0, marks: 'lad-unknown',
        vol: '', buy: 0, sell: 0, split: NO_SPLIT});
      continue;
    }
    const t = top - i;
    const b = bid.totals.get(t) ?? null;
    const a = ask.totals.get(t) ?? null;
    const marks = [];
    if (t === bid.best) marks.push('lad-best-bid');
    if (t === ask.best) marks.push('lad-best-ask');
    if (bid.best !== null && ask.best !== null && t > bid.best && t < ask.best) {
      marks.push('lad-spread');
    }
    if (t < low || t > high) marks.push('lad-unknown');
    const v = volumes?.at(t);
    out.push({
      tick: t,
      price: priceText(t, grid),
      bid: b !== null ? String(b) : '',
      ask: a !== null ? String(a) : '',
      bidBar: barOf(b, largest),
      askBar: barOf(a, largest),
      marks: marks.join(' '),
      vol: v !== undefined ? volumeText(volumeTotal(v)) : '',
      buy: v?.buy ?? 0,
      sell: v?.sell ?? 0,
      split: v !== undefined ? splitOf(v) : NO_SPLIT,
    });
  }
  return out;
}
