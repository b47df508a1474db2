// Prints how the real window holds up under a flood of prints; asserts nothing. Run under an X
// server:
//   xvfb-run -a node gui/host/tests/e2e/flood_measure.mjs <build>/gui/host/ostrel \
//     <build>/tools/simgw/ostrel-simgw [prints per second, 15000] [seconds, 30]
// Every second: a driver command the GTK loop answers alone (the window handles), the frames the
// page draws in a second, the round trip of get_state from the page (through the web process and
// the GTK loop), how far the newest print shown is behind the clock, the prints the tape shows,
// and the resident memory of the program and of its web process. Halfway, the time from a real
// "-" key press to the book drawn one level shallower. The window tests only check that none of
// this stalls; the figures are here.
import { execFileSync } from 'node:child_process';

import { waitFor } from './harness.mjs';
import { Viewer, depthKeyLatency, secondsBehind } from './page_view.mjs';

const [ostrel, simgw, rate = '15000', seconds = '30'] = process.argv.slice(2);
if (!ostrel || !simgw) {
  console.error('usage: flood_measure.mjs OSTREL SIMGW [PRINTS_PER_SECOND] [SECONDS]');
  process.exit(2);
}
const children = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)]).toString().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};
const name = (pid) => execFileSync('ps', ['-o', 'comm=', '-p', String(pid)]).toString().trim();
const rssMiB = (pid) => Math.round(Number(execFileSync('ps', ['-o', 'rss=', '-p', String(pid)]).toString()) / 1024);
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const viewer = await Viewer.start({
  ostrel, simgw, gatewayArgs: ['--rate', '100', '--trade-rate', rate], args: ['AAPL', '--ibkr-rows', '30'],
});
const { session } = viewer;
const program = children(session.driver.pid).find((pid) => name(pid).startsWith('ostrel'));
const web = children(program).find((pid) => name(pid).startsWith('WebKitWebProces'));
await waitFor('the prints', () => session.run("return document.querySelectorAll('#tas-body tr').length > 0;"), 20000);

const timed = async (work) => {
  const started = performance.now();
  const result = await work();
  return [performance.now() - started, result];
};
const figures = { loop: [], trip: [], fps: [], behind: [] };
let keyMs;
const summary = (xs) => `median ${percentile(xs, 0.5).toFixed(1)}, p95 ${percentile(xs, 0.95).toFixed(1)}, ` +
  `worst ${Math.max(...xs).toFixed(1)}`;
console.log(`${rate} prints/s for ${seconds} s`);
const end = Date.now() + Number(seconds) * 1000;
for (let s = 1; Date.now() < end; ++s) {
  const [loop] = await timed(() => session.command('GET', '/window/handles'));
  const fps = await session.runAsync(`
    const done = arguments[0];
    let frames = 0;
    const started = performance.now();
    const frame = () => (performance.now() - started < 1000 ? (++frames, requestAnimationFrame(frame)) : done(frames));
    requestAnimationFrame(frame);`);
  const [trip] = await timed(() => session.invoke('get_state', {}));
  figures.loop.push(loop);
  figures.trip.push(trip);
  figures.fps.push(fps);
  const view = await viewer.page(1);
  const behind = view.tape.length > 0 ? secondsBehind(view.tape[0].time) : NaN;
  figures.behind.push(behind);
  if (keyMs === undefined && Date.now() > end - (Number(seconds) * 1000) / 2) {
    keyMs = await depthKeyLatency(viewer);
    console.log(`"-" key to book drawn: ${keyMs} ms`);
  }
  if (s === 1 || s % 5 === 0) {
    console.log(`${String(s).padStart(3)}: GTK loop ${loop.toFixed(1)} ms, page ${fps} frames/s, ` +
      `get_state ${trip.toFixed(1)} ms, newest print ${behind} s behind, tape ${view.prints} rows, ` +
      `RSS ostrel ${rssMiB(program)} MiB, web process ${rssMiB(web)} MiB`);
  }
}
console.log(`GTK loop round trip (ms): ${summary(figures.loop)}`);
console.log(`get_state round trip (ms): ${summary(figures.trip)}`);
console.log(`page frames per second: median ${percentile(figures.fps, 0.5)}, lowest ${Math.min(...figures.fps)}`);
console.log(`newest print behind the clock (s, whole seconds): median ${percentile(figures.behind, 0.5)}, ` +
  `worst ${Math.max(...figures.behind)}`);
await viewer.stop();
process.exit(0);
