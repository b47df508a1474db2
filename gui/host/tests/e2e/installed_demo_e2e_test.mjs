// The package as a user gets it: the .deb built by CPack and unpacked into a scratch root, and
// the desktop entry's demo action run from there with a PATH that holds only that root's
// programs, so nothing from the build tree or the system can stand in for them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import {
  chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { Session, childProcesses, findWindow, waitFor } from './harness.mjs';
import { VIEW, bookFaults, live } from './page_view.mjs';

const run = promisify(execFile);
const CPACK_CONFIG = process.env.OSTREL_CPACK_CONFIG;
const APP_ID = process.env.OSTREL_APP_ID;
const OUT = process.env.OSTREL_E2E_OUT ?? join(tmpdir(), 'ostrel-e2e');
mkdirSync(OUT, { recursive: true });
assert.ok(CPACK_CONFIG && APP_ID, 'OSTREL_CPACK_CONFIG and OSTREL_APP_ID name the package');
assert.ok(process.env.DISPLAY, 'runs under an X server (xvfb-run)');

// The Exec line of one group of a desktop entry, split into its words (ours need no quoting).
function execOf(entry, group) {
  let inGroup = false;
  for (const line of entry.split('\n')) {
    if (line.startsWith('[')) inGroup = line === `[${group}]`;
    else if (inGroup && line.startsWith('Exec=')) return line.slice(5).split(' ');
  }
  return undefined;
}

const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};

// The IPv4 addresses (hex, as the kernel writes them) and ports a process listens on.
function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // Closed meanwhile.
    }
  }
  return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((l) => l.trim().split(/\s+/))
    .filter((f) => f.length > 9 && f[3] === '0A' && inodes.has(f[9]))
    .map((f) => ({ address: f[1].split(':')[0], port: parseInt(f[1].split(':')[1], 16) }));
}

describe('the installed package', () => {
  let work;
  let root;
  let deb;
  let session;
  const started = [];

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'ostrel-installed-'));
    await run('cpack', ['-G', 'DEB', '--config', CPACK_CONFIG, '-B', join(work, 'pkg')]);
    const [name] = readdirSync(join(work, 'pkg')).filter((f) => f.endsWith('.deb'));
    assert.ok(name, 'cpack made a .deb');
    deb = join(work, 'pkg', name);
    root = join(work, 'root');
    await run('dpkg-deb', ['-x', deb, root]);
  });

  after(async () => {
    await session?.end();
    for (const pid of started) if (alive(pid)) process.kill(pid, 'SIGKILL');
    if (session) writeFileSync(join(OUT, 'installed-demo-output.log'), session.driver.output);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('holds the viewer, the simulator, the demo launcher and their manual pages', async () => {
    const { stdout } = await run('dpkg-deb', ['-c', deb]);
    for (const path of ['./usr/bin/ostrel', './usr/bin/ostrel-simgw', './usr/bin/ostrel-demo',
      './usr/share/man/man1/ostrel.1.gz', './usr/share/man/man1/ostrel-simgw.1.gz',
      './usr/share/man/man1/ostrel-demo.1.gz', `./usr/share/applications/${APP_ID}.desktop`]) {
      assert.match(stdout, new RegExp(` ${path.replaceAll('.', '\\.')}\n`), path);
    }
  });

  it('refuses a demo pointed at another port, starting nothing', () => {
    const result = spawnSync(join(root, 'usr/bin/ostrel-demo'), ['AAPL', '--port', '7497'], {
      env: { ...process.env, PATH: join(root, 'usr/bin') }, encoding: 'utf8', timeout: 10000,
    });
    assert.equal(result.status, 2, result.stderr);
    assert.match(result.stderr, /chooses --host and --port itself/);
  });

  it('runs the demo action: a live book from the packaged simulator, which stops with the window',
    async () => {
      const entry = readFileSync(join(root, `usr/share/applications/${APP_ID}.desktop`), 'utf8');
      const command = execOf(entry, 'Desktop Action demo');
      assert.deepEqual(command, ['ostrel-demo']);
      // What the desktop runs, with the driver's --automation passed on to the viewer.
      const action = join(work, 'demo-action');
      writeFileSync(action, `#!/bin/bash\nexport PATH='${join(root, 'usr/bin')}'\n` +
        `exec ${command.map((w) => `'${w}'`).join(' ')} "$@"\n`);
      chmodSync(action, 0o755);
      session = await Session.start(action, []);

      const launcher = await waitFor('the demo launcher', async () =>
        (await childProcesses(session.driver.pid)).find((p) => p.name === 'ostrel-demo'));
      const programs = await waitFor('the simulator and the viewer', async () => {
        const children = await childProcesses(launcher.pid);
        const sim = children.find((p) => p.name === 'ostrel-simgw');
        const viewer = children.find((p) => p.name === 'ostrel');
        return sim && viewer && { sim, viewer };
      });
      started.push(programs.sim.pid, programs.viewer.pid);
      for (const { pid } of Object.values(programs)) {
        const exe = readlinkSync(`/proc/${pid}/exe`);
        assert.ok(exe.startsWith(join(root, 'usr/bin') + '/'), `${exe} is the package's`);
      }

      await waitFor('the window titled "AAPL Varnet"', () => findWindow('AAPL Varnet'));
      const page = () => session.run(VIEW, 20);
      const first = await waitFor('the AAPL book on the page', async () => live('AAPL')(await page()),
        20000, 200);
      assert.deepEqual(bookFaults(first), []);
      await waitFor('the book moving and prints on the tape', async () => {
        const p = live('AAPL')(await page());
        return p && p.updates > first.updates && p.prints > 0 && p;
      }, 15000, 200);

      // The port the launcher names is the one its simulator listens on, on loopback only.
      const named = /ostrel-demo: simulated gateway listening on 127\.0\.0\.1:(\d+)/
        .exec(session.driver.output);
      assert.ok(named, session.driver.output);
      assert.deepEqual(listeningPorts(programs.sim.pid), [{ address: '0100007F', port: Number(named[1]) }]);

      // As the page's close does it. The driver may answer with an error, as the window goes
      // while it waits; whether it closed is what the wait below finds out.
      await session.run('window.ostrel.invoke("close_window", {});').catch(() => {});
      await waitFor('the viewer, the simulator and the launcher to end', () =>
        !alive(programs.viewer.pid) && !alive(programs.sim.pid) && !alive(launcher.pid), 10000);
    });
});
