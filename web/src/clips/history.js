// The clip history (history.json): adding and merging clips, retention, the
// inbox hand-over, the resume step, and the capture handler that turns each
// clipboard event of the desktop watcher into a clip.
import { newId, nowMs, mediaLimits } from '../base/helpers.js';
import {
  readDataFile, readJsonFile, removeDataFile, keepUnreadableText,
  importMediaBase64, deleteMediaFiles, toPngBlob, blobToBase64, savedFileText,
} from '../base/storage.js';
import { getDesktopInfo, listenDesktop } from '../base/bridge.js';
import { takeFileMark, writeMarkedFile } from '../base/file-marks.js';
import { showToast } from '../base/ui.js';
import { folderByName, defaultTitle, writeLibraryFile } from '../library/model.js';
import { unreferencedMedia } from '../library/ops.js';
import { journalClip, journalClipsToReplay, trimJournalLater } from './journal.js';
import { parseRecoveryCode } from '../sync/crypto.js';

export const historyFileName = 'history.json';
export const dayMs = 86400000;
export const defaultKeepDays = 30;
export const ownCopyWindowMs = 1500;
export const repeatCheckCount = 20;
export const oneTimeCodeMaxLength = 400;

export function emptyHistory() {
  return { version: 1, clips: [], keepDays: defaultKeepDays, updatedAt: nowMs() };
}

function isClipRecord(c) {
  return c !== null && typeof c === 'object' && !Array.isArray(c);
}

/**
 * The stored history, or a new empty one (not written) when there is none to
 * use. Entries of its list that are no clip records (a null, a number) carry
 * nothing to keep and would stop every view that reads the list: they are left out.
 */
export async function loadHistory() {
  const text = await readDataFile(historyFileName);
  const value = takeFileMark(historyFileName, text === null || text === '' ? null : await readJsonFile(historyFileName));
  if (value && typeof value === 'object' && Array.isArray(value.clips)) {
    if (!value.clips.every(isClipRecord)) value.clips = value.clips.filter(isClipRecord);
    return value;
  }
  if (value !== null) {
    // Parses but is no history: keep the text before the next save replaces it.
    // (Text that does not parse is kept aside by the storage layer.)
    keepUnreadableText(historyFileName, text);
  }
  return emptyHistory();
}

export async function writeHistoryFile(history) {
  history.updatedAt = nowMs();
  await writeMarkedFile(historyFileName, history);
}

function isPictureKind(kind) {
  return kind === 'gif' || kind === 'image';
}

/**
 * Adds a clip at the top. A text equal to an existing text clip brings that
 * clip up instead (its id, source, pin and other keys kept) with the later
 * time. Pictures never merge. Does not save.
 */
export function addClip(history, clip) {
  let rec = clip;
  if (!isPictureKind(clip.kind)) {
    const i = history.clips.findIndex((c) => c.text === clip.text && !c.media);
    if (i >= 0) {
      const old = history.clips[i];
      history.clips.splice(i, 1);
      rec = { ...old, at: Math.max(old.at || 0, clip.at || 0) };
    }
  }
  history.clips.unshift(rec);
  // Array sort is stable: among equal times the added clip stays first.
  history.clips.sort((a, b) => (b.at || 0) - (a.at || 0));
  return rec;
}

/**
 * Set while sync is on and this device does not know the account's
 * retention yet (a device that just joined, before its first read brought
 * the setting): until then retention removes nothing, since a default applied
 * to clips pulled from the account would delete clips it still keeps.
 * Kept in local storage, so it holds from the first moment of the next start.
 */
export const retentionWaitKey = 'lorvi.retentionWait';

export function retentionWaits() {
  try {
    return typeof localStorage !== 'undefined' && localStorage.getItem(retentionWaitKey) === '1';
  } catch {
    return false;
  }
}

export function setRetentionWait(waits) {
  try {
    if (waits) localStorage.setItem(retentionWaitKey, '1');
    else localStorage.removeItem(retentionWaitKey);
  } catch {
    // storage refused: retention goes on as it would without sync
  }
}

/**
 * Who hears of clips that leave this device's history for a limit of its own
 * (the number of clips it keeps), not for the account's retention: sync keeps
 * them on the other devices. Set by the sync controller.
 */
let droppedHere = null;

export function onClipsDroppedHere(fn) {
  droppedHere = typeof fn === 'function' ? fn : null;
}

/**
 * Retention: pinned clips always stay and count towards the limit; other clips
 * stay while they are younger than keepDays and fewer than the limit have been
 * kept. Returns the picture files of the removed clips. Does not save. Removes
 * nothing while retention waits for the account's setting (above).
 */
export function pruneHistory(history, now = nowMs()) {
  if (retentionWaits()) return [];
  const keepDays = typeof history.keepDays === 'number' ? history.keepDays : defaultKeepDays;
  const cutoff = now - keepDays * dayMs;
  const kept = [];
  const dropped = [];
  const overLimit = [];
  for (const c of history.clips) {
    const young = (c.at || 0) >= cutoff;
    if (c.pinned === true || (young && kept.length < mediaLimits.historyMax)) {
      kept.push(c);
      continue;
    }
    if (young) overLimit.push(c);
    if (c.media) dropped.push(c.media.file, c.media.thumb);
  }
  if (overLimit.length) droppedHere?.(overLimit);
  history.clips = kept;
  return dropped.filter((n) => typeof n === 'string' && n !== '');
}

/** Imports what other surfaces handed over through the inbox file; writes nothing. */
export async function importInbox(lib, history) {
  const counts = { library: 0, history: 0 };
  const value = await readJsonFile('inbox');
  const text = await readDataFile('inbox');
  if (text !== null) await removeDataFile('inbox');
  const items = Array.isArray(value) ? value : [];
  const entries = [];
  for (const el of items) {
    let e = el;
    if (typeof el === 'string') {
      try {
        e = JSON.parse(el);
      } catch {
        continue;
      }
    }
    if (e && typeof e === 'object' && e.id != null && e.id !== '') entries.push(e);
  }
  entries.sort((a, b) => (Number(a.at) || 0) - (Number(b.at) || 0));
  for (const e of entries) {
    if (e.lane === 'library') {
      const folderId = lib.folders.some((f) => f.id === e.folderId) ? e.folderId : folderByName(lib, 'Saved').id;
      const text = typeof e.text === 'string' ? e.text : '';
      let title = typeof e.title === 'string' ? e.title.trim() : '';
      if (!title) title = e.kind === 'gif' ? 'GIF' : e.kind === 'image' ? 'Picture' : defaultTitle(text);
      const reply = { id: e.id, folderId, title, text, kind: e.kind || 'text' };
      if (e.media) reply.media = e.media;
      reply.createdAt = e.at;
      reply.updatedAt = e.at;
      lib.replies.unshift(reply);
      counts.library++;
    } else {
      const clip = { id: e.id, text: typeof e.text === 'string' ? e.text : '', at: e.at };
      if (e.source !== undefined) clip.source = e.source;
      if (e.kind !== undefined) clip.kind = e.kind;
      if (e.media !== undefined) clip.media = e.media;
      addClip(history, clip);
      counts.history++;
    }
  }
  return counts;
}

// The page's own one-time-code test (the watcher runs a Unicode-aware one
// first); these are plain script expressions, so \d is ASCII only.
export const oneTimeCodePatterns = [
  /^\s*\d{4,8}\s*$/,
  /\b(code|otp|passcode|password|verification|pin|one[- ]time)\b\D{0,40}\b\d{4,8}\b/i,
  /\b\d{4,8}\b\D{0,30}\b(is your|code|otp|passcode)\b/i,
];

export function looksLikeOneTimeCode(text) {
  const s = String(text ?? '');
  return s.length <= oneTimeCodeMaxLength && oneTimeCodePatterns.some((re) => re.test(s));
}

// Lorvi's own secrets: the recovery kit (its text, its QR text, its code) and
// a device-link code. Like a one-time code, a copy of one is never kept: it
// would sit in every running copy's history and travel to every device.
const recoverySymbols = /^[0-9A-Za-z][0-9A-Za-z\s-]*$/;

/** A recovery code as the recovery sheet reads it: 28 symbols with the right check, dashes and spaces anywhere. */
export function isRecoveryCodeText(text) {
  const s = String(text ?? '').trim();
  if (s.length > 80 || !recoverySymbols.test(s)) return false;
  try {
    parseRecoveryCode(s);
    return true;
  } catch {
    return false;
  }
}

const secretMarks = [/lorvi:recover:/i, /lorvi:link:/i, /^\s*Lorvi Recovery Kit\b/];
const kitCodeLine = /Recovery code:\s*([0-9A-Za-z][0-9A-Za-z -]{26,60})/gi;

export function looksLikeLorviSecret(text) {
  const s = String(text ?? '');
  if (secretMarks.some((re) => re.test(s))) return true;
  if (isRecoveryCodeText(s)) return true;
  for (const m of s.matchAll(kitCodeLine)) {
    // the code is the first 28 symbols after the label, whatever follows it
    const code = m[1].match(/^(?:[0-9A-Za-z][ -]?){27}[0-9A-Za-z]/);
    if (code && isRecoveryCodeText(code[0])) return true;
  }
  return false;
}

// The page's own clipboard writes: the watcher sends each one back, and it
// must not become a clip. The time covers any write; the text covers a text
// write however late the watcher reports it, until a different copy arrives.
let ownCopyAt = 0;
let ownCopyText = null;

export function lastOwnCopyAt() {
  return ownCopyAt;
}

export function noteOwnCopy(at = Date.now(), text = null) {
  ownCopyAt = at;
  if (typeof text === 'string' && text !== '') ownCopyText = text;
}

let tracking = false;

export function trackOwnCopies() {
  const cb = typeof navigator !== 'undefined' ? navigator.clipboard : null;
  if (!cb || tracking) return;
  tracking = true;
  for (const name of ['writeText', 'write']) {
    const orig = cb[name];
    if (typeof orig !== 'function') continue;
    cb[name] = function (arg) {
      noteOwnCopy(Date.now(), name === 'writeText' ? String(arg) : null);
      return orig.call(cb, arg);
    };
  }
}

function base64ToBytes(b64) {
  const bin = atob(String(b64));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** RIFF....WEBP: a picture the paste path cannot decode. */
export function isWebpBytes(bytes) {
  return bytes.length >= 12 && bytes[0] === 0x52 && bytes[1] === 0x49 && bytes[2] === 0x46 && bytes[3] === 0x46
    && bytes[8] === 0x57 && bytes[9] === 0x45 && bytes[10] === 0x42 && bytes[11] === 0x50;
}

// Stores a captured picture. WebP is turned into PNG first: the paste path
// decodes PNG, JPEG, GIF and TIFF only.
async function storeCapturedPicture(base64, name) {
  let b64 = base64;
  let fileName = name == null ? 'clip.png' : String(name);
  if (/\.webp$/i.test(fileName) || isWebpBytes(base64ToBytes(b64.slice(0, 16)))) {
    const png = await toPngBlob(new Blob([base64ToBytes(b64)], { type: 'image/webp' }));
    b64 = await blobToBase64(png);
    fileName = fileName.replace(/\.[^.]*$/, '') + '.png';
  }
  return importMediaBase64(b64, fileName);
}

// Where captured clips are journalled (journal.js); tests pass their own.
export const clipJournal = { add: journalClip, trim: (addedAt) => trimJournalLater(addedAt), replay: journalClipsToReplay };

/**
 * One lorvi://clip event. Returns true when a clip was added (and saved).
 * Anything ignored ends here: no save and no redraw, so a search the user is
 * typing in the Clips tab is left alone.
 * Retention runs with every clip added, so the history keeps its limits while
 * the main window stays closed for days (the resume step only runs on show).
 * Pictures of the clips that went are deleted once the shorter history is
 * saved, and only those that no reply or other clip still shows.
 */
export async function handleClipEvent(app, payload, now = nowMs, deleteMedia = deleteMediaFiles, journal = clipJournal) {
  if (!payload || typeof payload !== 'object') return false;
  const { kind, text, base64, name } = payload;
  if (ownCopyText !== null) {
    if (kind === 'text' && text === ownCopyText) return false;
    ownCopyText = null; // the clipboard has moved on
  }
  if (now() - ownCopyAt < ownCopyWindowMs) return false;
  let added;
  if (kind === 'text' && typeof text === 'string' && text !== '') {
    if (looksLikeOneTimeCode(text) || looksLikeLorviSecret(text)) return false;
    const recent = app.history.clips.slice(0, repeatCheckCount);
    if (recent.some((c) => c.text === text && !c.media)) return false;
    added = addClip(app.history, { id: newId(), text, at: now(), source: 'desktop', kind: 'text' });
  } else if (kind === 'image' && typeof base64 === 'string' && base64 !== '') {
    let media;
    try {
      media = await storeCapturedPicture(base64, name);
    } catch {
      return false;
    }
    added = addClip(app.history, {
      id: newId(), text: '', at: now(), source: 'desktop', kind: media.mime === 'image/gif' ? 'gif' : 'image', media,
    });
  } else {
    return false;
  }
  const addedAt = now();
  const dropped = pruneHistory(app.history, addedAt);
  // On disk within milliseconds, where the history itself takes longer.
  try {
    await journal.add(added, addedAt);
  } catch (err) {
    console.warn('[lorvi] could not journal a clip', err);
  }
  let saved = false;
  try {
    await app.saveHistory();
    saved = true;
    journal.trim(addedAt);
  } catch {
    // saveHistory tells the user; the clip stays in memory for the next save,
    // and the pictures of pruned clips stay until a save no longer lists them
  }
  if (saved && dropped.length) {
    try {
      await deleteMedia(unreferencedMedia(app, dropped));
    } catch (err) {
      console.warn('[lorvi] could not delete pictures of old clips', err);
    }
  }
  if (app.tab === 'clips') app.refresh();
  return true;
}

/**
 * Clips captured just before the program last ended, which the saved history
 * lacks, are taken back in (journal.js) and the history saved.
 */
export async function replayJournal(app, journal = clipJournal, now = nowMs) {
  let clips;
  try {
    clips = await journal.replay(app.history);
  } catch (err) {
    console.warn('[lorvi] could not read the clip journal', err);
    return 0;
  }
  if (!clips.length) return 0;
  for (const clip of clips) addClip(app.history, clip);
  pruneHistory(app.history, now());
  try {
    await app.saveHistory();
  } catch {
    // saveHistory tells the user; the clips stay in memory for the next save
  }
  return clips.length;
}

/** Installs the own-copy tracking and the listeners for the desktop's events. */
export async function listenDesktopEvents(app, journal = clipJournal) {
  trackOwnCopies();
  await replayJournal(app, journal);
  try {
    await getDesktopInfo();
  } catch {
    // the desktop section simply stays hidden
  }
  await listenDesktop('lorvi://clip', (payload) => { handleClipEvent(app, payload); });
  await listenDesktop('lorvi://saved', (payload) => { showToast(savedFileText(payload)); });
  await listenDesktop('lorvi://prefs', () => {
    getDesktopInfo(true).catch(() => {}).then(() => {
      if (app.tab === 'settings') app.refresh();
    });
  });
}

/**
 * The resume step, at boot (resume false) and each time the main window is
 * shown again: imports the inbox, applies retention, writes what changed and
 * tells the user what arrived. Resolves to true when anything arrived.
 */
export async function importOnResume(resume, app, { scheduleSync } = {}) {
  const counts = await importInbox(app.lib, app.history);
  const dropped = pruneHistory(app.history);
  if (dropped.length) {
    try {
      // a picture a reply still shows (kept in the Library) stays
      await deleteMediaFiles(unreferencedMedia(app, dropped));
    } catch (err) {
      console.warn('[lorvi] could not delete pictures of old clips', err);
    }
  }
  if (counts.library > 0) {
    try {
      await writeLibraryFile(app.lib);
    } catch (err) {
      console.warn('[lorvi] library write failed', err);
    }
  }
  if (counts.history > 0 || dropped.length) {
    try {
      await writeHistoryFile(app.history);
    } catch (err) {
      console.warn('[lorvi] history write failed', err);
    }
  }
  if ((counts.library > 0 || counts.history > 0 || dropped.length) && scheduleSync) scheduleSync(0);
  if (resume) {
    if (counts.library > 0) {
      showToast(counts.library === 1 ? 'Saved 1 item to your Library' : `Saved ${counts.library} items to your Library`);
    } else if (counts.history > 0) {
      showToast(counts.history === 1 ? '1 new clip' : `${counts.history} new clips`);
    }
  }
  return counts.library + counts.history > 0;
}
