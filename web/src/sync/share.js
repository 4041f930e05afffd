// Share links: a few replies (and their pictures) sealed with a fresh pack key
// and kept on the sync service for 1, 7 or 30 days. The link carries the pack
// id and the key after "#", so the key only ever travels in the fragment: it
// is never sent in a request, logged, or stored anywhere but "lorvi.links"
// (the links made on this device).
//
// Making, listing and revoking links need the running sync's SyncApi; opening
// a link and adding it to the library need no account.

import buildSettings from '../../../config/build-settings.json' with { type: 'json' };
import { SyncError, syncLimits, packLimits } from './api.js';
import {
  newPackKey, newPackFileId, packSeal, packOpen, packBodyAad, packFileAad, packIdPattern,
} from './crypto.js';
import { base64urlDecode, base64urlEncode, utf8Decode, utf8Encode, newId, nowMs } from '../base/helpers.js';
import { readLocal, writeLocal, readMediaBytes, importMediaBase64 } from '../base/storage.js';
import { folderByName } from '../library/model.js';
import { plugins } from '../shell/plugins.js';

/** The share-link base: the product's web site followed by "/p". */
export const packLinkBase = buildSettings.siteOrigin + '/p';

export const linksKey = 'lorvi.links';
export const packTitleMax = 40; // a pack's title, and the folder named after it
export const packItemTitleMax = 80;
export const packMoreMax = 20;
export const packListShown = 6;

/**
 * What a picture of a pack may claim before it is fetched: the sync service
 * keeps no larger file, and no canvas draws a longer side.
 */
export const packPictureLimits = Object.freeze({ bytes: syncLimits.fileBytes, side: 16384 });

const fileIdPattern = /^[A-Za-z0-9_-]{16}$/;
const keyTextPattern = /^[A-Za-z0-9_-]{43}$/;

/** The error of opening a link, with the service's code or our own. */
export class PackError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'PackError';
    this.code = code;
  }
}

/** How long opening a link may take before it counts as a network failure. */
export const packFetchMs = 30000;

/**
 * What one link may bring into the library: no more items and no larger body
 * than the service keeps for a link, and no item larger than one synced reply
 * can carry.
 */
export const packAddLimits = Object.freeze({
  items: packLimits.items,
  bodyBytes: packLimits.bodyBytes,
  itemBytes: 49152,
});

const packGoneText = 'This link couldn’t be opened.';
const badKeyText = 'This link is incomplete. Ask for it again, copied in full.';
const noFileText = 'This picture is no longer available.';

// ---------------------------------------------------------------------------
// What sharing needs of the running sync (the sync controller provides these)

function currentApi() {
  return plugins.currentSyncApi ? plugins.currentSyncApi() ?? null : null;
}

/** The sync service origin in use, whether or not sync is on. */
export function shareServiceOrigin() {
  if (plugins.syncBaseUrl) return plugins.syncBaseUrl();
  return readLocal('lorvi.syncUrl') || 'https://' + buildSettings.syncHost;
}

// ---------------------------------------------------------------------------
// Link text

/** The link of a pack reference {id, key (32 bytes)}. */
export function packLink(ref) {
  return `${packLinkBase}#${ref.id}.${base64urlEncode(ref.key)}`;
}

/** The link of a stored record, whose key is already base64url. */
export function linkOfRecord(record) {
  return `${packLinkBase}#${record.id}.${record.key}`;
}

const linkPattern = /([A-Za-z0-9_-]{4,64})\.([A-Za-z0-9_-]{43})(?![A-Za-z0-9_-])/;

/**
 * The pack reference {id, key} in a pasted text, or null. Takes what follows
 * the last "#" (or the whole text), then the first "<id>.<key>" in it that
 * ends the text or is followed by a character outside base64url. The key must
 * be the canonical base64url of 32 bytes.
 */
export function parsePackLink(text) {
  // A "#" that was escaped on its way ("%23") is the same link.
  const s = String(text ?? '').trim().replace(/%23/gi, '#');
  const hash = s.lastIndexOf('#');
  const m = linkPattern.exec(hash >= 0 ? s.slice(hash + 1) : s);
  if (!m) return null;
  let key;
  try {
    key = base64urlDecode(m[2]);
  } catch {
    return null;
  }
  if (key.length !== 32 || base64urlEncode(key) !== m[2]) return null;
  return { id: m[1], key };
}

function checkRef(ref) {
  if (!ref || typeof ref.id !== 'string' || !packIdPattern.test(ref.id)
    || !(ref.key instanceof Uint8Array) || ref.key.length !== 32) {
    throw new PackError('bad-link', badKeyText);
  }
}

// ---------------------------------------------------------------------------
// The pack body

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const optional = (v, type) => v === undefined || typeof v === type;
const notPack = () => new Error('Not a Lorvi pack');

/**
 * A body checked member by member and copied with only the members we know.
 * Anything of the wrong shape refuses the whole body, so a broken pack is never
 * half added. A picture's `media` is kept as an object here; whether it can be
 * fetched is decided per item (`packItemMedia`).
 */
export function checkPackBody(value) {
  if (!isObject(value) || value.v !== 1 || !Array.isArray(value.items)) throw notPack();
  if (!optional(value.title, 'string')) throw notPack();
  if (value.createdAt !== undefined && !Number.isFinite(value.createdAt)) throw notPack();
  const items = value.items.map((it) => {
    if (!isObject(it) || !optional(it.title, 'string') || !optional(it.text, 'string') || !optional(it.kind, 'string')) throw notPack();
    if (it.more !== undefined && !(Array.isArray(it.more) && it.more.every((m) => typeof m === 'string'))) throw notPack();
    if (it.media !== undefined && it.media !== null && !isObject(it.media)) throw notPack();
    const item = { title: it.title ?? '', text: it.text ?? '', kind: it.kind ?? 'text' };
    if (it.more !== undefined) item.more = it.more.slice();
    if (isObject(it.media)) item.media = { ...it.media };
    return item;
  });
  return { v: 1, title: value.title ?? '', createdAt: value.createdAt ?? 0, items };
}

/** Opens a sealed body with the pack's key; fails with the cipher's error or "Not a Lorvi pack". */
export function openPackBody(ref, sealed) {
  const bytes = packOpen(ref.key, packBodyAad(ref.id), sealed);
  let value;
  try {
    value = JSON.parse(utf8Decode(bytes));
  } catch {
    throw notPack();
  }
  return checkPackBody(value);
}

export const isPictureKind = (kind) => kind === 'gif' || kind === 'image';

const wholeIn = (n, max) => Number.isInteger(n) && n >= 1 && n <= max;

/**
 * The media of a picture item when it can be fetched and kept: a pack file id
 * of exactly 16 base64url characters (it becomes part of a service path and of
 * the stored name) and a size within the page's picture limits; else null.
 */
export function packItemMedia(item) {
  const m = item && item.media;
  if (!isObject(m) || typeof m.file !== 'string' || !fileIdPattern.test(m.file)) return null;
  if (!optional(m.mime, 'string')) return null;
  if (!wholeIn(m.w, packPictureLimits.side) || !wholeIn(m.h, packPictureLimits.side)) return null;
  if (!wholeIn(m.bytes, packPictureLimits.bytes)) return null;
  return m;
}

// ---------------------------------------------------------------------------
// Links made on this device ("lorvi.links", newest first)

function validRecord(r, now) {
  return isObject(r) && typeof r.id === 'string' && packIdPattern.test(r.id)
    && typeof r.key === 'string' && keyTextPattern.test(r.key)
    && Number.isFinite(r.expiresAt) && r.expiresAt > now;
}

/** The stored records that have not expired; an unreadable value reads as none. */
export function loadLinks(now = nowMs()) {
  const raw = readLocal(linksKey);
  if (raw === null) return [];
  let list;
  try {
    list = JSON.parse(raw);
  } catch {
    list = null;
  }
  const kept = Array.isArray(list) ? list.filter((r) => validRecord(r, now)) : [];
  if (!Array.isArray(list) || kept.length !== list.length) saveLinks(kept, now);
  return kept;
}

export function saveLinks(list, now = nowMs()) {
  writeLocal(linksKey, JSON.stringify((list || []).filter((r) => validRecord(r, now))));
}

// ---------------------------------------------------------------------------
// Making, listing and revoking (sync on)

/**
 * Seals the replies into a new link and returns its LinkRecord. Pictures go up
 * before the body; a picture whose stored file cannot be read is left out.
 * `deps` ({api, readBytes, now}) stand in for the running sync and the media
 * store in tests.
 */
export async function makePackLink(replies, { title, days } = {}, deps = {}) {
  const api = deps.api ?? currentApi();
  const readBytes = deps.readBytes ?? readMediaBytes;
  const now = deps.now ?? nowMs;
  if (!api) throw new Error('Sync is off');
  const list = Array.isArray(replies) ? replies.filter(Boolean) : [];
  if (!list.length) throw new Error('Nothing to share');

  const isPicture = (r) => isPictureKind(r.kind) && isObject(r.media);
  const media = list.some(isPicture);
  const made = await api.createPack({ days, items: list.length, media });
  const id = made && made.id;
  if (typeof id !== 'string' || !packIdPattern.test(id)) {
    throw new SyncError(502, 'bad-reply', 'The sync server gave a link id that can’t be used.');
  }
  const key = newPackKey();

  const items = [];
  const leftOut = [];
  for (const r of list) {
    if (isPicture(r)) {
      let bytes = null;
      try {
        bytes = await readBytes(r.media.file);
      } catch {
        bytes = null;
      }
      if (!bytes) {
        leftOut.push(String(r.title ?? ''));
        continue;
      }
      const fileId = newPackFileId();
      await api.putPack(`${id}/f/${fileId}`, packSeal(key, packFileAad(id, fileId), bytes));
      items.push({
        title: String(r.title ?? ''),
        text: '',
        kind: r.kind,
        media: { file: fileId, mime: r.media.mime, w: r.media.w, h: r.media.h, bytes: bytes.length },
      });
    } else {
      const item = { title: String(r.title ?? ''), text: String(r.text ?? ''), kind: 'text' };
      if (Array.isArray(r.more) && r.more.length) item.more = r.more.map((m) => String(m ?? ''));
      items.push(item);
    }
  }

  const body = { v: 1, title: String(title ?? '').trim() || 'Replies', createdAt: now(), items };
  await api.putPack(`${id}/body`, packSeal(key, packBodyAad(id), utf8Encode(JSON.stringify(body))));

  const record = {
    id,
    key: base64urlEncode(key),
    title: body.title,
    items: items.length,
    media,
    createdAt: body.createdAt,
    expiresAt: Number(made.expiresAt) || 0,
  };
  saveLinks([record, ...loadLinks().filter((r) => r.id !== id)]);
  // Not stored: only the sheet that made the link says what it left out.
  return leftOut.length ? { ...record, leftOut } : record;
}

/**
 * The service's ready packs, each with the local title and key when this
 * device made it. The stored list keeps only what the service still lists.
 */
export async function loadSharedLinks(deps = {}) {
  const api = deps.api ?? currentApi();
  if (!api) return [];
  const reply = await api.listPacks();
  const packs = Array.isArray(reply && reply.packs) ? reply.packs.filter(isObject) : [];
  const listed = new Set(packs.map((p) => p.id));
  const stored = loadLinks();
  const kept = stored.filter((r) => listed.has(r.id));
  if (kept.length !== stored.length) saveLinks(kept);
  const byId = new Map(kept.map((r) => [r.id, r]));
  return packs.filter((p) => p.ready === true).map((p) => {
    const out = { id: p.id, ready: true, items: p.items, createdAt: p.createdAt, expiresAt: p.expiresAt };
    const rec = byId.get(p.id);
    if (rec) {
      out.title = rec.title;
      out.key = rec.key;
    }
    return out;
  });
}

export async function revokeSharedLink(id, deps = {}) {
  const api = deps.api ?? currentApi();
  if (api) await api.revokePack(id);
  saveLinks(loadLinks().filter((r) => r.id !== id));
}

// ---------------------------------------------------------------------------
// Opening a link (no account needed)

const textOr = (v) => (typeof v === 'string' && v !== '' ? v : undefined);
const originOf = (origin) => String(origin).replace(/\/+$/, '');

// A failure of the request itself (no answer, cut off, too slow) reads as a
// network failure wherever it is shown, like one of the sync client's.
function networkFailure(err) {
  const e = err instanceof Error ? err : new TypeError(String(err));
  try {
    Object.defineProperty(e, Symbol.for('lorvi.networkError'), { value: true });
  } catch {
    // a frozen error stays as it is
  }
  return e;
}

/**
 * A pack too large to add: more items than a link holds, or an item larger
 * than a synced reply can carry. Nothing of it is added.
 */
export function checkPackSize(pack) {
  const items = pack && Array.isArray(pack.items) ? pack.items : [];
  if (items.length > packAddLimits.items) {
    throw new PackError('too-large', `This link holds ${items.length.toLocaleString('en-US')} items, more than the ${packAddLimits.items} a link can bring. Nothing was added.`);
  }
  for (const it of items) {
    if (utf8Encode(JSON.stringify(it)).length > packAddLimits.itemBytes) {
      const title = String(it.title || 'Reply');
      throw new PackError('too-large', `“${cutText(title, packItemTitleMax)}” is too long to add: a reply can hold up to ${packAddLimits.itemBytes / 1024} KB of text. Nothing was added.`);
    }
  }
}

const tooLargeText = `This link is larger than the ${packAddLimits.bodyBytes / 1048576} MB a link can hold. Nothing was added.`;

// Runs a request that gets `ms` to finish, body included: then it is aborted
// and counts as a network failure, even when the fetch ignores its signal.
async function timed(request, ms) {
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  let giveUp;
  const late = new Promise((_ok, fail) => { giveUp = fail; });
  const timer = setTimeout(() => {
    ctl?.abort();
    giveUp(networkFailure(new TypeError('The link took too long to open')));
  }, ms);
  try {
    return await Promise.race([request(ctl ? { signal: ctl.signal } : undefined), late]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * GET <origin>/v1/p/<id>, sent with no headers: the public path needs none,
 * and the key stays in the link. Gives {pack, expiresAt}. The whole request,
 * body included, has `timeoutMs` to finish.
 */
export async function fetchPack(origin, ref, fetchImpl = (url, init) => globalThis.fetch(url, init), timeoutMs = packFetchMs) {
  checkRef(ref);
  return timed(async (init) => {
    let res;
    try {
      res = await fetchImpl(`${originOf(origin)}/v1/p/${ref.id}`, init);
    } catch (err) {
      throw networkFailure(err);
    }
    if (!res.ok) {
      let err = {};
      try {
        const v = JSON.parse(await res.text());
        if (isObject(v)) err = v;
      } catch {
        // no readable body: the plain texts below
      }
      throw new PackError(textOr(err.error) ?? 'http', textOr(err.message) ?? packGoneText);
    }
    const declared = Number(res.headers.get('Content-Length'));
    if (Number.isFinite(declared) && declared > packAddLimits.bodyBytes + 28) throw new PackError('too-large', tooLargeText);
    let sealed;
    try {
      sealed = new Uint8Array(await res.arrayBuffer());
    } catch (err) {
      throw networkFailure(err);
    }
    if (sealed.length > packAddLimits.bodyBytes + 28) throw new PackError('too-large', tooLargeText);
    let pack;
    try {
      pack = openPackBody(ref, sealed);
    } catch {
      throw new PackError('bad-key', badKeyText);
    }
    checkPackSize(pack);
    const expires = Number(res.headers.get('Lorvi-Expires'));
    return { pack, expiresAt: Number.isFinite(expires) && expires > 0 ? expires : 0 };
  }, timeoutMs);
}

/** The opened bytes of one picture of a pack. */
export async function fetchPackFile(origin, ref, fileId, fetchImpl = (url, init) => globalThis.fetch(url, init), timeoutMs = packFetchMs) {
  checkRef(ref);
  if (typeof fileId !== 'string' || !fileIdPattern.test(fileId)) throw new PackError('no-file', noFileText);
  return timed(async (init) => {
    const res = await fetchImpl(`${originOf(origin)}/v1/p/${ref.id}/f/${fileId}`, init);
    if (!res.ok) throw new PackError('no-file', noFileText);
    const sealed = new Uint8Array(await res.arrayBuffer());
    return packOpen(ref.key, packFileAad(ref.id, fileId), sealed);
  }, timeoutMs);
}

export function openPackLink(ref) {
  return fetchPack(shareServiceOrigin(), ref);
}

// ---------------------------------------------------------------------------
// Adding a pack to the library

/** The first n UTF-16 units of a text, never ending in half a surrogate pair. */
export function cutText(text, n) {
  const s = String(text ?? '');
  if (s.length <= n) return s;
  let cut = s.slice(0, n);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut;
}

/** The folder name a pack's replies go into. */
export function packFolderName(title) {
  return cutText(String(title ?? '').trim(), packTitleMax).trim() || 'Shared With Me';
}

function bytesToBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function pictureName(fileId, item, media) {
  if (item.kind === 'gif') return fileId + '.gif';
  return fileId + (String(media.mime ?? '').includes('png') ? '.png' : '.jpg');
}

/**
 * Adds a pack's items as new replies at the end of the library, in a folder
 * named after the pack. Gives {added, left, folder (its name), leftOut (the
 * titles of the items whose picture could not be had)}. `deps`
 * ({fetchFile, importMedia, origin, now}) stand in for the network and the
 * media store in tests.
 */
export async function addPackToLibrary(app, ref, body, deps = {}) {
  const items = body && Array.isArray(body.items) ? body.items : [];
  if (!items.length) return { added: 0, left: 0, folder: '', leftOut: [] };
  checkPackSize(body);
  const origin = deps.origin ?? shareServiceOrigin();
  const fetchFile = deps.fetchFile ?? ((fileId) => fetchPackFile(origin, ref, fileId));
  const importMedia = deps.importMedia ?? importMediaBase64;
  const time = (deps.now ?? nowMs)();

  const lib = app.lib;
  const foldersBefore = lib.folders.length;
  const updatedBefore = lib.updatedAt;
  const folder = folderByName(lib, packFolderName(body.title));
  const madeFolder = lib.folders.length > foldersBefore;
  const made = [];
  const leftOut = [];
  for (const item of items) {
    const reply = {
      id: newId(),
      folderId: folder.id,
      title: cutText(item.title, packItemTitleMax) || 'Reply',
      text: typeof item.text === 'string' ? item.text : '',
      kind: 'text',
      createdAt: time,
      updatedAt: time,
    };
    if (Array.isArray(item.more) && item.more.length) reply.more = item.more.slice(0, packMoreMax);
    if (isPictureKind(item.kind) && item.media) {
      const media = packItemMedia(item);
      let bytes = null;
      try {
        bytes = media ? await fetchFile(media.file) : null;
        if (!bytes || !bytes.length || bytes.length > packPictureLimits.bytes) bytes = null;
        else reply.media = await importMedia(bytesToBase64(bytes), pictureName(media.file, item, media));
      } catch {
        bytes = null;
      }
      if (!bytes) {
        leftOut.push(reply.title);
        continue;
      }
      reply.kind = item.kind;
    }
    lib.replies.push(reply);
    made.push(reply);
  }
  lib.updatedAt = time;
  try {
    await app.saveLibrary();
  } catch (err) {
    // Not saved: take the pack out again, so pressing Add once more cannot add it twice.
    const ids = new Set(made.map((r) => r.id));
    for (let i = lib.replies.length - 1; i >= 0; i--) if (ids.has(lib.replies[i].id)) lib.replies.splice(i, 1);
    if (madeFolder && lib.folders.includes(folder)) lib.folders.splice(lib.folders.indexOf(folder), 1);
    lib.updatedAt = updatedBefore;
    throw err;
  }
  return { added: made.length, left: items.length - made.length, folder: folder.name, leftOut };
}
