// The real window against a gateway that floods it or sends what no gateway should: the page
// stays current and responsive, memory stays bounded, outside text reaches neither the page nor
// the log as control characters, and repeated faults are logged a few times, not each time.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { residentMiB, sleep, waitFor } from './harness.mjs';
import {
  bookFaults, depthKeyLatency, live, secondsBehind, warnings,
} from './page_view.mjs';
import { withViewer } from './setup.mjs';

// Log lines without colour codes: any escape character in the output came from outside.
process.env.NO_COLOR = '1';

const LOG_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z /;
// Characters that must not reach the page from outside text: C0 and C1 controls, bidirectional
// marks, embeddings, overrides and isolates, line and paragraph separators.
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/u;

async function memory(viewer) {
  return {
    host: await residentMiB(await viewer.ostrelPid()),
    web: await residentMiB(await viewer.webProcessPid()),
  };
}

const mib = (m) => `${m.host.toFixed(1)} MiB (web process ${m.web.toFixed(1)} MiB)`;

describe('the real window against a flooding or hostile gateway', () => {
  it('keeps the tape moving and the keys answered under 15000 prints a second', async () => {
    await withViewer('hostile-print-flood', {
      gatewayArgs: ['--trade-rate', '15000', '--seed', '41'],
      args: ['AAPL', '--ibkr-rows', '30'],
    }, async (viewer) => {
      await waitFor('the AAPL feed with a full tape', async () => {
        const p = live('AAPL')(await viewer.page(1));
        return p && p.prints === 200 && p;
      }, 20000, 200);
      // How far behind and how fast are figures of flood_measure.mjs; here the window must not
      // stall: the key is answered and new prints keep arriving.
      const start = await memory(viewer);
      const floodEnds = Date.now() + 10000;
      let latency;
      const behind = [];
      while (Date.now() < floodEnds) {
        const p = await viewer.page(1);
        assert.equal(p.status, 'AAPL');
        behind.push(secondsBehind(p.tape[0].time));
        if (latency === undefined && Date.now() > floodEnds - 6000) {
          latency = await depthKeyLatency(viewer);
          assert.equal((await viewer.page(1)).depth, '6');
        }
        await sleep(400);
      }
      const end = await memory(viewer);
      const newest = JSON.stringify((await viewer.page(1)).tape[0]);
      await waitFor('a newer print on the tape', async () =>
        JSON.stringify((await viewer.page(1)).tape[0]) !== newest, 10000, 100);
      const last = live('AAPL')(await viewer.page(1));
      console.log(`print flood: newest print behind the clock by [${behind.join(' ')}] s, ` +
        `"-" key to book drawn ${latency} ms, memory ${mib(start)} -> ${mib(end)}`);

      assert.ok(latency !== undefined, 'the key was pressed under the flood');
      assert.ok(last && last.prints === 200, JSON.stringify(last));
      assert.deepEqual(viewer.pageFaults(), []);
    });
  });

  it('connects without company line when contract details never end, memory bounded', async () => {
    await withViewer('hostile-contract-flood', {
      args: ['AAPL'],
      gatewayArgs: ['--contract-flood', '--seed', '43'],
    }, async (viewer) => {
      const first = await waitFor('the AAPL feed', async () => live('AAPL')(await viewer.page(1)),
        20000, 200);
      const start = await memory(viewer);
      await sleep(8000);
      const end = await memory(viewer);
      const last = live('AAPL')(await viewer.page(1));
      console.log(`contract flood: memory ${mib(start)} -> ${mib(end)} over 8 s`);

      assert.equal(first.company, '');
      assert.ok(last && last.updates > first.updates, 'the book goes on');
      assert.equal(last.company, '');
      assert.match(viewer.log, /Failed to fetch contract details for AAPL/);
      assert.ok(end.host - start.host < 100, `host memory grew ${mib(start)} -> ${mib(end)}`);
    });
  });

  it('shows and logs company texts with control characters as plain text', async () => {
    await withViewer('hostile-control-texts', {
      args: ['AAPL'],
      gatewayArgs: ['--texts', 'control', '--seed', '45'],
    }, async (viewer) => {
      const p = await waitFor('the AAPL feed and company', async () => {
        const view = live('AAPL')(await viewer.page(1));
        return view && view.company !== '' && view;
      }, 20000, 200);
      await sleep(1000);
      assert.match(p.company, /^AAPL HOLDINGS INC /);
      assert.doesNotMatch(p.company, CONTROL, JSON.stringify(p.company));
      // The gateway's \u000a escape decodes to a line break, shown as a space like the raw one.
      assert.match(p.company, /DESREVER +ESCAPED NEWLINE/);
      assert.equal(await viewer.session.run(
        'return document.getElementById("company-info").childNodes.length;'), 1, 'one text node');

      const log = viewer.log;
      assert.ok(!log.includes('\x1b'), 'no escape character in the output');
      const lines = log.split('\n');
      assert.ok(lines.some((l) => LOG_LINE.test(l) && l.includes('AAPL: AAPL HOLDINGS INC')),
        'the company line is logged on one line');
      // Nothing of the texts starts a line of its own.
      const fromTexts = /^INC |\[31mRED|DESREVER|ESCAPED NEWLINE|READ ME|usfarm|\]0;title/;
      const forged = lines.filter((l) => fromTexts.test(l) && !LOG_LINE.test(l));
      assert.deepEqual(forged, []);
    });
  });

  it('cuts an 8 MiB company name to one line and stays responsive', async () => {
    await withViewer('hostile-long-texts', {
      gatewayArgs: ['--texts', 'long', '--seed', '47'],
      args: ['AAPL', '--ibkr-rows', '30'],
    }, async (viewer) => {
      const first = await waitFor('the AAPL feed and company', async () => {
        const view = live('AAPL')(await viewer.page(1));
        return view && view.company !== '' && view;
      }, 30000, 200);
      const [name] = first.company.split(' | ');
      assert.match(name, /^VERY LONG NAME /);
      assert.ok([...name].length <= 257, `${[...name].length} characters`);
      assert.ok(name.endsWith('\u2026'), 'the cut is marked');
      // The key is answered (within 10 s); how fast is printed, not held to a figure.
      const latency = await depthKeyLatency(viewer);
      console.log(`long company name: "-" key to book drawn ${latency} ms`);
      assert.equal((await viewer.page(1)).depth, '6');
      const logged = viewer.log.split('\n').filter((l) => l.includes('VERY LONG NAME'));
      assert.equal(logged.length, 1);
      assert.ok(logged[0].length < 1000, `a log line of ${logged[0].length} characters`);
    });
  });

  it('logs malformed messages a few times, not each one, and keeps the book true', async () => {
    const startedAt = Date.now();
    await withViewer('hostile-garbage', {
      gatewayArgs: ['--garbage-rate', '2000', '--seed', '49'],
      args: ['AAPL'],
    }, async (viewer) => {
      const first = await waitFor('the AAPL feed', async () => live('AAPL')(await viewer.page(1)),
        20000, 200);
      const faults = [];
      let last = first;
      for (const until = Date.now() + 5000; Date.now() < until; await sleep(200)) {
        last = await viewer.page(1);
        faults.push(...bookFaults(last));
      }
      await sleep(500);
      const seconds = (Date.now() - startedAt) / 1000;
      const skipped = warnings(viewer.log, 'Skipped a malformed IBKR message');
      console.log(`garbage: ${skipped.full} full and ${skipped.summaries} summary lines in ` +
        `${seconds.toFixed(1)} s`);

      assert.deepEqual(faults.slice(0, 10), [], `${faults.length} faults`);
      assert.ok(live('AAPL')(last) && last.updates > first.updates, 'the book goes on');
      assert.ok(skipped.full >= 1, 'the first malformed message is named');
      const windows = 1 + Math.floor(seconds / 10);
      assert.ok(skipped.full <= windows && skipped.summaries <= windows,
        `${skipped.lines.length} lines, first: ${skipped.lines.slice(0, 3).join('\n')}`);
    });
  });
  it('takes a huge coverage notice and a notice storm without freezing or losing the coverage', async () => {
    // A 2152 naming 125,000 venues (about 1 MB), then 5,000 pairs of 1100 and 1102 in one write.
    await withViewer('hostile-coverage-storm', {
      gatewayArgs: ['--coverage-venues', '125000', '--notice-storm', '5000', '--seed', '51'],
      args: ['AAPL'],
    }, async (viewer) => {
      const coverage = () => viewer.session.run(
        "return document.getElementById('venue-coverage').textContent;");
      const first = await waitFor('the AAPL feed', async () => live('AAPL')(await viewer.page(1)),
        20000, 200);
      await sleep(2000);
      const last = await viewer.page(1);
      assert.ok(live('AAPL')(last) && last.updates > first.updates, 'the book goes on');
      // The storm ends with the link up; the coverage of the notice before it is still shown,
      // cut where the gateway's text was bounded.
      const shown = await coverage();
      assert.match(shown, /^Depth: V1, V2, V3, /);
      assert.ok(shown.length < 2000, `${shown.length} characters of coverage`);
      const storm = viewer.log.split('\n').filter((l) => /\[110[02]\]/.test(l));
      assert.ok(storm.length <= 4, storm.slice(0, 6).join('\n'));
      assert.ok(viewer.log.length < 100000, `${viewer.log.length} bytes of log`);
    });
  });

  it('cuts 100 kB market maker and exchange names where they enter', async () => {
    await withViewer('hostile-long-names', {
      gatewayArgs: ['--long-names', '100000', '--rate', '100', '--trade-rate', '50', '--seed', '53'],
      args: ['AAPL'],
    }, async (viewer) => {
      const p = await waitFor('the AAPL feed with prints', async () => {
        const view = live('AAPL')(await viewer.page(5));
        return view && view.tape.length > 0 && view;
      }, 20000, 200);
      const names = [...p.bids, ...p.asks].flatMap((l) => l.venues.map(([v]) => v));
      assert.ok(names.length > 0);
      for (const name of [...names, ...p.tape.map((t) => t.exchange)]) {
        assert.ok(name.length <= 32, `${name.length} characters: ${name.slice(0, 40)}`);
      }
      assert.ok(viewer.log.split('\n').every((l) => l.length < 5000), 'no line over 5000 bytes');
    });
  });

  it('paces resubscriptions when every subscription is followed by 1101', async () => {
    await withViewer('hostile-restore-storm', {
      gatewayArgs: ['--restore-after-subscribe', '--seed', '55'],
      args: ['AAPL'],
    }, async (viewer) => {
      await waitFor('the first connect', () => viewer.log.includes('Connected to IBKR'), 20000);
      await sleep(8000);
      // Waits of 0, 1, 2 and 4 s: a handful of connections, not five a second.
      const connects = viewer.log.split('\n').filter((l) => l.includes('Connecting to IBKR'));
      assert.ok(connects.length >= 3 && connects.length <= 7, `${connects.length} connects`);
    });
  });
});
