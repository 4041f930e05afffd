// Saving when local storage is full. The library and the clip history share
// one storage; when a write does not fit, the oldest unpinned clips give way,
// as few as possible, for the history itself and for the library alike: the
// library holds what the user curates, the history only what they copied.
import { isQuotaError } from './storage.js';

// The unpinned clips, oldest first: the order in which they give way.
function droppable(clips) {
  return clips
    .map((c, i) => ({ c, i }))
    .filter((x) => !(x.c && x.c.pinned === true))
    .sort((a, b) => (a.c.at || 0) - (b.c.at || 0) || b.i - a.i)
    .map((x) => x.c);
}

function withoutClips(history, clips, drop) {
  const gone = new Set(drop);
  return { ...history, clips: clips.filter((c) => !gone.has(c)) };
}

// Given that dropping none fails and dropping `n` fitted (the last write made),
// finds the fewest that fit by bisection. `fits(k)` writes the history less
// `k` clips; a write that fails leaves the stored text alone, so the store
// always holds the last write that fitted, which is the current `hi`.
async function fewestThatFit(n, fits) {
  let lo = 0;
  let hi = n;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    let ok;
    try {
      ok = await fits(mid);
    } catch {
      ok = false; // the store still holds the write for `hi`
    }
    if (ok) hi = mid;
    else lo = mid;
  }
  return hi;
}

// Drops the oldest unpinned clips, the fewest for which the history (and,
// with `then.write`, what is written after it) fits. `err` is the quota error
// that started it, thrown again when no number of clips is enough.
async function dropOldestClips(history, writeHistory, err, onDropped, then = null) {
  const clips = Array.isArray(history.clips) ? history.clips : [];
  const order = droppable(clips);
  if (!order.length) throw err;
  const written = new Map(); // k -> the history written with k clips fewer
  const writeLess = async (k) => {
    const trimmed = withoutClips(history, clips, order.slice(0, k));
    await writeHistory(trimmed);
    written.set(k, trimmed);
  };
  const putBack = then ? await then.keepStored() : null;
  try {
    await writeLess(order.length);
  } catch (e) {
    throw isQuotaError(e) ? err : e;
  }
  if (then) {
    try {
      await then.write();
    } catch (e) {
      // No room even so: the history file goes back to what it held.
      try {
        await putBack();
      } catch (restoreErr) {
        console.warn('[lorvi] could not put the clip history back', restoreErr);
      }
      throw isQuotaError(e) ? err : e;
    }
  }
  // What was written after the history does not change size, so from here on
  // only the history is written again, with more clips each time it fits.
  const hi = await fewestThatFit(order.length, async (k) => {
    await writeLess(k);
    return true;
  });
  // The drop is final: the history in memory becomes the one written.
  const dropped = order.slice(0, hi);
  const best = written.get(hi);
  const gone = new Set(dropped);
  history.clips = clips.filter((c) => !gone.has(c));
  for (const k of Object.keys(best)) if (k !== 'clips') history[k] = best[k];
  if (onDropped) onDropped(dropped);
  return dropped;
}

/**
 * Writes `history` with `write`; on a quota error drops the oldest unpinned
 * clips (fewest that fit, found by bisection) and writes again. On success the
 * dropped clips are also removed from `history.clips` and returned, and
 * `onDropped` is called with them at once, before anything else can run;
 * when even a history of pinned clips alone does not fit, the original error
 * is thrown and `history` is left as it was. The shorter histories are
 * written with `writeTrimmed` (by default `write`).
 */
export async function writeHistoryWithinQuota(history, write, onDropped, writeTrimmed = write) {
  try {
    await write(history);
    return [];
  } catch (err) {
    if (!isQuotaError(err)) throw err;
    return dropOldestClips(history, writeTrimmed, err, onDropped);
  }
}

/**
 * Writes the library with `io.writeLibrary`. When it does not fit, makes room
 * by dropping the oldest unpinned clips, the fewest that let it fit: the
 * shorter history is written first (with `io.writeHistory`), then the library.
 * On success the dropped clips are removed from `history.clips` and returned,
 * and `io.onDropped` is called with them at once. (`io.writeTrimmedHistory`,
 * when given, writes the shorter histories in place of `io.writeHistory`.) When even dropping every
 * unpinned clip leaves no room, the history file is put back as it was stored
 * (`io.keepStoredHistory` gives the function that does it, taken before the
 * first change; the history in memory may differ from it) and the library's
 * error is thrown.
 */
export async function writeLibraryMakingRoom(lib, history, io) {
  try {
    await io.writeLibrary(lib);
    return [];
  } catch (err) {
    if (!isQuotaError(err) || !history) throw err;
    const keepStored = io.keepStoredHistory || (async () => () => io.writeHistory(history));
    return dropOldestClips(history, io.writeTrimmedHistory || io.writeHistory, err, io.onDropped, { keepStored, write: () => io.writeLibrary(lib) });
  }
}
