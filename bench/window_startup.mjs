// Program start to the page showing its state, in the real window; asserts nothing. Run under an
// X server:
//   xvfb-run -a node bench/window_startup.mjs <build>/gui/host/ostrel <build>/tools/simgw/ostrel-simgw
// The page is read through the driver, but the time runs from when the kernel started the
// program, not from the session request, so the driver's own start is not counted. ROUNDS (5 by
// default) changes how many starts are timed.
import {
  Child, Session, childProcesses, findWindow, sleep, startGateway, startedAtMs, waitFor,
} from '../gui/host/tests/e2e/harness.mjs';

const [ostrel, simgw] = process.argv.slice(2);
if (!ostrel || !simgw) {
  console.error('usage: window_startup.mjs OSTREL SIMGW');
  process.exit(2);
}
const rounds = Number(process.env.ROUNDS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function programBelow(pid) {
  return (await childProcesses(pid)).find((child) => child.name === 'ostrel')?.pid;
}

const gateway = await startGateway(simgw, ['--rate', '0', '--trade-rate', '0']);
const gatewayArgs = ['--host', '127.0.0.1', '--port', String(gateway.port)];

// The state is shown once the page has applied get_state: the depth field reads the host's 7.
const shown = [];
for (let i = 0; i < rounds; ++i) {
  const session = await Session.start(ostrel, gatewayArgs);
  const pid = await programBelow(session.driver.pid);
  await waitFor('the page', () => session.run(
    "return document.readyState === 'complete' && document.getElementById('depth-value').textContent === '7';"),
    10000, 5);
  const seen = Date.now();
  shown.push(seen - (await startedAtMs(pid)));
  await session.end();
  await sleep(1500);
}

// Run directly, no driver: start to the window on screen.
const mapped = [];
for (let i = 0; i < rounds; ++i) {
  const started = Date.now();
  const gui = new Child(ostrel, gatewayArgs);
  await waitFor('the window', () => findWindow('Varnet'), 10000, 5);
  mapped.push(Date.now() - started);
  await gui.stop();
  await sleep(1500);
}
await gateway.stop();

console.log(`-- start-up of the real window under Xvfb, median of ${rounds} (goal: state shown within 1000 ms)`);
console.log(`program start to page showing its state: ${median(shown)} ms  [${shown.join(', ')}]`);
console.log(`program start to window mapped (run directly): ${median(mapped)} ms  [${mapped.join(', ')}]`);
process.exit(0);
