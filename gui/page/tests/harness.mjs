// Serves the page under its real content security policy and opens it in headless Chromium
// with a recording stand-in for the host bridge.
import {existsSync, readFileSync} from 'node:fs';
import {readFile} from 'node:fs/promises';
import http from 'node:http';
import assert from 'node:assert/strict';
import {after, before} from 'node:test';
import {pathToFileURL} from 'node:url';
import {chromium} from 'playwright-core';

const PAGE_DIR = new URL('../', import.meta.url);
const HOST_DIR = new URL('../../host/', import.meta.url);
const PROTOCOL_DIR = new URL('../../protocol/', import.meta.url);
// Page files the build writes (the protocol module): where ctest says, or the default build's.
const GENERATED_DIR = process.env.OSTREL_PAGE_GENERATED
  ? pathToFileURL(`${process.env.OSTREL_PAGE_GENERATED}/`)
  : new URL('../../../build/gui/protocol/generated/', import.meta.url);

// The policy the window sends, read from where the window has it.
export const CSP = (() => {
  const header = readFileSync(new URL('shell/page_assets.hpp', HOST_DIR), 'utf8');
  const found = /kContentSecurityPolicy\s*=\s*"([^"]*)"/.exec(header);
  if (!found) throw new Error('no content security policy in page_assets.hpp');
  return found[1];
})();

// The colours the window uses where the page is not drawn (before it, or in its place when it is
// lost), read from where the window has them, as computed styles write them.
const windowColour = (name) => {
  const header = readFileSync(new URL('shell/page_assets.hpp', HOST_DIR), 'utf8');
  const found = new RegExp(`${name}\\s*=\\s*"#([0-9a-f]{6})"`).exec(header);
  if (!found) throw new Error(`no ${name} in page_assets.hpp`);
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(found[1].slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
};
export const PAGE_BACKGROUND = windowColour('kPageBackground');
export const PAGE_TEXT = windowColour('kPageText');

// Only the files the resource manifest lists, as the window serves them: a page file missing
// from the list fails here as it would in the window.
const BY_EXTENSION = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
};
const TYPES = (() => {
  const manifest = readFileSync(new URL('data/ostrel.gresource.xml', HOST_DIR), 'utf8');
  const page = /<gresource prefix="[^"]*\/page">([^]*?)<\/gresource>/.exec(manifest);
  if (!page) throw new Error('no page files in the resource manifest');
  const types = {};
  for (const [, name] of page[1].matchAll(/<file[^>]*>([^<]+)<\/file>/g)) {
    types[`/${name}`] = BY_EXTENSION[name.split('.').pop()];
  }
  return types;
})();

// Payloads as the host's writers produce them, named by what they show (the host's payload test
// writes and checks them): a key renamed on either side fails a test.
const GOLDEN = JSON.parse(readFileSync(new URL('golden_payloads.json', PROTOCOL_DIR), 'utf8'));

// A fresh copy of a golden payload of `event` (or "get_state"), with `overrides` on top.
export function golden(event, name, overrides = {}) {
  const payload = GOLDEN[event]?.[name];
  if (!payload) throw new Error(`no golden ${event} payload named ${name}`);
  return {...structuredClone(payload), ...overrides};
}

// The commands the host takes, with their arguments, [name, type, note]; the stub refuses others.
const COMMANDS = Object.fromEntries(
  JSON.parse(readFileSync(new URL('page_protocol.json', PROTOCOL_DIR), 'utf8')).commands
    .map((c) => [c.name, c.args]));

// What get_state answers from a host that has just started.
export const DEFAULT_STATE = golden('get_state', 'start');

// The symbol normalising cases the host's test checks too.
export const SYMBOL_CASES = JSON.parse(readFileSync(new URL('symbol_cases.json', PROTOCOL_DIR), 'utf8'));

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const path = req.url === '/' ? '/index.html' : req.url.split('?')[0];
    const type = TYPES[path];
    if (!type) {
      res.writeHead(404, {'Content-Security-Policy': CSP});
      res.end();
      return;
    }
    const source = new URL('.' + path, PAGE_DIR);
    const body = await readFile(existsSync(source) ? source : new URL('.' + path, GENERATED_DIR));
    res.writeHead(200, {'Content-Type': type, 'Content-Security-Policy': CSP});
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before main.js, configured by the "stub" query parameter: `state` is what
// get_state answers and `results` maps a command to {value}, {reject} or {defer: true};
// commands without an entry resolve with null.
function installStub() {
  const {state, results, commands} = JSON.parse(new URLSearchParams(location.search).get('stub'));
  // A command the host would refuse as undeclared, or with arguments it does not declare.
  const undeclared = (command, args) => {
    const declared = commands[command];
    if (!declared) return `undeclared command ${command}`;
    const given = args && typeof args === 'object' ? args : {};
    const kinds = {string: 'string', integer: 'number', boolean: 'boolean'};
    for (const [name, type, note] of declared) {
      if (!(name in given)) {
        if (!String(note ?? '').startsWith('optional')) return `${command} without ${name}`;
      } else if (typeof given[name] !== kinds[type] ||
                 (type === 'integer' && !Number.isInteger(given[name]))) {
        return `${command} with ${name} not a ${type}`;
      }
    }
    const extra = Object.keys(given).filter((k) => !declared.some(([name]) => name === k));
    return extra.length > 0 ? `${command} with undeclared ${extra.join(', ')}` : null;
  };
  const stub = {
    invokes: [],
    log: [],
    listeners: {},
    results: {get_state: {value: state}, ...results},
    pending: {},
    violations: [],
    errors: [],
    keys: [],
  };
  // Animation frames: the page's callbacks wait here. Each emitted event runs them to the end, so
  // a test reads every update's whole effect at once; a test that holds them runs one frame at a
  // time. Otherwise they run once the current task is done, at the same time on a fake clock: a
  // frame later would move what a timer draws by a frame each time.
  let frames = [];
  let frameId = 0;
  let pumping = false;
  stub.framesHeld = false;
  stub.runFrame = () => {
    const due = frames;
    frames = [];
    const at = performance.now();
    for (const {callback} of due) callback(at);
    return due.length;
  };
  stub.runFrames = () => {
    // A page that asks for a frame from every frame would never be done.
    for (let n = 0; n < 100; n++) if (stub.runFrame() === 0) return;
    stub.errors.push('animation frames never settle');
  };
  const pump = () => {
    if (pumping || stub.framesHeld) return;
    pumping = true;
    queueMicrotask(() => {
      pumping = false;
      if (stub.framesHeld) return;
      stub.runFrame();
      if (frames.length > 0) pump();
    });
  };
  stub.holdFrames = (held) => {
    stub.framesHeld = held;
    if (!held && frames.length > 0) pump();
  };
  window.requestAnimationFrame = (callback) => {
    frames.push({callback, id: ++frameId});
    pump();
    return frameId;
  };
  window.cancelAnimationFrame = (id) => {
    frames = frames.filter((f) => f.id !== id);
  };
  stub.emit = (event, payload) => {
    for (const handler of stub.listeners[event] || []) handler({event, payload});
    if (!stub.framesHeld) stub.runFrames();
  };
  stub.settle = (command, outcome) => {
    const {resolve, reject} = stub.pending[command].shift();
    if ('reject' in outcome) reject(outcome.reject);
    else resolve(outcome.value ?? null);
  };
  window.__stub = stub;
  window.ostrel = {
    invoke(command, args) {
      stub.invokes.push({command, args: JSON.parse(JSON.stringify(args ?? null))});
      stub.log.push(`invoke ${command}`);
      const fault = undeclared(command, args);
      if (fault) stub.errors.push(fault);
      const outcome = stub.results[command] || {value: null};
      if (outcome.defer) {
        return new Promise((resolve, reject) => {
          (stub.pending[command] ||= []).push({resolve, reject});
        });
      }
      if ('reject' in outcome) return Promise.reject(outcome.reject);
      return Promise.resolve(structuredClone(outcome.value ?? null));
    },
    listen(event, handler) {
      stub.log.push(`listen ${event}`);
      (stub.listeners[event] ||= []).push(handler);
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.addEventListener('error', (e) => stub.errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => stub.errors.push(`unhandled: ${e.reason}`));
  // Registered on window, so it runs after the page's document-level handler.
  window.addEventListener('keydown', (e) => {
    stub.keys.push({key: e.key, ctrl: e.ctrlKey, prevented: e.defaultPrevented});
  });
}

// One tab per browser, loaded afresh for every test: much cheaper than a new context each time.
// Tests that drive the page's timers get a second tab, since a fake clock cannot be removed.
const tabs = new WeakMap();

async function tabOf(browser, clock) {
  let kinds = tabs.get(browser);
  if (!kinds) {
    kinds = new Map();
    tabs.set(browser, kinds);
  }
  let tab = kinds.get(clock);
  if (!tab) {
    const context = await browser.newContext();
    const page = await context.newPage();
    tab = {page, consoleLines: [], pageErrors: []};
    page.on('console', (msg) => tab.consoleLines.push({type: msg.type(), text: msg.text()}));
    page.on('pageerror', (err) => tab.pageErrors.push(String(err)));
    if (clock) await page.clock.install();
    await page.addInitScript(installStub);
    kinds.set(clock, tab);
  }
  return tab;
}

// With `clock`, the page's time stands still after loading and moves only by view.tick(ms),
// which also runs the timers that fall due and the animation frames they ask for.
export async function openPage(browser, url, {state = {}, results = {}, viewport, clock} = {}) {
  const tab = await tabOf(browser, Boolean(clock));
  const {page} = tab;
  await page.goto('about:blank');
  tab.consoleLines.length = 0;
  tab.pageErrors.length = 0;
  await page.setViewportSize(viewport || {width: 1100, height: 600});
  const config = JSON.stringify({state: {...DEFAULT_STATE, ...state}, results, commands: COMMANDS});
  await page.goto(`${url}?stub=${encodeURIComponent(config)}`);
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);

  const view = {
    page,
    consoleLines: tab.consoleLines,
    emit: (event, payload) =>
      page.evaluate(([ev, p]) => window.__stub.emit(ev, p), [event, payload]),
    // Holds the page's animation frames (emit then runs none) until view.frame() runs one, or
    // lets them run again.
    holdFrames: (held = true) => page.evaluate((h) => window.__stub.holdFrames(h), held),
    frame: () => page.evaluate(() => window.__stub.runFrame()),
    invokes: () => page.evaluate(() => window.__stub.invokes),
    commands: async () => (await view.invokes()).map((i) => i.command),
    clearInvokes: () => page.evaluate(() => void (window.__stub.invokes = [])),
    // Settles a deferred command; what the page then does, its frames included, is done when
    // this is.
    settle: async (command, outcome) => {
      await page.evaluate(([c, o]) => window.__stub.settle(c, o), [command, outcome]);
      await view.settled();
    },
    // Runs the frames the page asked for once its pending work is done (a message is a task no
    // fake clock holds).
    settled: () => page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        if (!window.__stub.framesHeld) window.__stub.runFrames();
        resolve();
      };
      channel.port2.postMessage(null);
    })),
    // Runs the timers due meanwhile, then the frames they asked for.
    tick: async (ms) => {
      await page.clock.runFor(ms);
      await page.evaluate(() => {
        if (!window.__stub.framesHeld) window.__stub.runFrames();
      });
    },
    text: (selector) => page.locator(selector).textContent(),
    attr: (selector, name) => page.locator(selector).getAttribute(name),
    // Everything the page did wrong: blocked resources, script errors, unhandled rejections.
    problems: async () => {
      // Unhandled rejections are reported a task later; a message is a task no fake clock holds.
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = resolve;
            channel.port2.postMessage(null);
          }),
      );
      const {violations, errors} = await page.evaluate(() => {
        const {violations, errors} = window.__stub;
        return {violations, errors};
      });
      return [...violations, ...errors, ...tab.pageErrors];
    },
    close: async () => {},
  };
  return view;
}

// Deterministic pseudo-random numbers, so fixtures are the same on every run.
function prng(seed) {
  let x = seed >>> 0;
  return () => {
    x = (x * 1664525 + 1013904223) >>> 0;
    return x / 2 ** 32;
  };
}

const VENUES = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX', 'NYSE', ''];

// A full book: `depth` levels a side, three to five venues a level, as a "depth-update" payload.
export function fullBookPayload({depth = 50, seed = 1, mid = 187.5} = {}) {
  const rnd = prng(seed);
  const side = (sign) => {
    const levels = [];
    for (let i = 0; i < depth; i++) {
      const price = Math.round((mid + sign * (0.01 + i * 0.01)) * 10000) / 10000;
      const count = 3 + Math.floor(rnd() * 3);
      const exchanges = [];
      for (let k = 0; k < count; k++) {
        const venue = VENUES[Math.floor(rnd() * VENUES.length)];
        exchanges.push([venue, 100 * (1 + Math.floor(rnd() * 40))]);
      }
      exchanges.sort((a, b) => b[1] - a[1]);
      const total = exchanges.reduce((sum, e) => sum + e[1], 0);
      levels.push({price, total_size: total, exchanges});
    }
    return levels;
  };
  const bids = side(-1);
  const asks = side(1);
  return {
    bids,
    asks,
    spread: asks[0].price - bids[0].price,
    best_bid: bids[0].price,
    best_ask: asks[0].price,
    update_count: 123456,
    pressure: 1.12,
    pressure_z: -1.37,
    cumulative_delta: 2.4,
    upticks: 9,
    downticks: 4,
  };
}

// `count` successive updates of one full book, each changing three sizes, so only a few cells
// differ from one to the next.
export function fewChangesPayloads(count, {depth = 50} = {}) {
  const books = [];
  let book = fullBookPayload({seed: 1, depth});
  let x = 12345;
  const rnd = (n) => ((x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 8) % n;
  for (let i = 0; i < count; i++) {
    book = structuredClone(book);
    for (let k = 0; k < 3; k++) {
      const side = rnd(2) ? book.bids : book.asks;
      const entries = side[rnd(side.length)].exchanges;
      entries[rnd(entries.length)][1] = 100 * (1 + rnd(40));
    }
    book.update_count += 1;
    books.push(book);
  }
  return books;
}

export function depthPayload(overrides = {}) {
  return golden('depth-update', 'empty', overrides);
}

// One page server and browser for a test file, started before its tests and closed after them.
// `withPage(options, body)` opens a fresh page, runs the body, and fails on any CSP violation or
// script error; `open(options)` hands a page to a test that closes it itself.
export function pageSuite() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  const open = (options) => openPage(browser, server.url, options);
  const withPage = async (options, body) => {
    const view = await open(options);
    try {
      await body(view);
      assert.deepEqual(await view.problems(), []);
    } finally {
      await view.close();
    }
  };
  return {withPage, open};
}
