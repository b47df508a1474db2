// The names the gateway gives one venue differ between its SMART depth rows (and its coverage
// notice) and its trade prints. Wherever the two are compared, each name goes through venueKey
// first. Only differences the gateway's documentation shows are listed; the other venues seen in
// its SMART depth (ARCA, BATS, DRCTEDGE, EDGEA, BYX, MEMX, IEX, NYSE, AMEX, CHX, ...) go by their
// exchange's own name in both.
export const SAME_VENUE = [
  // Nasdaq's book is NSDQ in depth; its prints say NASDAQ, or ISLAND when the gateway runs in
  // its compatibility mode ("Send ISLAND for US Stocks trading on NASDAQ").
  ['NSDQ', 'NASDAQ', 'ISLAND'],
];

const KEYS = new Map();
for (const names of SAME_VENUE) {
  for (const name of names) KEYS.set(name, names[0]);
}

// One name for a venue, whichever of its names the gateway used.
export const venueKey = (name) => KEYS.get(name) ?? name;
