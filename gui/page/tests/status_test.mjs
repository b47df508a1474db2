// What the toolbar says when something goes wrong and what it offers: the hint line with the
// gateways' ports, the reconnect's "Retry now", and the symbol box that a click selects.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {golden, pageSuite} from './harness.mjs';

const {withPage} = pageSuite();

// A "connection-status" payload as the host writes it.
const status = (state, more = {}) => golden('connection-status', 'connected',
  {connected: state === 'connected', symbol: 'AAPL', feed: 1, state, ...more});

const CHECK = 'Is TWS or IB Gateway running, with API socket clients enabled? Try its port:';
const SUBSCRIBE = 'The book needs Level II (deep book) market data for the stock\u2019s venues, ' +
  'e.g. NASDAQ TotalView or NYSE OpenBook, enabled for API use. The account holder adds it in ' +
  'Client Portal: Settings \u203a User Settings \u203a Market Data Subscriptions.';
const PORTS = ['TWS paper 7497', 'TWS live 7496', 'IB Gateway paper 4002', 'IB Gateway live 4001'];

const shown = (view) =>
  view.page.evaluate(() => {
    const text = document.getElementById('status-text');
    const hint = document.getElementById('status-hint');
    const ports = document.getElementById('port-picks');
    return {
      text: text.textContent,
      colour: getComputedStyle(text).color,
      hint: hint.offsetHeight > 0 ? document.getElementById('status-hint-text').textContent : null,
      ports: ports.offsetHeight > 0 ?
        [...ports.children].map((b) => b.textContent + (b.classList.contains('port-tried') ?
          ' (tried)' : '')) : null,
      hintInTitle: (text.getAttribute('title') ?? '').includes(
        document.getElementById('status-hint-text').textContent || '\u0000'),
    };
  });
const ALARM = 'rgb(220, 50, 50)';
const MUTED = 'rgb(136, 136, 136)';

describe('what went wrong, and what to do', () => {
  test('an error reads as an alarm; a connect that found no gateway offers the gateways\' ' +
    'ports, a refused book says where the data is subscribed', async () => {
    const refused = 'IBKR connect failed: cannot connect to 127.0.0.1:7497: Connection refused';
    const silent = 'IBKR connect failed: IBKR handshake with 127.0.0.1:4002 timed out after 10 s';
    const taken = 'IBKR connect failed: client id 1109 already in use';
    const depth = 'Market depth for AAPL refused: [10092] Deep market data is not supported';
    const early = 'Failed to subscribe to market depth for AAPL: [354] Requested market data ' +
      'is not subscribed';
    const other = 'Market depth for AAPL refused: [200] No security definition';
    const triedPorts = (port) => PORTS.map((p) => (p.endsWith(port) ? `${p} (tried)` : p));
    // [status payload, text, hint, ports]
    const cases = [
      [status('disconnected', {reason: refused}), refused, CHECK, triedPorts('7497')],
      [status('disconnected', {reason: silent}), silent, CHECK, triedPorts('4002')],
      [status('disconnected', {reason: taken}), taken, null, null],
      [status('disconnected', {reason: depth}), depth, SUBSCRIBE, null],
      [status('disconnected', {reason: early}), early, SUBSCRIBE, null],
      [status('disconnected', {reason: other}), other, null, null],
    ];
    await withPage({results: {connect: {reject: refused}}}, async (view) => {
      // The command's own answer, as the page shows it after a connect from the box.
      await view.page.fill('#symbol-input', 'AAPL');
      await view.page.press('#symbol-input', 'Enter');
      assert.deepEqual(await shown(view), {text: `Error: ${refused}`, colour: ALARM, hint: CHECK,
        ports: triedPorts('7497'), hintInTitle: true});
      for (const [payload, text, hint, ports] of cases) {
        await view.emit('connection-status', payload);
        assert.deepEqual(await shown(view),
          {text, colour: ALARM, hint, ports, hintInTitle: hint !== null}, text);
      }
      // Anything else is no error: muted again, and the hint goes.
      for (const [payload, text] of [[status('reconnecting'), 'Reconnecting\u2026'],
        [status('connected'), 'AAPL'], [status('disconnected'), 'Disconnected']]) {
        await view.emit('connection-status', status('disconnected', {reason: refused}));
        await view.emit('connection-status', payload);
        assert.deepEqual(await shown(view),
          {text, colour: MUTED, hint: null, ports: null, hintInTitle: false});
      }
    });
  });

  test('a port button connects the symbol in the box there; nothing without a symbol',
    async () => {
      const refused = 'IBKR connect failed: cannot connect to 127.0.0.1:30401: Connection refused';
      await withPage({results: {connect: {defer: true}}}, async (view) => {
        await view.emit('connection-status', status('disconnected', {reason: refused}));
        await view.page.fill('#symbol-input', ' msft ');
        await view.page.click('#port-picks button:has-text("IB Gateway paper 4002")');
        assert.deepEqual((await view.invokes()).filter((i) => i.command === 'connect'),
          [{command: 'connect', args: {symbol: 'MSFT', port: 4002}}]);
        // A connect like any other: the button waits, the status says so.
        assert.equal(await view.text('#status-text'), 'Connecting\u2026');
        assert.equal(await view.page.locator('#connect-btn').isDisabled(), true);
        await view.settle('connect', {reject: refused.replace('30401', '4002')});
        assert.equal((await shown(view)).ports.find((p) => p.includes('tried')),
          'IB Gateway paper 4002 (tried)');

        await view.clearInvokes();
        await view.page.fill('#symbol-input', '');
        await view.page.click('#port-picks button:has-text("TWS live 7496")');
        assert.deepEqual(await view.commands(), []);
        assert.equal(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
      });
    });
});

describe('retry now', () => {
  test('while a reconnect counts down, "Retry now" asks the host to try at once', async () => {
    await withPage({clock: true, results: {retry_now: {defer: true}}}, async (view) => {
      const retry = () => view.page.evaluate(() => {
        const button = document.getElementById('retry-btn');
        return button.offsetHeight > 0 ? [button.textContent, button.disabled] : null;
      });
      assert.equal(await retry(), null);
      await view.emit('connection-status',
        status('reconnecting', {retry_in: 16, attempt: 4, reason: 'connection closed'}));
      assert.deepEqual(await retry(), ['Retry now', false]);
      await view.page.click('#retry-btn');
      assert.deepEqual(await view.commands(), ['get_state', 'retry_now']);
      assert.deepEqual(await retry(), ['Retry now', true]);
      // The host said yes: the try is under way, no countdown any more.
      await view.settle('retry_now', {value: null});
      assert.equal(await view.text('#status-text'), 'Reconnecting (try 4)\u2026');
      assert.equal(await view.attr('#status-text', 'title'), 'connection closed');
      assert.equal(await retry(), null);
      await view.tick(3000);
      assert.equal(await view.text('#status-text'), 'Reconnecting (try 4)\u2026');

      // The host said no (the try had begun): the countdown goes on.
      await view.emit('connection-status', status('reconnecting', {retry_in: 30, attempt: 5}));
      await view.page.click('#retry-btn');
      await view.settle('retry_now', {reject: 'No reconnect is waiting'});
      await view.tick(1000);
      assert.equal(await view.text('#status-text'), 'Reconnecting in 29 s (try 5)');
      assert.deepEqual(await retry(), ['Retry now', false]);
      // Gone with the countdown: at its end, and with any other state.
      await view.tick(29000);
      assert.equal(await retry(), null);
      for (const state of ['connected', 'offline', 'disconnected']) {
        await view.emit('connection-status', status('reconnecting', {retry_in: 9, attempt: 1}));
        await view.emit('connection-status', status(state));
        assert.equal(await retry(), null, state);
      }
    });
  });
});

describe('the symbol box', () => {
  const box = (view) => view.page.evaluate(() => {
    const input = document.getElementById('symbol-input');
    return [input.value, input.value.slice(input.selectionStart, input.selectionEnd)];
  });

  test('a click into it selects the symbol, so typing replaces it; a second click places the ' +
    'caret', async () => {
    await withPage({state: {connected: true, symbol: 'AAPL', feed: 1, state: 'connected'}},
      async (view) => {
        // Not focused while a feed runs.
        assert.notEqual(await view.page.evaluate(() => document.activeElement.id), 'symbol-input');
        await view.page.click('#symbol-input');
        assert.deepEqual(await box(view), ['AAPL', 'AAPL']);
        await view.page.keyboard.type('msft');
        assert.deepEqual(await box(view), ['msft', '']);
        await view.page.keyboard.press('Enter');
        assert.deepEqual((await view.invokes()).at(-1),
          {command: 'connect', args: {symbol: 'MSFT'}});

        // Enter let go of the box; focusing it again by keyboard selects too.
        await view.page.locator('#connect-btn').focus();
        await view.page.keyboard.press('Shift+Tab');
        assert.deepEqual(await box(view), ['MSFT', 'MSFT']);
        // Once in the box, a click edits where it lands.
        await view.page.click('#symbol-input');
        assert.equal((await box(view))[1], '');
      });
  });
});
