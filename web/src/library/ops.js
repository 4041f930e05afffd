// Operations on the library shared by the Library tab, the reply editor and
// the folder sheets: deleting replies with Undo (their pictures go a little
// later, once nothing uses them), duplicating next to the original, and
// reordering a list by dragging its rows by their handles.
import { newId as makeId, nowMs, countLabel } from '../base/helpers.js';
import { showToast } from '../base/ui.js';
import { deleteMediaFiles } from '../base/storage.js';

/** How long after a deletion's toast its pictures are removed (Undo shows for 5000 ms). */
export const mediaCleanupMs = 6000;

// Deletions whose pictures are not yet cleaned up. Their replies may still come
// back through Undo, so their pictures count as used by every other deletion's
// clean-up until their own runs.
const pendingDeletions = new Set();

function mediaNames(records) {
  const out = [];
  for (const r of records) {
    if (r && r.media) out.push(r.media.file, r.media.thumb);
  }
  return out;
}

/**
 * The names that are not empty and that no reply or clip uses as its picture
 * or thumbnail, counting the replies of deletions that Undo may still bring back.
 */
export function unreferencedMedia(app, names) {
  const used = new Set([
    ...mediaNames((app.lib && app.lib.replies) || []),
    ...mediaNames((app.history && app.history.clips) || []),
  ]);
  for (const d of pendingDeletions) for (const n of mediaNames(d.replies)) used.add(n);
  const seen = new Set();
  const out = [];
  for (const n of names || []) {
    if (typeof n !== 'string' || n === '' || used.has(n) || seen.has(n)) continue;
    seen.add(n);
    out.push(n);
  }
  return out;
}

// Saves the library; false when the write failed (the user has been told).
export async function save(app) {
  try {
    await app.saveLibrary();
    return true;
  } catch {
    // saveLibrary has told the user; the change stays in memory
    return false;
  }
}

// Takes these items out of a list, in place (others may hold the list).
function takeOut(list, items) {
  if (!Array.isArray(list) || !items || !items.length) return;
  const gone = new Set(items);
  let j = 0;
  for (const x of list) if (!gone.has(x)) list[j++] = x;
  list.length = j;
}

/**
 * Saves the library after `added.replies` and `added.folders` were put in it.
 * When the save fails they are taken out again (with `updatedAt` as it was
 * before the change, and the pictures that only they used), so the Library
 * never shows what was not stored and trying again cannot add it twice; the
 * save's error is passed on.
 */
export async function saveAdditions(app, added, updatedAt = app.lib.updatedAt) {
  try {
    await app.saveLibrary();
  } catch (err) {
    const lib = app.lib;
    takeOut(lib.replies, added.replies);
    takeOut(lib.folders, added.folders);
    lib.updatedAt = updatedAt;
    const names = unreferencedMedia(app, mediaNames(added.replies || []));
    if (names.length) {
      try {
        await deleteMediaFiles(names);
      } catch (e) {
        console.warn('[lorvi] could not delete pictures of replies not saved', e);
      }
    }
    throw err;
  }
}

/** saveAdditions for callers that go on either way; false when nothing was saved (the user has been told). */
export async function saveAdded(app, added, updatedAt) {
  try {
    await saveAdditions(app, added, updatedAt);
    return true;
  } catch {
    return false;
  }
}

/**
 * Removes the replies with these ids, saves, and offers Undo. Pictures that
 * nothing uses any longer are removed 6000 ms after the toast.
 */
export async function deleteReplies(app, ids, onDone, options = {}) {
  const want = new Set(ids || []);
  const lib = app.lib;
  const removed = [];
  lib.replies.forEach((r, index) => {
    if (r && want.has(r.id)) removed.push({ reply: r, index });
  });
  if (!removed.length) return;
  const gone = new Set(removed.map((e) => e.reply));
  lib.replies = lib.replies.filter((r) => !gone.has(r));
  await save(app);
  if (onDone) onDone();

  const deletion = { replies: removed.map((e) => e.reply), undone: false };
  pendingDeletions.add(deletion);

  let label = options.label;
  if (!label) {
    label = removed.length === 1
      ? (removed[0].reply.title ? `Deleted ${removed[0].reply.title}` : 'Deleted reply')
      : `Deleted ${countLabel(removed.length, 'item')}`;
  }

  showToast(label, async () => {
    if (deletion.undone) return;
    deletion.undone = true;
    pendingDeletions.delete(deletion);
    if (options.undo) options.undo();
    // A reply that is back already (sync, another Undo) is not put back twice.
    const present = new Set(app.lib.replies.map((r) => r && r.id));
    for (const { reply, index } of removed) {
      if (present.has(reply.id)) continue;
      present.add(reply.id);
      const list = app.lib.replies;
      if (index <= list.length) list.splice(index, 0, reply);
      else list.push(reply);
    }
    await save(app);
    if (onDone) onDone();
  });

  setTimeout(() => {
    pendingDeletions.delete(deletion);
    if (deletion.undone) return;
    const names = unreferencedMedia(app, mediaNames(deletion.replies));
    if (names.length) deleteMediaFiles(names).catch(() => {});
  }, mediaCleanupMs);
}

/** " Copy" gets a number, a numbered copy the next one; anything else gets " Copy". */
export function copyTitle(title) {
  const s = String(title ?? '');
  const m = /^(.*) Copy(?: (\d+))?$/s.exec(s);
  if (!m) return s + ' Copy';
  const n = m[2] === undefined ? 2 : Number(m[2]) + 1;
  return `${m[1]} Copy ${n}`;
}

/** Copies each reply right after itself; returns the copies. The caller saves. */
export function duplicateReplies(app, ids, newId = makeId) {
  const lib = app.lib;
  const copies = [];
  for (const id of ids || []) {
    const index = lib.replies.findIndex((r) => r && r.id === id);
    if (index < 0) continue;
    const reply = lib.replies[index];
    const at = nowMs();
    const copy = { ...reply, id: newId(), title: copyTitle(reply.title), updatedAt: at, createdAt: at };
    delete copy.shortcut;
    // A copy is the user's own reply, not an untouched example: joining a sync
    // account clears untouched examples away, and must not take the copy too.
    delete copy.starter;
    if (Array.isArray(reply.more)) copy.more = reply.more.slice();
    if (reply.media) copy.media = { ...reply.media };
    lib.replies.splice(index + 1, 0, copy);
    copies.push(copy);
  }
  return copies;
}

/**
 * The records with the shown ones put into the new order: the positions that
 * hold a shown record keep their places and take the shown records in the new
 * order; the rest stay. Ids that match no record (removed meanwhile) and
 * repeated ids are passed over, so nothing is lost or doubled.
 */
export function applyVisibleOrder(records, ids) {
  const byId = new Map();
  for (const r of records) if (r && !byId.has(r.id)) byId.set(r.id, r);
  const order = [];
  const taken = new Set();
  for (const id of ids || []) {
    if (!byId.has(id) || taken.has(id)) continue;
    taken.add(id);
    order.push(byId.get(id));
  }
  const out = records.slice();
  let k = 0;
  for (let i = 0; i < out.length && k < order.length; i++) {
    const r = out[i];
    if (r && taken.has(r.id) && byId.get(r.id) === r) out[i] = order[k++];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Drag reorder

export const dragEdgePx = 72;
export const dragWindowExtraPx = 96;
const maxMovesPerUpdate = 400;

/** Pixels to scroll for a pointer at `y` within a container spanning top..bottom (negative: up). */
export function autoScrollStep(y, top, bottom, isWindow) {
  const margin = dragEdgePx + (isWindow ? dragWindowExtraPx : 0);
  if (y < top + dragEdgePx) return -Math.ceil((top + dragEdgePx - y) / 6);
  if (y > bottom - margin) return Math.ceil((y - (bottom - margin)) / 6);
  return 0;
}

function middle(el) {
  const r = el.getBoundingClientRect();
  return r.top + r.height / 2;
}

/** Rows of the list that carry a data-id can be dragged by their `.grip`. */
export function enableDragReorder(list, container, onDrop) {
  const isWindow = !container || container === window;

  list.addEventListener('pointerdown', (ev) => {
    if (ev.pointerType === 'mouse' && ev.button !== 0) return;
    const grip = ev.target instanceof Element ? ev.target.closest('.grip') : null;
    if (!grip || !list.contains(grip)) return;
    let row = grip;
    while (row && row.parentElement !== list) row = row.parentElement;
    if (!row || !row.getAttribute('data-id')) return;
    ev.preventDefault();
    try {
      grip.setPointerCapture(ev.pointerId);
    } catch {
      // capture is a nicety; moves still reach the window
    }

    const box = row.getBoundingClientRect();
    const ph = document.createElement(row.tagName === 'LI' ? 'li' : 'div');
    ph.className = 'drag-ph';
    ph.style.height = box.height + 'px';
    list.insertBefore(ph, row);
    const oldStyle = row.getAttribute('style');
    row.classList.add('dragging');
    Object.assign(row.style, {
      position: 'fixed', top: box.top + 'px', left: box.left + 'px', width: box.width + 'px', zIndex: '70', margin: '0',
    });
    const offset = ev.clientY - box.top;
    let lastY = ev.clientY;
    let frame = 0;

    const place = () => {
      row.style.top = lastY - offset + 'px';
      for (let n = 0; n < maxMovesPerUpdate; n++) {
        let prev = ph.previousElementSibling;
        if (prev === row) prev = prev.previousElementSibling;
        let next = ph.nextElementSibling;
        if (next === row) next = next.nextElementSibling;
        if (prev && lastY < middle(prev)) list.insertBefore(ph, prev);
        else if (next && lastY > middle(next)) list.insertBefore(ph, next.nextSibling);
        else break;
      }
    };

    const tick = () => {
      let top = 0;
      let bottom = window.innerHeight;
      if (!isWindow) {
        const r = container.getBoundingClientRect();
        top = r.top;
        bottom = r.bottom;
      }
      const step = autoScrollStep(lastY, top, bottom, isWindow);
      if (step) {
        if (isWindow) window.scrollBy(0, step);
        else container.scrollTop += step;
        place();
      }
      frame = requestAnimationFrame(tick);
    };

    const move = (e) => {
      lastY = e.clientY;
      place();
    };
    const end = () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      list.insertBefore(row, ph);
      ph.remove();
      row.classList.remove('dragging');
      if (oldStyle === null) row.removeAttribute('style');
      else row.setAttribute('style', oldStyle);
      const ids = Array.from(list.children).map((c) => c.getAttribute('data-id')).filter((id) => id);
      onDrop(ids);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    frame = requestAnimationFrame(tick);
  });
}
