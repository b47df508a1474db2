// The toolbar's account of the connection: status text and its hint, the dot, the button's look
// and the reconnect countdown.
import {byId} from './draw.js';
import {errorText, isNum, now} from './values.js';

const statusDot = byId('status-dot');
const statusText = byId('status-text');
const statusHint = byId('status-hint');
const connectBtn = byId('connect-btn');

// A connect that found nothing to talk to: what to check.
const CONNECT_HINT = 'Is TWS or IB Gateway running, with API socket clients enabled? ' +
  'Ports: TWS 7497 paper / 7496 live, IB Gateway 4002 paper / 4001 live.';
const hintFor = (text) =>
  /IBKR connect failed: .*(Connection refused|timed out)/.test(text) ? CONNECT_HINT : '';

// `error`: the text says what went wrong, shown as an alarm with a hint where one helps.
export function setStatusText(text, title, error = false) {
  statusText.textContent = text;
  const hint = error ? hintFor(text) : '';
  const full = hint ? `${title ?? text}\n${hint}` : title;
  if (full) statusText.title = full;
  else statusText.removeAttribute('title');
  statusText.classList.toggle('status-error', error);
  statusHint.textContent = hint;
}

const OFFLINE_TEXT = "Gateway lost the broker's servers; waiting for them\u2026";

// The reconnect countdown runs from a deadline, so a late timer never shows a wrong number.
let countdownTimer = null;

export function stopCountdown() {
  clearInterval(countdownTimer);
  countdownTimer = null;
}

function showReconnecting(retryIn, attempt, reason) {
  const tryText = isNum(attempt) ? ` (try ${attempt})` : '';
  const waiting = `Reconnecting${tryText}\u2026`;
  const seconds = isNum(retryIn) ? Math.max(0, Math.ceil(retryIn)) : 0;
  if (seconds === 0) {
    setStatusText(waiting, reason);
    return;
  }
  const deadline = now() + seconds * 1000;
  setStatusText(`Reconnecting in ${seconds} s${tryText}`, reason);
  countdownTimer = setInterval(() => {
    const left = Math.max(0, Math.ceil((deadline - now()) / 1000));
    if (left > 0) {
      setStatusText(`Reconnecting in ${left} s${tryText}`, reason);
    } else {
      stopCountdown();
      setStatusText(waiting, reason);
    }
  }, 1000);
}

// One of the host's states with the symbol it is for, why it is so (or null), and for
// "reconnecting" when the next try is due and which it is.
export function showState(state, symbol, reason, retryIn, attempt) {
  stopCountdown();
  if (state === 'connected') {
    setStatusText(symbol || 'Connected', reason);
    statusDot.className = 'connected';
  } else if (state === 'disconnected') {
    setStatusText(reason ?? 'Disconnected', reason, reason !== null);
    statusDot.className = 'disconnected';
  } else if (state === 'connecting') {
    setStatusText(symbol ? `Connecting to ${symbol}\u2026` : 'Connecting\u2026', reason);
    statusDot.className = 'reconnecting';
  } else {
    // 1100: the gateway is up; its own link to the broker is down, and it says when it is back.
    if (state === 'offline') setStatusText(OFFLINE_TEXT, reason);
    else showReconnecting(retryIn, attempt, reason);
    statusDot.className = 'reconnecting';
  }
}

// While a feed runs or is being retried the button stops it.
export function showButton(connected) {
  connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
  if (connected) connectBtn.className = 'connected';
  else connectBtn.removeAttribute('class');
  connectBtn.disabled = false;
}

export function showError(e) {
  stopCountdown();
  const message = `Error: ${errorText(e)}`;
  setStatusText(message, message, true);
}
