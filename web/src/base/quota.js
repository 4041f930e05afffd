// Saving the clip history when local storage is full: the oldest unpinned
// clips give way, as few as possible, until the file fits.
import { isQuotaError } from './storage.js';

/**
 * Writes `history` with `write`; on a quota error drops the oldest unpinned
 * clips (fewest that fit, found by bisection) and writes again. On success the
 * dropped clips are also removed from `history.clips` and returned; when even
 * a history of pinned clips alone does not fit, the original error is thrown
 * and `history` is left as it was.
 */
export async function writeHistoryWithinQuota(history, write) {
  try {
    await write(history);
    return [];
  } catch (err) {
    if (!isQuotaError(err)) throw err;
    const clips = history.clips || [];
    // Clips are kept newest first; the oldest unpinned ones go first.
    const order = clips
      .map((c, i) => ({ c, i }))
      .filter((x) => !(x.c && x.c.pinned === true))
      .sort((a, b) => (a.c.at || 0) - (b.c.at || 0) || b.i - a.i);
    const attempt = async (k) => {
      const drop = new Set(order.slice(0, k).map((x) => x.c));
      const trimmed = { ...history, clips: clips.filter((c) => !drop.has(c)) };
      try {
        await write(trimmed);
        return trimmed;
      } catch (e) {
        if (isQuotaError(e)) return null;
        throw e;
      }
    };
    let hi = order.length;
    let best = await attempt(hi);
    if (!best) throw err;
    // A failed write leaves the stored text alone, so the file always holds
    // the last write that fitted, which is the current `hi`.
    let lo = 0; // known not to fit
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      const r = await attempt(mid);
      if (r) {
        hi = mid;
        best = r;
      } else {
        lo = mid;
      }
    }
    const dropped = order.slice(0, hi).map((x) => x.c);
    const gone = new Set(dropped);
    history.clips = clips.filter((c) => !gone.has(c));
    for (const k of Object.keys(best)) if (k !== 'clips') history[k] = best[k];
    return dropped;
  }
}
