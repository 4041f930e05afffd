// Backup, CSV export and import: the library leaving and entering the program
// as files. Each operation returns the text the Settings tab shows in a toast.
import { newId, nowMs, countLabel } from '../base/helpers.js';
import { saveFile, chooseFiles, readMediaBase64, importMediaBase64 } from '../base/storage.js';
import { folderByName, addFolder, defaultTitle, isMediaReply, mediaLabel } from './model.js';
import { saveAdditions } from './ops.js';

// The file and picture services, replaceable in tests.
export const backupIo = { saveFile, chooseFiles, readMediaBase64, importMediaBase64 };

export const messageSeparator = '\n---\n';
export const importAccept = '.json,.csv,.tsv,.txt,application/json,text/csv,text/plain,text/tab-separated-values';
export const notABackup = 'That file isn’t a Lorvi backup';
export const nothingToImport = 'Nothing to import in that file';
export const notText = 'That file isn’t text, so nothing was imported';

export function localDateStamp(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** Two replies with the same key are duplicates for every import. */
export function dedupKey(title, text) {
  return String(title ?? '').trim().toLowerCase() + '\u0000' + String(text ?? '').trim();
}

// A picture reply's title and text say nothing about the picture (untitled
// ones are all "Picture" with no text), so pictures are matched by id only.
function replyKey(reply) {
  if (!reply || typeof reply !== 'object' || isMediaReply(reply) || reply.media) return null;
  return dedupKey(typeof reply.title === 'string' ? reply.title : '', reply.text);
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function hasOwn(obj, key) {
  return isPlainObject(obj) && Object.prototype.hasOwnProperty.call(obj, key);
}

function lower(s) {
  return typeof s === 'string' ? s.toLowerCase() : null;
}

// ---------------------------------------------------------------------------
// Backup

export async function backUpEverything(app) {
  const lib = app.lib;
  const media = {};
  let unreadable = 0;
  const tried = new Set();
  for (const r of lib.replies) {
    const file = r && r.media && typeof r.media.file === 'string' ? r.media.file : null;
    if (!file || tried.has(file)) continue;
    tried.add(file);
    try {
      media[file] = await backupIo.readMediaBase64(file);
    } catch {
      unreadable++;
    }
  }
  const backup = { app: 'Lorvi', kind: 'backup', version: 1, exportedAt: nowMs(), library: lib, media };
  backupIo.saveFile(`lorvi-backup-${localDateStamp()}.json`, 'application/json', { text: JSON.stringify(backup) });
  let out = `Backed up ${countLabel(lib.replies.length, 'item')} in ${countLabel(lib.folders.length, 'folder')}`;
  if (unreadable) out += `; ${countLabel(unreadable, 'file')} couldn’t be read`;
  return out;
}

// ---------------------------------------------------------------------------
// CSV export

/** A cell as written: quoted when it holds a quote, comma or line break, or has outer whitespace. */
export function csvCell(value) {
  const s = String(value ?? '');
  if (/["\r\n,]/.test(s) || /^\s|\s$/.test(s)) return '"' + s.replace(/"/g, '""') + '"';
  return s;
}

export const csvHeader = ['Title', 'Message', 'Folder', 'Shortcut', 'Next Messages', 'Pinned'];

function isTextReply(r) {
  return !!r && typeof r === 'object' && (r.kind === 'text' || r.kind === undefined || r.kind === null);
}

export function buildCsv(lib) {
  const folders = new Map(lib.folders.map((f) => [f.id, f]));
  const rows = [csvHeader];
  for (const r of lib.replies) {
    if (!isTextReply(r)) continue;
    const folder = folders.get(r.folderId);
    rows.push([
      r.title,
      r.text,
      folder ? folder.name : '',
      r.shortcut || '',
      Array.isArray(r.more) ? r.more.join(messageSeparator) : '',
      r.pinned ? 'Yes' : '',
    ]);
  }
  return { text: '\uFEFF' + rows.map((row) => row.map(csvCell).join(',') + '\r\n').join(''), written: rows.length - 1 };
}

export async function exportCsv(app) {
  const { text, written } = buildCsv(app.lib);
  backupIo.saveFile(`lorvi-replies-${localDateStamp()}.csv`, 'text/csv', { text });
  let out = `Exported ${countLabel(written, 'reply', 'replies')}`;
  if (app.lib.replies.length > written) out += ' (GIFs and pictures go in a backup, not a spreadsheet)';
  return out;
}

// ---------------------------------------------------------------------------
// Import

export function importSummary(imported, duplicates, missing = 0) {
  if (!imported && !missing) {
    return duplicates ? `Nothing new: ${countLabel(duplicates, 'duplicate')} skipped` : nothingToImport;
  }
  let out = `Imported ${countLabel(imported, 'item')}`;
  if (duplicates) out += `, skipped ${countLabel(duplicates, 'duplicate')}`;
  if (missing) out += `, ${countLabel(missing, 'picture')} missing from the file`;
  return out;
}

function firstLine(text) {
  const lf = text.indexOf('\n');
  const line = lf < 0 ? text : text.slice(0, lf);
  return line.endsWith('\r') ? line.slice(0, -1) : line;
}

export function looksLikeCsv(text) {
  const line = firstLine(String(text));
  return line.includes('\t') || /^"?[A-Za-z0-9_ ]+"?,/.test(line);
}

export function parseDelimited(text) {
  const s = String(text);
  const head = firstLine(s);
  const counts = [',', ';', '\t'].map((d) => head.split(d).length - 1);
  let delim = ',';
  let best = 0;
  [',', ';', '\t'].forEach((d, i) => {
    if (counts[i] > best) {
      best = counts[i];
      delim = d;
    }
  });

  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  const endCell = () => {
    row.push(cell);
    cell = '';
  };
  const endRow = () => {
    endCell();
    rows.push(row);
    row = [];
  };
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quoted) {
      if (c === '"') {
        if (s[i + 1] === '"') {
          cell += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
    } else if (c === '"' && cell === '') {
      quoted = true;
    } else if (c === delim) {
      endCell();
    } else if (c === '\n') {
      endRow();
    } else if (c === '\r') {
      if (s[i + 1] === '\n') i++;
      endRow();
    } else {
      cell += c;
    }
  }
  if (cell !== '' || row.length) endRow();
  return rows.filter((r) => r.some((c) => c.trim() !== ''));
}

const headerWords = new Set(['title', 'message', 'text', 'reply', 'folder', 'shortcut', 'content', 'body', 'name']);
const roleNames = {
  title: ['title', 'name', 'label'],
  text: ['message', 'text', 'reply', 'content', 'body', 'phrase'],
  folder: ['folder', 'category', 'group', 'tag'],
  shortcut: ['shortcut', 'abbreviation', 'trigger', 'keyword'],
  more: ['next messages', 'more'],
  pinned: ['pinned', 'pin'],
};

function libraryKeys(lib) {
  const keys = new Set();
  for (const r of lib.replies) {
    const k = replyKey(r);
    if (k !== null) keys.add(k);
  }
  return keys;
}

function libraryShortcuts(lib) {
  const taken = new Set();
  for (const r of lib.replies) {
    const s = r && lower(r.shortcut);
    if (s) taken.add(s);
  }
  return taken;
}

export async function importRows(app, rows) {
  if (!rows.length) return nothingToImport;
  const lib = app.lib;
  const norm = (c) => String(c ?? '').trim().toLowerCase();
  const hasHeader = rows[0].some((c) => headerWords.has(norm(c)));
  const col = {};
  let data = rows;
  if (hasHeader) {
    const header = rows[0].map(norm);
    for (const [role, names] of Object.entries(roleNames)) {
      const i = header.findIndex((h) => names.includes(h));
      if (i >= 0) col[role] = i;
    }
    if (col.text === undefined) {
      if (col.title !== undefined) return 'Couldn’t find a Message column in that file';
      // The first column becomes the text and serves no other role.
      col.text = 0;
      for (const role of Object.keys(col)) if (role !== 'text' && col[role] === 0) delete col[role];
    }
    data = rows.slice(1);
  } else if (rows[0].length >= 2) {
    col.title = 0;
    col.text = 1;
  } else {
    col.text = 0;
  }

  const keys = libraryKeys(lib);
  const shortcuts = libraryShortcuts(lib);
  const foldersBefore = lib.folders.length;
  const cellOf = (row, role) => (col[role] === undefined ? '' : String(row[col[role]] ?? ''));
  const collected = [];
  let duplicates = 0;
  for (const row of data) {
    const text = cellOf(row, 'text').replace(/\r\n/g, '\n').trim();
    if (!text) continue;
    const titleCell = cellOf(row, 'title').trim();
    const title = titleCell || defaultTitle(text);
    const key = dedupKey(title, text);
    if (keys.has(key)) {
      duplicates++;
      continue;
    }
    const folderName = cellOf(row, 'folder').trim();
    let folder;
    if (folderName) {
      const want = folderName.toLowerCase();
      folder = lib.folders.find((f) => lower(f.name) === want) || addFolder(app, folderName);
    } else {
      folder = folderByName(lib, 'Imported');
    }
    let shortcut = cellOf(row, 'shortcut').trim().replace(/\s+/g, '');
    if (shortcut && shortcuts.has(shortcut.toLowerCase())) shortcut = '';
    if (shortcut) shortcuts.add(shortcut.toLowerCase());
    const more = cellOf(row, 'more').replace(/\r\n/g, '\n').split(messageSeparator).map((m) => m.trim()).filter(Boolean);
    const pinned = /^(yes|y|true|1|pinned)$/i.test(cellOf(row, 'pinned').trim());
    const now = nowMs();
    const reply = { id: newId(), folderId: folder.id, title, text, kind: 'text' };
    if (more.length) reply.more = more;
    if (shortcut) reply.shortcut = shortcut;
    if (pinned) reply.pinned = true;
    reply.updatedAt = now;
    reply.createdAt = now;
    collected.push(reply);
    keys.add(key);
  }
  appendAll(lib.replies, collected);
  await saveAdditions(app, { replies: collected, folders: lib.folders.slice(foldersBefore) });
  return importSummary(collected.length, duplicates);
}

// push(...list) passes every item as an argument, too many for a large file.
function appendAll(list, items) {
  for (const x of items) list.push(x);
}

export async function importParagraphs(app, text) {
  const lib = app.lib;
  const parts = String(text).replace(/\r\n/g, '\n').split(/\n[ \t]*\n/).map((p) => p.trim()).filter(Boolean);
  const foldersBefore = lib.folders.length;
  const folder = folderByName(lib, 'Imported');
  const keys = libraryKeys(lib);
  const collected = [];
  let duplicates = 0;
  for (const p of parts) {
    const title = defaultTitle(p);
    const key = dedupKey(title, p);
    if (keys.has(key)) {
      duplicates++;
      continue;
    }
    const now = nowMs();
    collected.push({ id: newId(), folderId: folder.id, title, text: p, kind: 'text', updatedAt: now, createdAt: now });
    keys.add(key);
  }
  appendAll(lib.replies, collected);
  await saveAdditions(app, { replies: collected, folders: lib.folders.slice(foldersBefore) });
  return importSummary(collected.length, duplicates);
}

// Keys a record of a file may not set on the object that is built from it.
const unsafeKeys = new Set(['__proto__', 'constructor', 'prototype']);

function ownCopy(rec) {
  const out = {};
  for (const k of Object.keys(rec)) if (!unsafeKeys.has(k)) out[k] = rec[k];
  return out;
}

function isPictureKind(kind) {
  return kind === 'gif' || kind === 'image';
}

/**
 * A backup's record as a reply of the library's types, or null when it is no
 * reply at all (not an object, or without a text). Every key is kept; the
 * known ones that have another type are brought to theirs: a missing or
 * blank title is made as the model makes one, anything but true is not
 * pinned, a time that is no number is the import time, an empty shortcut,
 * starter or picture (one that is no object) is left out. `media` stays as
 * the file has it, for the caller to store; a reply with none is a text reply,
 * unless its kind says it is a picture, whose picture is then missing.
 */
function replyFromRecord(rec, now = nowMs()) {
  if (!isPlainObject(rec) || typeof rec.text !== 'string') return null;
  const reply = ownCopy(rec);
  if (typeof reply.id !== 'string' || reply.id === '') reply.id = newId();
  for (const k of ['shortcut', 'starter']) if (typeof reply[k] !== 'string' || reply[k] === '') delete reply[k];
  if (reply.pinned !== true) delete reply.pinned;
  for (const k of ['createdAt', 'updatedAt']) if (!Number.isFinite(reply[k])) reply[k] = now;
  const more = Array.isArray(reply.more) ? reply.more.filter((m) => typeof m === 'string' && m.trim() !== '') : [];
  if (more.length) reply.more = more;
  else delete reply.more;
  if (!isPlainObject(reply.media)) delete reply.media;
  if (reply.media) {
    if (!isPictureKind(reply.kind)) reply.kind = reply.media.mime === 'image/gif' ? 'gif' : 'image';
  } else if (!isPictureKind(reply.kind)) {
    reply.kind = 'text';
  }
  if (typeof reply.title !== 'string' || reply.title.trim() === '') {
    reply.title = isPictureKind(reply.kind) ? mediaLabel(reply) : defaultTitle(reply.text);
  }
  return reply;
}

export async function importBackup(app, library, media) {
  const lib = app.lib;
  const pictures = isPlainObject(media) ? media : {};
  const ids = new Set(lib.replies.map((r) => r && r.id).filter((id) => typeof id === 'string'));
  const keys = libraryKeys(lib);
  const shortcuts = libraryShortcuts(lib);
  const madeFolders = [];

  // Folders of the file, matched to local ones by id, else by name.
  const folderMap = new Map();
  for (const f of Array.isArray(library.folders) ? library.folders : []) {
    if (!isPlainObject(f) || typeof f.id !== 'string' || typeof f.name !== 'string') continue;
    if (folderMap.has(f.id)) continue;
    const name = f.name.toLowerCase();
    let local = lib.folders.find((l) => l.id === f.id) || lib.folders.find((l) => lower(l.name) === name);
    if (!local) {
      local = { id: f.id, name: f.name };
      if (typeof f.color === 'string') local.color = f.color;
      lib.folders.push(local);
      madeFolders.push(local);
    }
    folderMap.set(f.id, local.id);
  }
  const importedFolder = () => {
    const n = lib.folders.length;
    const folder = folderByName(lib, 'Imported');
    if (lib.folders.length > n) madeFolders.push(folder);
    return folder;
  };

  const collected = [];
  let duplicates = 0;
  let missing = 0;
  const now = nowMs();
  for (const rec of Array.isArray(library.replies) ? library.replies : []) {
    const reply = replyFromRecord(rec, now);
    if (!reply) continue; // no reply: neither imported nor a duplicate
    const key = replyKey(reply);
    if (ids.has(reply.id) || (key !== null && keys.has(key))) {
      duplicates++;
      continue;
    }
    reply.folderId = folderMap.has(rec.folderId) ? folderMap.get(rec.folderId) : importedFolder().id;
    let shortcut = reply.shortcut ? reply.shortcut.toLowerCase() : null;
    if (shortcut && shortcuts.has(shortcut)) {
      delete reply.shortcut;
      shortcut = null;
    }
    if (isPictureKind(reply.kind)) {
      // A picture reply without its picture in the file is a missing picture.
      const file = isPlainObject(reply.media) ? reply.media.file : null;
      const data = typeof file === 'string' && hasOwn(pictures, file) && typeof pictures[file] === 'string' ? pictures[file] : null;
      if (data === null) {
        missing++;
        continue;
      }
      try {
        reply.media = await backupIo.importMediaBase64(data, file);
      } catch {
        missing++;
        continue;
      }
    }
    if (shortcut) shortcuts.add(shortcut);
    collected.push(reply);
    ids.add(reply.id);
    if (key !== null) keys.add(key);
  }
  appendAll(lib.replies, collected);
  await saveAdditions(app, { replies: collected, folders: madeFolders });
  return importSummary(collected.length, duplicates, missing);
}

// Text files come as UTF-8 (with or without a byte-order mark) or, from a
// spreadsheet's "Unicode Text", as UTF-16 with a byte-order mark in either
// order. A NUL character is no part of any text people import: such a file is
// something else (or UTF-16 without its mark) and is refused whole.
function decodeImportBytes(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let encoding = 'utf-8';
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) encoding = 'utf-16le';
  else if (b.length >= 2 && b[0] === 0xfe && b[1] === 0xff) encoding = 'utf-16be';
  const text = new TextDecoder(encoding, { ignoreBOM: true }).decode(b);
  const body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  return body.includes('\u0000') ? null : body;
}

async function readText(file) {
  return decodeImportBytes(new Uint8Array(await file.arrayBuffer()));
}

export async function readImportFile(app) {
  const files = await backupIo.chooseFiles(importAccept, false);
  const file = files && files[0];
  if (!file) return 'Nothing imported';
  const text = await readText(file);
  if (text === null) return notText;
  const name = String(file.name || '').toLowerCase();
  return importText(app, name, text);
}

/** The import of one file's text, by its (lower-case) name and content. */
export async function importText(app, name, text) {
  if (name.endsWith('.json') || /^\s*\{/.test(text)) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return notABackup;
    }
    if (!isPlainObject(value)) return notABackup;
    const library = hasOwn(value, 'library') && value.library !== null && value.library !== false ? value.library : value;
    if (!isPlainObject(library) || !Array.isArray(library.replies) || !Array.isArray(library.folders)) return notABackup;
    return importBackup(app, library, hasOwn(value, 'media') ? value.media : {});
  }
  if (name.endsWith('.csv') || name.endsWith('.tsv') || looksLikeCsv(text)) return importRows(app, parseDelimited(text));
  return importParagraphs(app, text);
}
