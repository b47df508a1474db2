// Small helpers for writing to the document.
import {errorText} from './values.js';

export const byId = (id) => document.getElementById(id);

// One faulty part of a redraw must not take the other parts, or the next event, with it.
export function guarded(what, fn) {
  try {
    fn();
  } catch (e) {
    console.error(`${what} failed:`, errorText(e));
  }
}

// Writes only when the text changes, so a steady value costs no DOM work at all. Tells whether
// it wrote.
export function textSlot(el) {
  let shown = el.textContent;
  return (text) => {
    if (text === shown) return false;
    shown = text;
    el.textContent = text;
    return true;
  };
}

export function makeRow(classes) {
  const tr = document.createElement('tr');
  for (const cls of classes) {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  return tr;
}

// Cells written by setCell so far: how widely a drawing changed the document.
let cellsWritten = 0;
export const cellWrites = () => cellsWritten;

// Writes cell k of a kept row ({cells, texts}) only when its text changes. An empty cell holds no
// text node, as in a row built afresh; otherwise the node is reused.
export function setCell(row, k, value) {
  if (row.texts[k] === value) return;
  row.texts[k] = value;
  cellsWritten++;
  const td = row.cells[k];
  const node = td.firstChild;
  if (value !== '' && node !== null) node.data = value;
  else td.textContent = value;
}
