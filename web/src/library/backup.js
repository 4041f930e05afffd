// Backup, CSV export and import: the library leaving and entering the program
// as files. Each operation returns the text the Settings tab shows in a toast.
import { newId, nowMs, countLabel } from '../base/helpers.js';
import { saveFile, chooseFiles, readMediaBase64, importMediaBase64 } from '../base/storage.js';
import { folderByName, addFolder, defaultTitle, isMediaReply } from './model.js';

// The file and picture services, replaceable in tests.
export const backupIo = { saveFile, chooseFiles, readMediaBase64, importMediaBase64 };

export const messageSeparator = '\n---\n';
export const importAccept = '.json,.csv,.tsv,.txt,application/json,text/csv,text/plain,text/tab-separated-values';
export const notABackup = 'That file isn’t a Lorvi backup';
export const nothingToImport = 'Nothing to import in that file';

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
  lib.replies.push(...collected);
  await app.saveLibrary();
  return importSummary(collected.length, duplicates);
}

export async function importParagraphs(app, text) {
  const lib = app.lib;
  const parts = String(text).replace(/\r\n/g, '\n').split(/\n[ \t]*\n/).map((p) => p.trim()).filter(Boolean);
  const folder = folderByName(lib, 'Imported');
  const keys = libraryKeys(lib);
  let imported = 0;
  let duplicates = 0;
  for (const p of parts) {
    const title = defaultTitle(p);
    const key = dedupKey(title, p);
    if (keys.has(key)) {
      duplicates++;
      continue;
    }
    const now = nowMs();
    lib.replies.push({ id: newId(), folderId: folder.id, title, text: p, kind: 'text', updatedAt: now, createdAt: now });
    keys.add(key);
    imported++;
  }
  await app.saveLibrary();
  return importSummary(imported, duplicates);
}

// Keys a record of a file may not set on the object that is built from it.
const unsafeKeys = new Set(['__proto__', 'constructor', 'prototype']);
const stringFields = ['id', 'title', 'folderId', 'shortcut', 'kind', 'starter'];
const numberFields = ['createdAt', 'updatedAt'];

// A record whose known fields have the wrong types would break the views that
// read it; such a record is skipped, the rest of the file is still read.
function wellFormedReply(rec) {
  if (!isPlainObject(rec) || typeof rec.text !== 'string') return false;
  for (const k of stringFields) if (hasOwn(rec, k) && typeof rec[k] !== 'string') return false;
  for (const k of numberFields) if (hasOwn(rec, k) && typeof rec[k] !== 'number') return false;
  if (hasOwn(rec, 'more') && !(Array.isArray(rec.more) && rec.more.every((m) => typeof m === 'string'))) return false;
  if (hasOwn(rec, 'pinned') && typeof rec.pinned !== 'boolean') return false;
  if (hasOwn(rec, 'media') && !(isPlainObject(rec.media) && typeof rec.media.file === 'string')) return false;
  return true;
}

function ownCopy(rec) {
  const out = {};
  for (const k of Object.keys(rec)) if (!unsafeKeys.has(k)) out[k] = rec[k];
  return out;
}

export async function importBackup(app, library, media) {
  const lib = app.lib;
  const pictures = isPlainObject(media) ? media : {};
  const ids = new Set(lib.replies.map((r) => r && r.id).filter((id) => typeof id === 'string'));
  const keys = libraryKeys(lib);
  const shortcuts = libraryShortcuts(lib);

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
    }
    folderMap.set(f.id, local.id);
  }

  const collected = [];
  let duplicates = 0;
  let missing = 0;
  for (const rec of Array.isArray(library.replies) ? library.replies : []) {
    const key = wellFormedReply(rec) ? replyKey(rec) : null;
    if (!wellFormedReply(rec) || (typeof rec.id === 'string' && ids.has(rec.id)) || (key !== null && keys.has(key))) {
      duplicates++;
      continue;
    }
    const reply = ownCopy(rec);
    if (typeof reply.id !== 'string') reply.id = newId();
    reply.folderId = folderMap.has(rec.folderId) ? folderMap.get(rec.folderId) : folderByName(lib, 'Imported').id;
    let shortcut = typeof reply.shortcut === 'string' && reply.shortcut ? reply.shortcut.toLowerCase() : null;
    if (shortcut && shortcuts.has(shortcut)) {
      delete reply.shortcut;
      shortcut = null;
    }
    if (rec.media) {
      const file = rec.media.file;
      const data = hasOwn(pictures, file) && typeof pictures[file] === 'string' ? pictures[file] : null;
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
  lib.replies.push(...collected);
  await app.saveLibrary();
  return importSummary(collected.length, duplicates, missing);
}

async function readText(file) {
  const bytes = await file.arrayBuffer();
  const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

export async function readImportFile(app) {
  const files = await backupIo.chooseFiles(importAccept, false);
  const file = files && files[0];
  if (!file) return 'Nothing imported';
  const text = await readText(file);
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
