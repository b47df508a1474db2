// The toolbar's account of the connection: status text and its hint, the dot, the button's look,
// the reconnect countdown with its "Retry now", and the whole text on a click.
import {byId} from './draw.js';
import {hintFor, showHint} from './hints.js';
import {errorText, isNum, now} from './values.js';

const statusDot = byId('status-dot');
const statusText = byId('status-text');
const statusDetail = byId('status-detail');
const retryBtn = byId('retry-btn');
const connectBtn = byId('connect-btn');

function closeDetail() {
  statusDetail.hidden = true;
}

// An open account follows the status (a countdown rewrites it every second) until closed.
function followDetail(full) {
  if (statusDetail.hidden) return;
  if (full) statusDetail.textContent = full;
  else closeDetail();
}

// `error`: the text says what went wrong, shown as an alarm with a hint where one helps. The text
// takes two lines at most; the title holds it whole with the reason and the hint, and a click
// opens that.
export function setStatusText(text, title, error = false) {
  statusText.textContent = text;
  const hint = error ? hintFor(text) : null;
  const full = hint ? `${title ?? text}\n${hint.text}` : title;
  if (full) statusText.title = full;
  else statusText.removeAttribute('title');
  statusText.classList.toggle('status-error', error);
  statusText.classList.toggle('status-more', Boolean(full));
  showHint(hint, text);
  followDetail(full);
}

// Opens over the page, below the toolbar: nothing moves.
statusText.addEventListener('click', (e) => {
  const full = statusText.title;
  if (!statusDetail.hidden || !full) {
    closeDetail();
    return;
  }
  statusDetail.textContent = full;
  statusDetail.hidden = false;
  e.stopPropagation();
});
document.addEventListener('click', (e) => {
  if (!statusDetail.hidden && e.target !== statusDetail) closeDetail();
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') closeDetail();
});

const OFFLINE_TEXT = "Gateway lost the broker's servers; waiting for them\u2026";

// The reconnect countdown runs from a deadline, so a late timer never shows a wrong number.
let countdownTimer = null;
// What the countdown shows once it ends (or "Retry now" cuts it short): [text, reason].
let waitingText = null;

export function stopCountdown() {
  clearInterval(countdownTimer);
  countdownTimer = null;
  retryBtn.hidden = true;
  waitingText = null;
}

function endCountdown() {
  const waiting = waitingText;
  stopCountdown();
  if (waiting !== null) setStatusText(...waiting);
}

function showReconnecting(retryIn, attempt, reason) {
  const tryText = isNum(attempt) ? ` (try ${attempt})` : '';
  const waiting = [`Reconnecting${tryText}\u2026`, reason];
  const seconds = isNum(retryIn) ? Math.max(0, Math.ceil(retryIn)) : 0;
  if (seconds === 0) {
    setStatusText(...waiting);
    return;
  }
  const deadline = now() + seconds * 1000;
  setStatusText(`Reconnecting in ${seconds} s${tryText}`, reason);
  waitingText = waiting;
  retryBtn.hidden = false;
  countdownTimer = setInterval(() => {
    const left = Math.max(0, Math.ceil((deadline - now()) / 1000));
    if (left > 0) setStatusText(`Reconnecting in ${left} s${tryText}`, reason);
    else endCountdown();
  }, 1000);
}

let retryNow = () => Promise.reject(new Error('nothing to retry'));

// `handler()` asks the host to try at once; the countdown ends when it answers yes.
export function onRetryNow(handler) {
  retryNow = handler;
}

retryBtn.addEventListener('click', () => {
  retryBtn.disabled = true;
  retryNow().then(endCountdown, () => {}).finally(() => {
    retryBtn.disabled = false;
  });
});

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
