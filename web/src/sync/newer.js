// Which copy of a record is newer when this device changed it and the log
// brings another copy.
//
// The log's order (the hybrid-clock time of each write) settles records this
// device has not changed since it last synced them. A record changed here and
// not yet sent has no such time yet, and a state that was cleared (sync turned
// off and on again) or forgot a file's records (read again after a crash)
// cannot say which copy came first at all. Then the times the records carry
// themselves decide: when the user last changed them (a reply's or folder's
// `updatedAt`, a clip's `at`, the history's `keepDaysAt`), or for a copy that
// carries none the time of its write to the log. The local copy is kept only
// when it is strictly newer; a tie, or a local copy without a time, goes to
// the log as before.

import { parseClock } from './crypto.js';

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** When the user last changed a record of a type, from the record itself; null when it carries no time. */
export function changedAt(type, record) {
  if (!record || typeof record !== 'object') return null;
  if (type === 'reply' || type === 'folder') return finite(record.updatedAt);
  if (type === 'clip') return finite(record.at);
  if (type === 'history-settings') return finite(record.keepDaysAt);
  return null;
}

/** The wall time (ms) of a log write's hybrid-clock time, or null. */
export function wallOf(ts) {
  return parseClock(ts)?.wall ?? null;
}

/**
 * When the log's copy was changed: the time its data carries, else the time
 * it was written to the log (a deletion carries only that).
 */
export function remoteChangedAt(type, data, ts) {
  return (data ? changedAt(type, data) : null) ?? wallOf(ts);
}

/**
 * Whether a local copy changed at `localAt` is newer than the log's copy
 * changed at `remoteAt`. A local time beyond `latest` (a clock far ahead, or
 * a value that was never a time) does not count: such a copy would otherwise
 * win against every later edit made elsewhere.
 */
export function localIsNewer(localAt, remoteAt, latest = Infinity) {
  if (localAt === null || remoteAt === null) return false;
  if (localAt > latest) return false;
  return localAt > remoteAt;
}
