// The company line and the venue coverage line under the toolbar.
import {byId} from './draw.js';
import {list, text} from './values.js';

const companyInfo = byId('company-info');
const venueCoverage = byId('venue-coverage');

export function showCompany(info) {
  const industry = text(info.industry);
  const category = text(info.category);
  let line = text(info.long_name);
  if (industry !== '' || category !== '') line += ` | ${industry} / ${category}`;
  companyInfo.textContent = line;
}

export function clearCompany() {
  companyInfo.textContent = '';
}

const venueNames = (v) => list(v).filter((name) => typeof name === 'string' && name !== '');

// The gateway's notice of which venues this feed gets as depth, as top of book only, or not
// at all for want of a permission. Answers the depth venues, or null when it names none.
export function showCoverage(c) {
  const depth = venueNames(c.depth);
  const parts = [];
  for (const [label, names] of [
    ['Depth', depth],
    ['Top only', venueNames(c.top)],
    ['No permission', venueNames(c.missing)],
  ]) {
    if (names.length > 0) parts.push(`${label}: ${names.join(', ')}`);
  }
  venueCoverage.textContent = parts.join(' \u00b7 ');
  return depth.length > 0 ? new Set(depth) : null;
}

export function clearCoverage() {
  venueCoverage.textContent = '';
}
