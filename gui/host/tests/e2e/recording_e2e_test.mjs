// A recording made by the real window: whole however the program is ended cleanly, and its
// failure to start shown in the window.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { Child, clickAt, findWindow, pressKeys, sleep, startGateway, waitFor } from './harness.mjs';
import { OSTREL, OUT, SIMGW, withViewer } from './setup.mjs';

const run = promisify(execFile);

// Exit status and output of a program that is expected to end by itself.
async function outcome(command, args) {
  try {
    const { stdout, stderr } = await run(command, args);
    return { code: 0, output: stdout + stderr };
  } catch (e) {
    return { code: e.code, output: `${e.stdout ?? ''}${e.stderr ?? ''}` };
  }
}

// Ends the window as a user would: Ctrl+W in it, or a signal to the process.
async function end(gui, how) {
  if (how !== 'ctrl+w') {
    gui.proc.kill(how);
    return Promise.race([gui.exited, sleep(10000).then(() => undefined)]);
  }
  const window = await findWindow('AAPL Varnet');
  // The page ignores Ctrl+W while the symbol box has the focus: click into the book first.
  // Pressed again only if the page was not listening yet.
  let ended;
  for (let attempt = 0; attempt < 10 && !ended; ++attempt) {
    await clickAt(window, 300, 300);
    await pressKeys(window, 'ctrl+w');
    ended = await Promise.race([gui.exited, sleep(1000).then(() => undefined)]);
  }
  return ended;
}

describe('a recording of the real window', () => {
  for (const how of ['ctrl+w', 'SIGINT', 'SIGTERM']) {
    it(`is whole after ${how}: zstd -t passes and a replay reads it without a cut`, async () => {
      const gateway = await startGateway(SIMGW, ['--seed', '9']);
      const dir = mkdtempSync(join(tmpdir(), 'ostrel-rec-e2e-'));
      const file = join(dir, 'day.rec');
      const gui = new Child(OSTREL, ['AAPL', '--host', '127.0.0.1', '--port', String(gateway.port),
        '--record', file]);
      try {
        await waitFor('the window titled "AAPL Varnet"', () => findWindow('AAPL Varnet'), 20000);
        // Rows flow into the file for a while before the end.
        await sleep(2000);
        assert.deepEqual(await end(gui, how), { code: 0, signal: null });
        writeFileSync(join(OUT, `recording-${how}-output.log`), gui.output);
        const tested = await outcome('zstd', ['-t', file]);
        assert.equal(tested.code, 0, tested.output);

        const csv = join(dir, 'csv');
        const replay = await outcome(SIMGW, ['--replay', file, '--export-csv', csv]);
        assert.equal(replay.code, 0, replay.output);
        assert.doesNotMatch(replay.output, /inside a frame|cut/i);
        const rows = readFileSync(join(csv, 'depth.csv'), 'utf8').trim().split('\n');
        assert.ok(rows.length > 1, `depth rows read back: ${rows.length - 1}`);
        const closed = /Recording to .* closed: (\d+) frames/.exec(gui.output);
        assert.ok(closed && Number(closed[1]) > 0, gui.output);
      } finally {
        await gui.stop();
        await gateway.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  it('that cannot start says why in the window, from its first state', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ostrel-rec-e2e-'));
    const file = join(dir, 'kept.rec');
    writeFileSync(file, 'keep me');
    await withViewer('recording-refused', { args: ['AAPL', '--record', file] }, async (viewer) => {
      const mark = await waitFor('the recording mark', async () => {
        // The driver may not have the page yet.
        const m = await viewer.session.run(`
          const el = document.getElementById('rec-mark');
          return {shown: !el.hidden && el.getBoundingClientRect().width > 0,
                  text: el.textContent, title: el.title};`).catch(() => undefined);
        return m?.shown && m;
      });
      assert.match(mark.text, /^Not recording: cannot record to .*kept\.rec: the file exists/);
      assert.match(mark.title, /the file exists/);
      // The viewer goes on without it.
      await waitFor('the feed', async () => (await viewer.page(1)).status === 'AAPL', 20000);
    });
    assert.equal(readFileSync(file, 'utf8'), 'keep me');
    rmSync(dir, { recursive: true, force: true });
  });
});
