// Page storage: named data files in local storage, pictures in IndexedDB, and
// the small file, clipboard and share services of the page.
import { newId, mediaLimits } from './helpers.js';
import { isDesktop, readDesktopClipboard } from './bridge.js';

// ---------------------------------------------------------------------------
// Data files

// A local-storage key read or written without throwing (storage can be off or full).
export function readLocal(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key, value) {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function fileStorageKey(name) {
  return 'lorvi.file.' + name;
}

function local() {
  return globalThis.localStorage;
}

// Files whose stored text could not be read (or not parsed and not set aside)
// in this page. What the page holds for them came from defaults, so writing it
// would replace the user's data with less; writes are refused until a read
// succeeds again.
const unreadable = new Set();

export function isUnreadableFile(name) {
  return unreadable.has(name);
}

export async function readDataFile(name) {
  try {
    const text = local().getItem(fileStorageKey(name));
    unreadable.delete(name);
    return text;
  } catch (err) {
    console.warn('[lorvi] read failed', name, err);
    unreadable.add(name);
    return null;
  }
}

export async function writeDataFile(name, text) {
  if (unreadable.has(name)) {
    throw new Error(name + ' couldn’t be read, so it was not replaced');
  }
  local().setItem(fileStorageKey(name), text);
}

export async function removeDataFile(name) {
  local().removeItem(fileStorageKey(name));
}

/** Key under which the text of a data file that was not JSON is kept aside. */
export function unreadableCopyKey(name) {
  return 'lorvi.unreadable.' + name;
}

// Data files found unreadable in this page, in the order found: the name, the
// key their text was kept under (null when it could not be kept) and the text.
const setAside = [];

/**
 * Keeps the stored text of a data file that cannot be used, before anything
 * replaces it. A copy kept earlier is never overwritten: other text goes under
 * the key with the time added. When the text cannot be kept, the file is
 * marked unreadable, so that no write replaces it in this page.
 */
export function keepUnreadableText(name, text) {
  const ls = local();
  const base = unreadableCopyKey(name);
  let key = null;
  try {
    // The same text kept at an earlier start is not kept twice.
    for (let i = 0; i < ls.length && key === null; i++) {
      const k = ls.key(i);
      if ((k === base || (k && k.startsWith(base + '.'))) && ls.getItem(k) === text) key = k;
    }
    if (key === null) {
      key = base;
      for (let n = 1; ls.getItem(key) !== null; n++) key = `${base}.${Date.now()}${n > 1 ? '-' + n : ''}`;
      ls.setItem(key, text);
    }
  } catch (err) {
    console.warn('[lorvi] could not keep unreadable file', name, err);
    unreadable.add(name);
    key = null;
  }
  if (!setAside.some((f) => f.name === name && f.text === text)) setAside.push({ name, key, text });
  return key;
}

/** The data files found unreadable so far in this page: [{ name, key, text }]. */
export function unreadableFilesFound() {
  return setAside.slice();
}

export async function readJsonFile(name) {
  const text = await readDataFile(name);
  if (text === null || text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    // Its owner will start over from defaults and write them; keep the damaged
    // text aside first so the next save does not destroy it.
    keepUnreadableText(name, text);
    return null;
  }
}

/** Whether an error from a storage write is the platform's quota error. */
export function isQuotaError(err) {
  if (!err) return false;
  const n = err.name || '';
  return n === 'QuotaExceededError' || n === 'NS_ERROR_DOM_QUOTA_REACHED' || err.code === 22 || err.code === 1014;
}

// ---------------------------------------------------------------------------
// Media store

export const mediaDbName = 'lorvi-media';
const storeName = 'files';
const mediaUrlCache = new Map();

function openMediaDb() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(mediaDbName, 1);
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(storeName)) db.createObjectStore(storeName);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export async function mediaDbRequest(op, name, blob) {
  const db = await openMediaDb();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(storeName, op === 'get' ? 'readonly' : 'readwrite');
      const store = tx.objectStore(storeName);
      let req;
      if (op === 'get') req = store.get(name);
      else if (op === 'put') req = store.put(blob, name);
      else if (op === 'delete') req = store.delete(name);
      else throw new Error('Unknown media operation ' + op);
      let result;
      req.onsuccess = () => { result = req.result; };
      req.onerror = () => reject(req.error);
      tx.oncomplete = () => resolve(result);
      tx.onabort = () => reject(tx.error || req.error);
    });
  } finally {
    db.close();
  }
}

function cacheUrl(name, blob) {
  const old = mediaUrlCache.get(name);
  if (old) URL.revokeObjectURL(old);
  mediaUrlCache.set(name, URL.createObjectURL(blob));
}

export function mediaUrl(name) {
  return (name && mediaUrlCache.get(name)) || '';
}

/** Type of a stored picture from its name's ending (case-sensitive). */
export function mimeFromName(name) {
  const n = String(name || '');
  if (n.endsWith('.gif')) return 'image/gif';
  if (n.endsWith('.png')) return 'image/png';
  return 'image/jpeg';
}

export function extensionForMime(mime) {
  if (mime === 'image/gif') return 'gif';
  if (mime === 'image/png') return 'png';
  return 'jpg';
}

/** Thumbnail size for a picture: never enlarged, longer side at most `side`. */
export function thumbSize(width, height, side) {
  const scale = Math.min(1, side / Math.max(width, height));
  return { w: Math.round(width * scale), h: Math.round(height * scale) };
}

export function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = (ev) => reject(ev);
    img.src = url;
  });
}

function canvasBlob(canvas, type, quality) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('Could not encode the picture'))), type, quality);
  });
}

export function makeThumbnail(image, side) {
  const width = image.naturalWidth || image.width;
  const height = image.naturalHeight || image.height;
  const { w, h } = thumbSize(width, height, side);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, w);
  canvas.height = Math.max(1, h);
  canvas.getContext('2d').drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvasBlob(canvas, 'image/jpeg', 0.82);
}

export async function toPngBlob(blob) {
  const url = URL.createObjectURL(blob);
  try {
    const img = await loadImage(url);
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d').drawImage(img, 0, 0);
    return await canvasBlob(canvas, 'image/png');
  } finally {
    URL.revokeObjectURL(url);
  }
}

export function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const s = String(r.result);
      const i = s.indexOf(',');
      resolve(i < 0 ? '' : s.slice(i + 1));
    };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

/** The picture types the page keeps as they are; every other picture is kept as PNG. */
export const keptPictureTypes = Object.freeze(['image/gif', 'image/png', 'image/jpeg']);

export async function importPicture(file) {
  let type = file.type || '';
  if (!type.startsWith('image/')) throw new Error('Not a picture');
  if (!keptPictureTypes.includes(type)) {
    // Other types (WebP, BMP, SVG, AVIF, TIFF, ...) are kept as PNG: the
    // desktop paste path and other devices read only these three, and a
    // picture stored under another type would be refused wherever it synced.
    file = await toPngBlob(file);
    type = 'image/png';
  }
  const url = URL.createObjectURL(file);
  let img;
  try {
    img = await loadImage(url);
  } finally {
    URL.revokeObjectURL(url);
  }
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const id = newId();
  const name = id + '.' + extensionForMime(type);
  const thumbName = id + '.thumb.jpg';
  const thumb = await makeThumbnail(img, mediaLimits.thumbSide);
  await mediaDbRequest('put', name, file);
  await mediaDbRequest('put', thumbName, thumb);
  cacheUrl(name, file);
  cacheUrl(thumbName, thumb);
  return { file: name, thumb: thumbName, mime: type, w, h, bytes: file.size };
}

function base64ToBytes(b64) {
  const bin = atob(String(b64 || ''));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function importMediaBase64(base64, name) {
  const bytes = base64ToBytes(base64);
  const file = new File([bytes], String(name || 'picture'), { type: mimeFromName(name) });
  return importPicture(file);
}

export async function preloadMediaUrls(names) {
  for (const name of names || []) {
    if (!name || mediaUrlCache.has(name)) continue;
    const blob = await mediaDbRequest('get', name);
    if (blob) cacheUrl(name, blob);
  }
}

export async function deleteMediaFiles(names) {
  for (const name of names || []) {
    if (!name) continue;
    await mediaDbRequest('delete', name);
    const url = mediaUrlCache.get(name);
    if (url) {
      URL.revokeObjectURL(url);
      mediaUrlCache.delete(name);
    }
  }
}

export async function readMediaBase64(name) {
  const blob = await mediaDbRequest('get', name);
  if (!blob) throw new Error('No such picture: ' + name);
  return blobToBase64(blob);
}

export async function readMediaBytes(name) {
  try {
    const blob = await mediaDbRequest('get', name);
    if (!blob) return null;
    return new Uint8Array(await blob.arrayBuffer());
  } catch {
    return null;
  }
}

export async function writeMediaBytes(name, bytes) {
  const blob = new Blob([bytes], { type: mimeFromName(name) });
  await mediaDbRequest('put', name, blob);
  cacheUrl(name, blob);
}

export async function mediaExists(name) {
  return (await mediaDbRequest('get', name)) !== undefined;
}

// ---------------------------------------------------------------------------
// Files, clipboard, sharing

export function chooseFiles(accept, multiple = false) {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept || '';
    input.multiple = !!multiple;
    input.addEventListener('change', () => resolve(Array.from(input.files || [])));
    input.addEventListener('cancel', () => resolve([]));
    input.click();
  });
}

export async function pickPictures(limit = 10) {
  const files = await chooseFiles('image/gif,image/png,image/jpeg,image/webp', true);
  const items = [];
  let skipped = 0;
  for (const f of files.slice(0, limit)) {
    try {
      items.push(await importPicture(f));
    } catch {
      skipped++;
    }
  }
  return { items, skipped };
}

// The download is handed to the desktop shell, which stores it under `name`
// in the user's download folder; the page learns nothing back.
/**
 * The toast for a file the desktop program saved (its event "lorvi://saved"):
 * the name it was saved under and its folder, or that it could not be saved.
 */
export function savedFileText(saved) {
  const name = saved && typeof saved.name === 'string' && saved.name ? saved.name : '';
  const folder = saved && typeof saved.folder === 'string' && saved.folder ? saved.folder : '';
  if (!saved || saved.ok !== true || !name) return name ? `Couldn’t save ${name}` : 'Couldn’t save the file';
  return folder ? `Saved ${name} in ${folder}` : `Saved ${name}`;
}

// On the desktop the program saves each download in the download folder and
// then says where (savedFileText); elsewhere the browser shows its own.
export function saveFile(name, mime, content) {
  const c = content || {};
  const part = typeof c.text === 'string' ? c.text : base64ToBytes(c.base64 || '');
  const blob = new Blob([part], { type: mime });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 4000);
}

export async function readClipboard() {
  try {
    const items = await navigator.clipboard.read();
    for (const item of items) {
      const type = item.types.find((t) => t.startsWith('image/'));
      if (!type) continue;
      const blob = await item.getType(type);
      const media = await importPicture(new File([blob], 'clip', { type }));
      return { media };
    }
  } catch {
    // no picture access: fall through to text
  }
  try {
    return { text: await navigator.clipboard.readText() };
  } catch {
    return {};
  }
}

// Paste in the Clips and Library tabs. On the desktop the program reads the clipboard as its
// watcher does: the webview's clipboard misses text that other programs offer
// only as UTF8_STRING. Elsewhere, or when the program cannot answer, the web
// clipboard.
export async function readClipboardForPaste() {
  if (!isDesktop) return readClipboard();
  let got;
  try {
    got = await readDesktopClipboard();
  } catch {
    return readClipboard();
  }
  if (got && got.kind === 'image' && typeof got.base64 === 'string') {
    return { media: await importMediaBase64(got.base64, got.name) };
  }
  if (got && typeof got.text === 'string') return { text: got.text };
  return {};
}

export function copyTextToClipboard(text) {
  return navigator.clipboard.writeText(text);
}

export async function copyMediaToClipboard(media) {
  const blob = await mediaDbRequest('get', media.file);
  if (!blob) throw new Error('No such picture: ' + media.file);
  const type = media.mime === 'image/gif' ? 'image/png' : media.mime;
  const data = blob.type === type ? blob : await toPngBlob(blob);
  await navigator.clipboard.write([new ClipboardItem({ [type]: data })]);
}

/** Whether the platform has a share sheet to offer a link to. */
export function canShareUrl() {
  return typeof navigator !== 'undefined' && typeof navigator.share === 'function';
}

export async function shareUrl(url, title) {
  if (typeof navigator === 'undefined' || typeof navigator.share !== 'function') return false;
  try {
    await navigator.share({ title, url });
    return true;
  } catch (err) {
    return !!(err && err.name === 'AbortError');
  }
}

// Phone-only services: fixed answers on the desktop.
export async function checkPasteSetting() { return 'unavailable'; }
export async function readKeyboardState() { return { added: null, selected: null }; }
export async function readKeyboardAdded() { return null; }
export async function scanQrCode() { return null; }
export async function openKeyboardPicker() {}
export async function openAppSettings() {}
export async function loadMediaRoot() {}
