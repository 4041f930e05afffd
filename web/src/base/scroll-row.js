// A row of chips that scrolls sideways (folder chips, the editor's token
// chips): a plain mouse wheel scrolls it, and each end that has more chips
// beyond it is marked ("more-start", "more-end") so the style sheet can fade
// that edge as a hint that more follow.

const lineHeightPx = 16;

function wheelDelta(ev, row) {
  // Sideways wheels and touchpads scroll the row themselves.
  if (ev.ctrlKey || Math.abs(ev.deltaX) >= Math.abs(ev.deltaY)) return 0;
  if (ev.deltaMode === 1) return ev.deltaY * lineHeightPx;
  if (ev.deltaMode === 2) return ev.deltaY * row.clientWidth;
  return ev.deltaY;
}

/** Marks the ends of the row that have more chips beyond them. */
export function markScrollEnds(row) {
  const max = row.scrollWidth - row.clientWidth;
  row.classList.toggle('more-start', max > 1 && row.scrollLeft > 1);
  row.classList.toggle('more-end', max > 1 && row.scrollLeft < max - 1);
}

/**
 * Makes a row wheel-scrollable and keeps its end marks current while it
 * scrolls, resizes or gets new chips. Gives a function that stops it.
 */
export function enableScrollRow(row) {
  if (!row) return () => {};
  const onWheel = (ev) => {
    const d = wheelDelta(ev, row);
    if (!d) return;
    const max = row.scrollWidth - row.clientWidth;
    // At the end the wheel goes on to scroll the page.
    if (max <= 0 || (d < 0 && row.scrollLeft <= 0) || (d > 0 && row.scrollLeft >= max)) return;
    ev.preventDefault();
    row.scrollLeft = Math.max(0, Math.min(max, row.scrollLeft + d));
  };
  const update = () => markScrollEnds(row);
  row.addEventListener('wheel', onWheel, { passive: false });
  row.addEventListener('scroll', update, { passive: true });
  // The resize observer also reports the row once when it is first laid out,
  // before that frame is painted: marking the ends here at once would force a
  // layout of a page that is still being built.
  const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(update) : null;
  if (resize) resize.observe(row);
  const changes = new MutationObserver(update);
  changes.observe(row, { childList: true, subtree: true, characterData: true });
  if (!resize) update();
  return () => {
    row.removeEventListener('wheel', onWheel);
    row.removeEventListener('scroll', update);
    if (resize) resize.disconnect();
    changes.disconnect();
  };
}
