// The symbol box: a click or the focus selects what it holds, so a new symbol replaces the old
// one instead of being typed onto its end; what it holds is sent as the host reads symbols.

// White space off both ends, then upper case with full case mapping ("ß" -> "SS"), as the host's
// normalize_symbol.
export function normalizeSymbol(text) {
  return text.trim().toUpperCase();
}

export function selectOnEntry(input) {
  // Set by a press that brings the focus: the caret that press places would undo the selection.
  let focusingPress = false;
  input.addEventListener('mousedown', () => {
    focusingPress = document.activeElement !== input;
  });
  input.addEventListener('mouseup', (e) => {
    if (!focusingPress) return;
    focusingPress = false;
    e.preventDefault();
    input.select();
  });
  input.addEventListener('focus', () => input.select());
}
