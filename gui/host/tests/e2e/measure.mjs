// Prints start-up and idle figures of the real window; asserts nothing. Run under an X server:
//   xvfb-run -a node gui/host/tests/e2e/measure.mjs <build>/gui/host/ostrel <build>/tools/simgw/ostrel-simgw
import { execFileSync } from 'node:child_process';

import { Child, Session, cpuSeconds, findWindow, sleep, startGateway, waitFor } from './harness.mjs';

const [ostrel, simgw] = process.argv.slice(2);
if (!ostrel || !simgw) {
  console.error('usage: measure.mjs OSTREL SIMGW');
  process.exit(2);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const children = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)]).toString().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

const gateway = await startGateway(simgw, ['--rate', '0', '--trade-rate', '0']);
const gatewayArgs = ['--host', '127.0.0.1', '--port', String(gateway.port)];

// Program start to page loaded, read through the driver: an upper bound, since it includes the
// driver's own launch of the program and its inspector connection.
const loaded = [];
for (let i = 0; i < 5; ++i) {
  const started = Date.now();
  const session = await Session.start(ostrel, gatewayArgs);
  await waitFor('the page', () => session.run(
    "return document.readyState === 'complete' && document.getElementById('depth-value').textContent === '7';"),
    10000, 10);
  loaded.push(Date.now() - started);
  await session.end();
  await sleep(2500);
}
console.log(`start to page loaded (driver-launched, median of 5): ${median(loaded)} ms  [${loaded.join(', ')}]`);

// Program start to its window on screen, run directly.
const mapped = [];
for (let i = 0; i < 5; ++i) {
  const started = Date.now();
  const gui = new Child(ostrel, gatewayArgs);
  await waitFor('the window', () => findWindow('Varnet'), 10000, 10);
  mapped.push(Date.now() - started);
  await gui.stop();
  await sleep(2500);
}
console.log(`start to window mapped (direct, median of 5): ${median(mapped)} ms  [${mapped.join(', ')}]`);

// A connected but quiet feed: CPU over 10 s of the program and of its WebKit processes.
const gui = new Child(ostrel, ['AAPL', ...gatewayArgs]);
await waitFor('the connection', () => findWindow('AAPL Varnet'), 15000);
await sleep(3000);
const pids = [gui.pid, ...children(gui.pid)];
const names = Object.fromEntries(pids.map((p) => [p, execFileSync('ps', ['-o', 'comm=', '-p', String(p)]).toString().trim()]));
const before = await Promise.all(pids.map(cpuSeconds));
const rssBefore = pids.map((p) => execFileSync('ps', ['-o', 'rss=', '-p', String(p)]).toString().trim());
await sleep(10000);
const after = await Promise.all(pids.map(cpuSeconds));
pids.forEach((p, i) => {
  const used = after[i] - before[i];
  console.log(`quiet feed, 10 s: ${names[p]} (${p}) used ${used.toFixed(2)} s CPU = ${(used * 10).toFixed(1)} % of one core, RSS ${Math.round(rssBefore[i] / 1024)} MiB`);
});
await gui.stop();
await gateway.stop();
