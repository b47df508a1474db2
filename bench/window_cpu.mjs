// What the real window costs to run: CPU time and resident memory of the program, its WebKit web
// process and its network process, on five feeds of the simulated gateway (the busy one in the
// levels view and in the price ladder), beside the engine's
// floor (a bare WebKitGTK window of our size whose host changes a few book cells ten times a
// second), measured alternately with them. Asserts nothing. Run under an X server:
//   xvfb-run -a node bench/window_cpu.mjs <build>/gui/host/ostrel <build>/tools/simgw/ostrel-simgw \
//     [<build>/bench/ostrel-engine-floor]
// SETTLE_SECONDS and WINDOW_SECONDS (5 and 15 by default) change the wait after the feed is up
// and the time measured; FEEDS (say "demo,quiet,floor") picks some of them; ROUNDS (1 by
// default) repeats the whole set, alternating. The program is started directly, not under
// WebDriver, so no inspector is attached. VS="name=path,..." adds other builds of the program
// (say the one before a change), each feed then measured with every program in turn, alternating
// within each round, so a before/after figure comes from one run on one machine state.
import { readFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { cpus } from 'node:os';

import {
  Child, clickAt, cpuSeconds, findWindow, pressKeys, residentMiB, sleep, startGateway, waitFor,
} from '../gui/host/tests/e2e/harness.mjs';

const [ostrel, simgw, floor] = process.argv.slice(2);
if (!ostrel || !simgw) {
  console.error('usage: window_cpu.mjs OSTREL SIMGW');
  process.exit(2);
}
const settleMs = Number(process.env.SETTLE_SECONDS ?? 5) * 1000;
const windowMs = Number(process.env.WINDOW_SECONDS ?? 15) * 1000;
const symbol = 'AAPL';
const rounds = Number(process.env.ROUNDS ?? 1);

const picked = process.env.FEEDS?.split(',');
const feeds = [
  ...(floor ? [{ name: 'floor' }] : []),
  { name: 'quiet', gateway: ['--rate', '0', '--trade-rate', '0'], viewer: [] },
  { name: 'demo', gateway: ['--rate', '40', '--trade-rate', '3'], viewer: ['--depth', '7'] },
  { name: 'busy', gateway: ['--rate', '2000', '--trade-rate', '50'], viewer: ['--depth', '50'] },
  // The busy feed in the price ladder (L), which asks for the levels its rows need.
  { name: 'ladder', gateway: ['--rate', '2000', '--trade-rate', '50'], viewer: ['--depth', '50'],
    keys: ['l'] },
  // A book that stands still under 3000 prints a second at ever new prices.
  { name: 'flood', gateway: ['--rate', '0', '--trade-rate', '3000', '--print-walk'], viewer: [] },
].filter((feed) => !picked || picked.includes(feed.name));

// The programs measured: ours, then the ones VS names.
const programs = [{name: 'ours', path: ostrel},
  ...(process.env.VS ? process.env.VS.split(',').map((item) => {
    const [name, path] = item.split('=');
    if (!name || !path) throw new Error(`VS: "${item}" is not name=path`);
    return {name, path};
  }) : [])];

const comm = async (pid) => (await readFile(`/proc/${pid}/comm`, 'utf8')).trim();

// Every process below pid (WebKit may start its helpers through a sandbox launcher).
function descendants(pid) {
  let direct = [];
  try {
    direct = execFileSync('pgrep', ['-P', String(pid)]).toString().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
  return direct.flatMap((child) => [child, ...descendants(child)]);
}

// The kernel cuts names to 15 characters: WebKitWebProces, WebKitNetworkPr.
async function roles(program) {
  const found = { ostrel: program };
  for (const pid of descendants(program)) {
    const name = await comm(pid).catch(() => '');
    if (name.startsWith('WebKitWebProc') && !found.web) found.web = pid;
    else if (name.startsWith('WebKitNetwork') && !found.network) found.network = pid;
  }
  return found;
}

const ticksOf = async (pids) => Object.fromEntries(
  await Promise.all(Object.entries(pids).map(async ([role, pid]) => [role, await cpuSeconds(pid)])));

// The engine's floor: no gateway, its window found by its title.
async function startFloor() {
  const child = new Child(floor, []);
  await waitFor('the engine floor', () => findWindow('ostrel engine floor'), 20000);
  return { child, stop: async () => child.stop() };
}

async function startViewer(feed, program) {
  const gateway = await startGateway(simgw, feed.gateway);
  const child = new Child(program,
    [symbol, '--host', '127.0.0.1', '--port', String(gateway.port), ...feed.viewer]);
  // The title carries the symbol once the feed is up.
  const window = await waitFor(`the ${feed.name} feed`, () => findWindow(`${symbol} Varnet`), 20000)
    .catch((e) => {
      throw new Error(`${e.message}\n${program}:\n${child.output.slice(-2000)}`);
    });
  if (feed.keys) {
    // A click on the book takes the focus from the symbol box, which would take the keys.
    await sleep(1000);
    await clickAt(window, 200, 400);
    await pressKeys(window, ...feed.keys);
  }
  return { child, stop: async () => { await child.stop(); await gateway.stop(); } };
}

const rows = [];
for (let round = 1; round <= rounds; round++) {
  const runs = feeds.flatMap((feed) => (feed.name === 'floor'
    ? [{feed, program: null}] : programs.map((program) => ({feed, program}))));
  for (const {feed, program} of runs) {
    const running = program === null ? await startFloor() : await startViewer(feed, program.path);
    await sleep(settleMs);
    const pids = await roles(running.child.pid);
    for (const role of ['web', 'network']) {
      if (!pids[role]) console.error(`window_cpu: no ${role} process below ${running.child.pid} (${feed.name})`);
    }
    const before = await ticksOf(pids);
    const started = process.hrtime.bigint();
    await sleep(windowMs);
    const after = await ticksOf(pids);
    const wall = Number(process.hrtime.bigint() - started) / 1e9;
    const row = {
      feed: program === null || programs.length === 1 ? feed.name : `${feed.name}:${program.name}`,
      round, wall,
    };
    for (const role of ['ostrel', 'web', 'network']) {
      row[role] = pids[role]
        ? { cpu: (100 * (after[role] - before[role])) / wall, rss: await residentMiB(pids[role]) }
        : undefined;
    }
    rows.push(row);
    await running.stop();
    await sleep(1000);
  }
}

const cell = (x) => (x
  ? `${x.cpu.toFixed(1).padStart(6)} %  ${x.rss.toFixed(0).padStart(4)} MiB`
  : '-'.padStart(17));
const sum = (row) => ['ostrel', 'web', 'network'].filter((r) => row[r])
  .reduce((acc, r) => ({ cpu: acc.cpu + row[r].cpu, rss: acc.rss + row[r].rss }), { cpu: 0, rss: 0 });
console.log(`-- the real window (${symbol}) under Xvfb, CPU time / wall time over ` +
  `${windowMs / 1000} s after ${settleMs / 1000} s of settling, % of one core, and RSS; ` +
  `${cpus().length} cores`);
const width = Math.max(9, ...rows.map((r) => `${r.feed}/${r.round}`.length));
console.log(['feed'.padEnd(width), ...['ostrel', 'web process', 'network process', 'together']
  .map((h) => h.padStart(17))].join(' '));
for (const row of rows) {
  const name = rounds > 1 ? `${row.feed}/${row.round}` : row.feed;
  console.log([name.padEnd(width), cell(row.ostrel), cell(row.web), cell(row.network),
    cell(sum(row))].join(' '));
}
// Each feed against the floor of its own round.
for (const row of rows.filter((r) => r.feed !== 'floor')) {
  const base = rows.find((r) => r.feed === 'floor' && r.round === row.round);
  if (base) {
    console.log(`${row.feed} (round ${row.round}): ${(sum(row).cpu / sum(base).cpu).toFixed(2)}x the engine floor`);
  }
}
// With VS: each feed's median over the rounds per program, and each against ours.
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
if (programs.length > 1) {
  for (const feed of feeds.filter((f) => f.name !== 'floor')) {
    const of = (program) => median(rows.filter((r) => r.feed === `${feed.name}:${program.name}`)
      .map((r) => sum(r).cpu));
    const ours = of(programs[0]);
    console.log(`${feed.name}: ` + programs.map((program) => {
      const cpu = of(program);
      return program === programs[0] ? `ours ${cpu.toFixed(1)} %`
        : `${program.name} ${cpu.toFixed(1)} % (ours ${(ours / cpu).toFixed(2)}x)`;
    }).join(', ') + `, median of ${rounds}`);
  }
}
console.log('quiet: --rate 0 --trade-rate 0; demo: --rate 40 --trade-rate 3, --depth 7; ' +
  'busy: --rate 2000 --trade-rate 50, --depth 50; ladder: busy in the price ladder; ' +
  'floor: a bare WebKitGTK window of our size, ' +
  'three book cells changed every 100 ms');
console.log('RSS together adds the three, so pages they share count more than once');
process.exit(0);
