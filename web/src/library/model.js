// The reply library: its stored form (library.json, version 2), loading with
// older versions and the legacy storage key, writing, and the small model
// operations the rest of the page uses to find or make folders and to title replies.
import { newId, nowMs, swatchIds, folderSwatches } from '../base/helpers.js';
import { readDataFile, readJsonFile, keepUnreadableText } from '../base/storage.js';
import { takeFileMark, writeMarkedFile } from '../base/file-marks.js';

export const libraryFileName = 'library.json';
export const libraryVersion = 2;
export const legacyLibraryKey = 'lorvi.library';

export function emptyLibrary() {
  return { version: libraryVersion, updatedAt: nowMs(), folders: [], replies: [] };
}

export async function writeLibraryFile(library) {
  library.updatedAt = nowMs();
  await writeMarkedFile(libraryFileName, library);
}

export function readLegacyLibrary() {
  try {
    const text = globalThis.localStorage.getItem(legacyLibraryKey);
    if (text === null) return undefined;
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function migrateLibrary(value) {
  const folders = (value.folders || []).map((f, i) =>
    (f && typeof f === 'object' && f.color == null ? { ...f, color: swatchIds[(i + 1) % swatchIds.length] } : f));
  const replies = (value.replies || []).map((r) =>
    (r && typeof r === 'object' && r.kind == null ? { ...r, kind: 'text' } : r));
  return { version: libraryVersion, folders, replies, updatedAt: value.updatedAt };
}

function isLibraryShape(v) {
  return !!v && typeof v === 'object' && Array.isArray(v.replies) && Array.isArray(v.folders);
}

// Keeps a copy of stored text that loading is about to set aside, so that the
// next save cannot destroy the only copy. An earlier copy with other text is
// kept too, under a key with the time.
function keepAside(key, text) {
  try {
    const ls = globalThis.localStorage;
    const old = ls.getItem(key);
    if (old === text) return true;
    ls.setItem(old === null ? key : key + '.' + nowMs(), text);
    return true;
  } catch (err) {
    console.warn('[lorvi] could not keep a copy of', key, err);
    return false;
  }
}

async function tryWrite(library) {
  try {
    await writeLibraryFile(library);
  } catch (err) {
    // Loading never fails; the library in memory is written by the next save.
    console.warn('[lorvi] library write failed', err);
  }
}

/**
 * Loads the library; never fails. A stored file that parses but is not a
 * library (or does not parse at all, which the storage layer sets aside) is
 * never replaced here: its text is kept aside, what can be used is returned,
 * and nothing is written until the user changes something. A file of a newer
 * version is copied aside before it is migrated.
 */
export async function loadLibrary() {
  const text = await readDataFile(libraryFileName);
  const stored = takeFileMark(libraryFileName, text === null || text === '' ? null : await readJsonFile(libraryFileName));
  const damaged = text !== null && text !== '' && !isLibraryShape(stored);

  if (damaged && stored !== null) keepUnreadableText(libraryFileName, text);

  let value = stored;
  let fromLegacy = false;
  if (!isLibraryShape(value)) {
    // A file with only one of its two lists keeps what it has.
    if (damaged && value && typeof value === 'object' && (Array.isArray(value.replies) || Array.isArray(value.folders))) {
      value = { ...value, replies: Array.isArray(value.replies) ? value.replies : [],
        folders: Array.isArray(value.folders) ? value.folders : [] };
    } else if (stored === null || damaged) {
      value = readLegacyLibrary();
      fromLegacy = true;
    }
  }

  if (isLibraryShape(value)) {
    if (value.version === libraryVersion && !damaged) return value;
    if (typeof value.version === 'number' && value.version > libraryVersion && !fromLegacy) {
      keepAside(`lorvi.newer.${libraryFileName}.v${value.version}`, text);
    }
    const lib = migrateLibrary(value);
    if (!damaged) await tryWrite(lib);
    return value.version === libraryVersion ? value : lib;
  }

  const lib = emptyLibrary();
  if (!damaged) await tryWrite(lib);
  return lib;
}

/** The first folder with exactly this name, or a new one appended (not saved). */
export function folderByName(library, name) {
  const found = library.folders.find((f) => f.name === name);
  if (found) return found;
  const folder = { id: newId(), name, color: swatchIds[library.folders.length % swatchIds.length] };
  library.folders.push(folder);
  return folder;
}

function libOf(app) {
  return app && app.lib ? app.lib : app;
}

/** Appends a new folder in the first swatch no folder uses yet (not saved). */
export function addFolder(app, name, makeId = newId) {
  const lib = libOf(app);
  const candidates = Object.keys(folderSwatches).filter((id) => id !== 'sand');
  const used = new Set(lib.folders.map((f) => f.color));
  const color = candidates.find((c) => !used.has(c)) ?? candidates[lib.folders.length % candidates.length];
  const id = typeof makeId === 'function' ? makeId() : (makeId || newId());
  const folder = { id, name, color };
  lib.folders.push(folder);
  return folder;
}

export function folderOf(app, reply) {
  const lib = libOf(app);
  if (!reply) return undefined;
  return lib.folders.find((f) => f.id === reply.folderId);
}

/** The title of a reply that has none: its first line without tokens, cut near `limit`. */
export function defaultTitle(text, limit = 28) {
  let s = String(text ?? '').trim();
  const lf = s.indexOf('\n');
  if (lf >= 0) s = s.slice(0, lf);
  s = s.replace(/\{[^}]*\}/g, '').replace(/\s+/g, ' ').trim();
  if (s.length <= limit) return s || 'Untitled';
  let cut = s.slice(0, limit);
  const code = cut.charCodeAt(cut.length - 1);
  if (code >= 0xd800 && code <= 0xdbff) cut = cut.slice(0, -1);
  const space = cut.lastIndexOf(' ');
  if (space >= 13) cut = cut.slice(0, space);
  return cut.trimEnd();
}

export function isMediaReply(reply) {
  return !!reply && (reply.kind === 'gif' || reply.kind === 'image');
}

export function mediaLabel(reply) {
  return reply && reply.kind === 'gif' ? 'GIF' : 'Picture';
}

/** How often the phone keyboard typed a reply (usage.json); 0 when unknown. */
export function usageCount(usage, id) {
  const e = usage && usage.items && usage.items[id];
  // A count too large for a number reads as Infinity, and two of those would
  // compare as NaN and leave Most Used in no order at all.
  return e && Number.isFinite(e.n) ? e.n : 0;
}
