// Marks of the data files that sync changes (library.json, history.json).
//
// Sync changes the page's library and history in memory, writes the files,
// then saves its own bookkeeping; a crash, a full storage or a write that
// never reached the disk can leave the two apart, and bookkeeping that knows
// a record the file lacks would delete that record on every device. So each
// of these files carries a mark: sync gives the file a new mark before it
// changes its contents, every write of the file (sync's or the user's) carries
// the current mark, and the bookkeeping records the mark of the last file it
// saw written. At the next start a file whose mark differs from the one the
// bookkeeping holds is not trusted to match it, and sync reads the account's
// log again for it instead of taking its absence of a record as a deletion.
//
// Sync also writes the files when it commits (its bookkeeping then comes to
// know what the files hold): that write carries the next mark in a line of
// marks ("<root>+<n>"), so a stop after that write and before the bookkeeping
// is saved finds a file one step ahead of the bookkeeping, which holds all it
// knew and only later changes of the user's, and is taken as it is. Any other
// difference (a file behind the bookkeeping, or one that sync was changing)
// is read again.
//
// The mark is stored in the file as the member "syncMark"; the page's
// objects never hold it. This module also remembers whether the last write of
// each file failed, so that sync writes it before it saves bookkeeping that
// relies on it.

import { writeDataFile } from './storage.js';

const marks = new Map(); // file name -> the mark the next write carries
const failed = new Set(); // file names whose last write failed

export const markMember = 'syncMark';

export function fileMark(name) {
  return marks.get(name) ?? '';
}

/** A new mark: the next in the line of `current` for a commit's write, else one of no line. */
export function nextMark(current, { successor = false } = {}) {
  const m = /^(.*)\+(\d+)$/.exec(current ?? '');
  if (successor && current) return m ? `${m[1]}+${Number(m[2]) + 1}` : `${current}+1`;
  return Date.now().toString(36) + '.' + Math.random().toString(36).slice(2, 8);
}

/** Whether `mark` is the next in the line of `before` (see above). */
export function markFollows(mark, before) {
  return !!before && typeof mark === 'string' && mark === nextMark(before, { successor: true });
}

/** Gives the file a new mark (the next in its line with `successor`), carried by its next writes; the new mark. */
export function renewFileMark(name, options) {
  const mark = nextMark(fileMark(name), options);
  marks.set(name, mark);
  return mark;
}

/** The JSON text of a file's value with its current mark. */
export function markedJson(name, value) {
  const mark = fileMark(name);
  return JSON.stringify(mark ? { ...value, [markMember]: mark } : value);
}

/** Takes the mark out of a value read from the file (changed in place) and makes it current. */
export function takeFileMark(name, value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const mark = value[markMember];
    delete value[markMember];
    marks.set(name, typeof mark === 'string' ? mark : '');
  } else {
    marks.set(name, '');
  }
  return value;
}

/** Notes how a write of the file ended. */
export function noteFileWrite(name, ok) {
  if (ok) failed.delete(name);
  else failed.add(name);
}

/** Writes a data file as the JSON of `value` with its mark, noting how the write ended. */
export async function writeMarkedFile(name, value) {
  try {
    await writeDataFile(name, markedJson(name, value));
  } catch (err) {
    noteFileWrite(name, false);
    throw err;
  }
  noteFileWrite(name, true);
}

export function lastFileWriteFailed(name) {
  return failed.has(name);
}
