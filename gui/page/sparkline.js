// Pressure history: the last 5 minutes in one bucket per pixel column, each the mean of
// log(pressure), so a ratio and its inverse lie the same distance either side of the axis.
// Updates may come 60 times a second: one costs a bucket update and a redraw of 120 points.
import {byId} from './draw.js';
import {inFrame} from './frames.js';
import {now, num} from './values.js';

const canvas = byId('pressure-spark');
const WIDTH = 120;
const HEIGHT = 18;
const BUCKETS = WIDTH;
const BUCKET_MS = (5 * 60 * 1000) / BUCKETS;
const LIMIT = Math.log(10);
// The scale follows the largest swing shown, but a calm book stays a calm line.
const MIN_SCALE = Math.log(1.1);
// Slot i holds bucket number ids[i] (time / BUCKET_MS), or -1.
const ids = new Float64Array(BUCKETS).fill(-1);
const sums = new Float64Array(BUCKETS);
const counts = new Uint32Array(BUCKETS);
const means = new Float64Array(BUCKETS);
// Where each column's point was drawn, to a 64th of a pixel (NO_POINT for none), while the
// picture is on the canvas: an update that would draw the same picture draws nothing.
const NO_POINT = -0x80000000;
const drawnPoints = new Int32Array(BUCKETS);
const points = new Int32Array(BUCKETS);
let pictureShown = false;
let spark = null;

// Set up at the first draw: sizes for the screen's pixel ratio and the book's colours.
function setup() {
  if (spark !== null) return spark;
  const ratio = window.devicePixelRatio || 1;
  if (ratio !== 1) {
    canvas.width = Math.round(WIDTH * ratio);
    canvas.height = Math.round(HEIGHT * ratio);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(canvas.width / WIDTH, 0, 0, canvas.height / HEIGHT, 0, 0);
  const root = getComputedStyle(document.documentElement);
  spark = {
    ctx,
    bid: getComputedStyle(byId('tob-bid')).color,
    ask: getComputedStyle(byId('tob-ask')).color,
    axis: root.getPropertyValue('--border-color').trim() || '#2a2a2a',
  };
  return spark;
}

export function notePressure(pressure) {
  const p = num(pressure);
  if (p === null || p < 0) return;
  const v = Math.min(LIMIT, Math.max(-LIMIT, Math.log(p)));
  const bucket = Math.floor(now() / BUCKET_MS);
  const slot = bucket % BUCKETS;
  if (ids[slot] !== bucket) {
    ids[slot] = bucket;
    sums[slot] = 0;
    counts[slot] = 0;
  }
  sums[slot] += v;
  counts[slot]++;
  newestBucket = bucket;
  inFrame('stats', drawNewest);
}

// The bucket of the latest update, drawn as the right-hand column in the statistics' frame; null
// with nothing to draw.
let newestBucket = null;

function drawNewest() {
  if (newestBucket !== null) draw(newestBucket);
}

// The newest bucket is the right-hand column; buckets without updates are bridged.
function draw(newest) {
  const {ctx, bid, ask, axis} = setup();
  const first = newest - BUCKETS + 1;
  let scale = MIN_SCALE;
  for (let i = 0; i < BUCKETS; i++) {
    const bucket = first + i;
    const slot = bucket % BUCKETS;
    if (bucket < 0 || ids[slot] !== bucket) {
      means[i] = NaN;
      continue;
    }
    const mean = sums[slot] / counts[slot];
    means[i] = mean;
    scale = Math.max(scale, Math.abs(mean));
  }
  const mid = HEIGHT / 2;
  const reach = mid - 1;
  for (let i = 0; i < BUCKETS; i++) {
    const mean = means[i];
    points[i] = Number.isNaN(mean) ? NO_POINT : Math.round((mid - (mean / scale) * reach) * 64);
  }
  if (pictureShown && points.every((p, i) => p === drawnPoints[i])) return;
  drawnPoints.set(points);
  pictureShown = true;
  const line = new Path2D();
  let firstX = null;
  let lastX = 0;
  for (let i = 0; i < BUCKETS; i++) {
    const mean = means[i];
    if (Number.isNaN(mean)) continue;
    const x = i + 0.5;
    const y = mid - (mean / scale) * reach;
    // Started a pixel early, so a lone point still shows as a short dash.
    if (firstX === null) {
      firstX = x - 1;
      line.moveTo(firstX, y);
    }
    line.lineTo(x, y);
    lastX = x;
  }
  const area = new Path2D(line);
  area.lineTo(lastX, mid);
  area.lineTo(firstX, mid);
  area.closePath();

  ctx.clearRect(0, 0, WIDTH, HEIGHT);
  ctx.fillStyle = axis;
  ctx.fillRect(0, mid - 0.5, WIDTH, 1);
  ctx.lineWidth = 1;
  for (const [top, colour] of [[0, bid], [mid, ask]]) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, top, WIDTH, mid);
    ctx.clip();
    ctx.fillStyle = colour;
    ctx.globalAlpha = 0.25;
    ctx.fill(area);
    ctx.globalAlpha = 1;
    ctx.strokeStyle = colour;
    ctx.stroke(line);
    ctx.restore();
  }
}

export function clearSpark() {
  ids.fill(-1);
  newestBucket = null;
  pictureShown = false;
  if (spark !== null) spark.ctx.clearRect(0, 0, WIDTH, HEIGHT);
}
