// Payload values as the page shows them. Payloads come from another process: anything that is
// not a finite number shows as "--".
export const NO_ENTRIES = [];

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
export const num = (v) => (isNum(v) ? v : null);
export const fixed = (v, n) => (isNum(v) ? v.toFixed(n) : '--');
export const signed = (v, n) => (isNum(v) ? (v >= 0 ? '+' : '') + v.toFixed(n) : '--');
export const count = (v) => (isNum(v) ? String(v) : '--');
export const text = (v) => (typeof v === 'string' ? v : isNum(v) ? String(v) : '');
export const list = (v) => (Array.isArray(v) ? v : NO_ENTRIES);
export const record = (v) => (v !== null && typeof v === 'object' ? v : {});
export const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
export const now = () => performance.now();
