// What every test of the real window starts from: the two programs, the folder their logs and
// pictures go to, an X server, and the window on a simulated gateway of its own.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Viewer } from './page_view.mjs';

export const OSTREL = process.env.OSTREL_BIN;
export const SIMGW = process.env.OSTREL_SIMGW;
export const OUT = process.env.OSTREL_E2E_OUT ?? join(tmpdir(), 'ostrel-e2e');
mkdirSync(OUT, { recursive: true });
assert.ok(OSTREL && SIMGW, 'OSTREL_BIN and OSTREL_SIMGW name the two programs');
assert.ok(process.env.DISPLAY, 'runs under an X server (xvfb-run)');

// A gateway started with `gatewayArgs` and the window on it, started with `args`.
export const startViewer = ({ gatewayArgs = [], args = [], port = 0 } = {}) =>
  Viewer.start({ ostrel: OSTREL, simgw: SIMGW, gatewayArgs, args, port });

// Runs `body` with a viewer, then stops both programs and keeps the window's output as
// OUT/<logName>-output.log, whatever the body did.
export async function withViewer(logName, options, body) {
  const viewer = await startViewer(options);
  try {
    return await body(viewer);
  } finally {
    await viewer.stop(OUT, logName);
  }
}
