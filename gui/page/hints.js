// The line under the toolbar after a failure: what to check or where to get what is missing, and
// for a connect that found no gateway, the gateways' usual ports to connect to instead.
import {byId} from './draw.js';

const hintBar = byId('status-hint');
const hintText = byId('status-hint-text');
const portPicks = byId('port-picks');

// The gateways' default API ports. A click connects there (same host), for this run only.
export const GATEWAY_PORTS = [
  {port: 7497, label: 'TWS paper 7497', title: 'TWS, paper account'},
  {port: 7496, label: 'TWS live 7496', title: 'TWS, live account'},
  {port: 4002, label: 'IB Gateway paper 4002', title: 'IB Gateway, paper account'},
  {port: 4001, label: 'IB Gateway live 4001', title: 'IB Gateway, live account'},
];

export const CONNECT_HINT = 'Is TWS or IB Gateway running, with API socket clients enabled? ' +
  'Try its port:';
// 354: no market data subscription; 10092: no deep book for this stock and venue.
export const DEPTH_HINT = 'The book needs Level II (deep book) market data for the stock\u2019s ' +
  'venues, e.g. NASDAQ TotalView or NYSE OpenBook, enabled for API use. The account holder ' +
  'adds it in Client Portal: Settings \u203a User Settings \u203a Market Data Subscriptions.';

// The hint for a failure's text, with whether the port buttons go with it; null when none helps.
export function hintFor(text) {
  if (/IBKR connect failed: .*(Connection refused|timed out)/.test(text)) {
    return {text: CONNECT_HINT, ports: true};
  }
  if (/\[(354|10092)\]/.test(text)) return {text: DEPTH_HINT, ports: false};
  return null;
}

let portPicked = () => {};

// `handler(port)` runs when a port button is clicked.
export function onPortPick(handler) {
  portPicked = handler;
}

for (const {port, label, title} of GATEWAY_PORTS) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = label;
  button.title = `Connect to ${title} on port ${port}, for this run`;
  button.dataset.port = String(port);
  button.addEventListener('click', () => portPicked(port));
  portPicks.appendChild(button);
}

// `failure` is the failure's text: a port it names is marked as the one tried.
export function showHint(hint, failure = '') {
  if (hint === null) {
    hintBar.hidden = true;
    hintText.textContent = '';
    return;
  }
  hintText.textContent = hint.text;
  hintText.title = hint.text;
  portPicks.hidden = !hint.ports;
  const tried = /:(\d+)\b/.exec(failure)?.[1];
  for (const button of portPicks.children) {
    button.classList.toggle('port-tried', button.dataset.port === tried);
  }
  hintBar.hidden = false;
}
