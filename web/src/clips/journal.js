// The capture journal. WebKit writes local storage (and so history.json) to
// disk some half a second or more after a change; a program that ends in that
// time loses the clip. Each captured clip is therefore also put in this
// IndexedDB store, which is on disk once its transaction completes, and at the
// next start a clip the saved history does not have is taken back in.
// Entries go some seconds after the history that holds them was saved, or at
// the next start.
import { nowMs } from '../base/helpers.js';

export const journalDbName = 'lorvi-journal';
const storeName = 'clips';
// Longer than local storage takes to reach the disk, with room for a busy machine.
export const journalKeepMs = 10000;

function openJournal() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(journalDbName, 1);
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(storeName)) db.createObjectStore(storeName, { keyPath: 'id' });
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// Pages without IndexedDB (and the unit tests in node) keep no journal.
const hasJournal = () => typeof indexedDB !== 'undefined';

async function inJournal(mode, work) {
  if (!hasJournal()) return undefined;
  const db = await openJournal();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(storeName, mode);
      let result;
      const req = work(tx.objectStore(storeName));
      if (req) req.onsuccess = () => { result = req.result; };
      tx.oncomplete = () => resolve(result);
      tx.onabort = () => reject(tx.error);
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

/**
 * Puts a clip just added to the history in the journal; resolves once the
 * entry is written. `t` is when it was added.
 */
export function journalClip(clip, t = nowMs()) {
  return inJournal('readwrite', (store) => store.put({ id: clip.id, t, clip: JSON.stringify(clip) }));
}

async function readEntries() {
  return (await inJournal('readonly', (store) => store.getAll())) || [];
}

function deleteEntries(ids) {
  if (!ids.length) return Promise.resolve();
  return inJournal('readwrite', (store) => {
    for (const id of ids) store.delete(id);
    return null;
  });
}

/**
 * The clips of the journal that the saved history lacks, oldest first: those
 * added after the history was last written (a later save, a deletion or a
 * clear included, is newer and wins). Every entry read is then removed.
 */
export async function journalClipsToReplay(history) {
  const entries = await readEntries();
  const savedAt = Number(history.updatedAt) || 0;
  const out = [];
  for (const e of entries.sort((a, b) => a.t - b.t)) {
    if (!(e.t >= savedAt)) continue;
    let clip;
    try {
      clip = JSON.parse(e.clip);
    } catch {
      continue;
    }
    if (!clip || typeof clip !== 'object' || typeof clip.id !== 'string') continue;
    if (history.clips.some((c) => c.id === clip.id && (c.at || 0) >= (clip.at || 0))) continue;
    out.push(clip);
  }
  await deleteEntries(entries.map((e) => e.id));
  return out;
}

// Times of the history saves whose entries are still kept, oldest first.
const saves = [];
let trimTimer = null;

/**
 * After a history save: the entries added up to `savedAt` go once that save
 * is `keepMs` old (local storage has written it out by then).
 */
export function trimJournalLater(savedAt = nowMs(), keepMs = journalKeepMs, now = nowMs) {
  if (!hasJournal()) return;
  saves.push(savedAt);
  if (trimTimer) return;
  const run = async () => {
    trimTimer = null;
    const limit = now() - keepMs;
    let upTo = 0;
    while (saves.length && saves[0] <= limit) upTo = saves.shift();
    if (upTo) {
      try {
        const entries = await readEntries();
        await deleteEntries(entries.filter((e) => e.t <= upTo).map((e) => e.id));
      } catch {
        // the next start clears what is left
      }
    }
    if (saves.length && !trimTimer) trimTimer = setTimeout(run, Math.max(0, saves[0] + keepMs - now()));
  };
  trimTimer = setTimeout(run, Math.max(0, savedAt + keepMs - now()));
}
