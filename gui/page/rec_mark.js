// The mark beside the status while the program records the feed (--record): "REC", with the file
// and any frames left out in its title; struck through once the recording ended, and spelt out
// with its reason when it could not start or stopped on an error. Nothing without a recording.
import {byId} from './draw.js';
import {count, isNum, record, text} from './values.js';

const mark = byId('rec-mark');

export function showRecording(value) {
  if (value === null || value === undefined) {
    mark.hidden = true;
    return;
  }
  const r = record(value);
  const file = text(r.file);
  const lost = isNum(r.frames_lost) && r.frames_lost > 0 ? r.frames_lost : 0;
  const active = r.active === true;
  const error = !active && r.error ? text(r.error) : '';
  const lines = [active ? `Recording to ${file}` : `Not recording (${file})`];
  if (error) lines.push(error);
  if (lost > 0) lines.push(`${count(lost)} frames left out: the disk did not keep up`);
  const title = lines.join('\n');
  if (mark.title !== title) mark.title = title;
  // A failure is read in the window itself, not only by whoever hovers the mark.
  const shown = error ? `Not recording: ${error}` : 'REC';
  if (mark.textContent !== shown) mark.textContent = shown;
  mark.classList.toggle('rec-off', !active);
  mark.classList.toggle('rec-error', error !== '');
  mark.classList.toggle('rec-gap', active && lost > 0);
  mark.hidden = false;
}
