// Sync control: the page's one sync engine (in the main window only), runs
// after saves and live notices with a debounce, one run at a time, the files
// written after a pull, sync turned off when the account is gone or this
// device was unlinked, the account actions behind the sync sheets, and the
// short texts the user sees for every state and error.
import buildSettings from '../../../config/build-settings.json' with { type: 'json' };
import { SyncError, offReasonOf, offReasons, isNetworkError, openSocket } from './api.js';
import { DesktopIdentityStore } from './identity-store.js';
import { engineKit } from './engine-kit.js';
import { writeDataFile, readMediaBytes, writeMediaBytes, mediaExists } from '../base/storage.js';
import { fileMark, lastFileWriteFailed, markFollows, renewFileMark } from '../base/file-marks.js';
import { desktopOs, isDesktop, isPickWindow } from '../base/bridge.js';
import { libraryFileName, writeLibraryFile } from '../library/model.js';
import { historyFileName, writeHistoryFile, setRetentionWait, onClipsDroppedHere } from '../clips/history.js';

export const syncUrlKey = 'lorvi.syncUrl';
export const offReasonKey = 'lorvi.syncOffReason';
export const syncFileName = 'sync.json';
export const syncDebounceMs = 800;

/**
 * After a failed run the controller tries again by itself, 5 s later at first
 * and twice as long each time up to 5 minutes (or after the service's
 * Retry-After, up to an hour); a good run, or the live socket connecting,
 * ends the waiting.
 */
export const retryFirstMs = 5000;
export const retryMaxMs = 300000;
const retryAfterMaxMs = 3600000;

/** The live socket counts as down (and the status line says offline) after this many failed attempts in a row. */
export const liveDownAfter = 3;

const defaultKeepDays = 30;

// ---------------------------------------------------------------------------
// Texts

export const syncErrorTexts = Object.freeze({
  deleted: 'That sync account was deleted.',
  expired: 'That code expired. Show a new one.',
  mismatch: 'That code doesn’t match what the server holds, so it wasn’t approved.',
  notLink: 'That isn’t a Lorvi code.',
  badProof: 'That recovery code doesn’t match this account.',
  busy: 'The sync server is busy. Try again later.',
  generic: 'Sync didn’t work. Try again.',
  network: 'Can’t reach the sync server. Check your connection.',
});

/** The text a toast or a sheet shows for any failure of a sync or sharing action. */
export function syncErrorText(error) {
  const t = syncErrorTexts;
  if (error instanceof SyncError) {
    if (error.code === 'no-account') return t.deleted;
    if (error.code === 'expired' || error.status === 410) return t.expired;
    if (error.code === 'mismatch') return ownMessage(error) || t.mismatch;
    if (error.code === 'not-a-link') return t.notLink;
    if (error.code === 'bad-proof' || error.status === 403) return t.badProof;
    if (error.status === 429 || error.status === 503) return t.busy;
    return ownMessage(error) || t.generic;
  }
  // Only a request that got no answer is a network failure; any other type
  // error is a fault of ours and keeps its own message.
  if (isNetworkError(error)) return t.network;
  if (error instanceof Error) return error.message || t.generic;
  return t.generic;
}

// A SyncError made without a message carries its code as the message.
function ownMessage(error) {
  return typeof error.message === 'string' && error.message !== '' && error.message !== error.code ? error.message : '';
}

// Errors of a run whose cause the status line names.
const errorLines = Object.freeze({
  'save-failed': 'Couldn’t save synced changes, will try again',
  'key-changed': 'Couldn’t sync: the server changed a device’s key',
  'missing-key': 'Some items need a sync key this device doesn’t have. Link it again from another device.',
});

/** The status line of a good run that left records waiting for their pictures; '' when none. */
export function waitingTextOf(waiting) {
  const list = waiting ?? [];
  if (!list.length) return '';
  if (list.length === 1) {
    return list[0].name ? `“${list[0].name}” is waiting for its picture, will try again` : 'An item is waiting for its picture, will try again';
  }
  return `${list.length.toLocaleString()} items are waiting for their pictures, will try again`;
}

/** What a run that ended well could not send, as a sentence; '' when nothing. */
export function problemTextOf(problems) {
  const tooLarge = problems?.tooLarge ?? [];
  if (tooLarge.length === 1) return `“${tooLarge[0]}” is too large to sync.`;
  if (tooLarge.length > 1) return `${tooLarge.length.toLocaleString()} items are too large to sync.`;
  return '';
}

/** The status line for a controller snapshot at a time. */
export function statusTextOf(snap, now) {
  if (!snap.on) return 'Off';
  if (snap.status === 'syncing') return 'Syncing';
  if (snap.status === 'offline') return 'Offline, will sync when back';
  if (snap.status === 'busy') return 'Server busy, will try again';
  if (snap.status === 'error') {
    if (snap.errorCode === 'waiting') return waitingTextOf(snap.waiting) || 'Couldn’t sync, will try again';
    return errorLines[snap.errorCode] ?? 'Couldn’t sync, will try again';
  }
  const s = Math.round((now - snap.lastAt) / 1000);
  const base = s < 60 ? 'Synced just now' : s < 3600 ? `Synced ${Math.round(s / 60)} min ago` : 'Synced';
  const problem = problemTextOf(snap.problems);
  return problem ? `${base}. ${problem}` : base;
}

// ---------------------------------------------------------------------------
// This device

const deviceNames = {
  mac: ['Lorvi on Mac', 'mac'],
  linux: ['Lorvi on Linux', 'linux'],
  windows: ['Lorvi on Windows', 'windows'],
};

export function deviceIdentityFor(os) {
  return deviceNames[os] || deviceNames.windows;
}

// ---------------------------------------------------------------------------
// Examples the user never touched

function isUntouchedExample(reply) {
  if (!reply || typeof reply.starter !== 'string' || reply.starter === '') return false;
  const created = reply.createdAt ?? reply.updatedAt;
  return created === reply.updatedAt;
}

/**
 * Removes the example replies the user never edited, and the folders that held
 * them and now hold nothing; changes the library in place and gives the number
 * of replies removed.
 */
export function dropUntouchedExamples(lib) {
  if (!lib || !Array.isArray(lib.replies)) return 0;
  const gone = lib.replies.filter(isUntouchedExample);
  if (!gone.length) return 0;
  const emptied = new Set(gone.map((r) => r.folderId).filter((id) => id !== undefined && id !== null));
  const keep = lib.replies.filter((r) => !isUntouchedExample(r));
  lib.replies.splice(0, lib.replies.length, ...keep);
  if (Array.isArray(lib.folders)) {
    const used = new Set(keep.map((r) => r.folderId));
    const folders = lib.folders.filter((f) => !emptied.has(f.id) || used.has(f.id));
    lib.folders.splice(0, lib.folders.length, ...folders);
  }
  return gone.length;
}

// ---------------------------------------------------------------------------
// The controller

function browserLocal() {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

/**
 * The page's data files as the engine sees them (see engine.js): the library
 * and the history, written with their marks through the page's writers. What
 * is written is the page's object of the moment (`current`), which is the
 * engine's unless the page replaced it during a run (an emptied library):
 * the file then holds what the user sees, and the next commit takes it from there.
 */
export function pageFilesStore({ writeLibrary, writeHistory }, current = () => null) {
  const fileName = { library: libraryFileName, history: historyFileName };
  return {
    mark: (name) => fileMark(fileName[name]),
    renew: (name, options) => renewFileMark(fileName[name], options),
    write: (name, value) => {
      const app = current();
      return name === 'library' ? writeLibrary(app?.lib ?? value) : writeHistory(app?.history ?? value);
    },
    failed: (name) => lastFileWriteFailed(fileName[name]),
    follows: markFollows,
  };
}

/** A short name of a record for the status line: a reply's title, a folder's name, a clip's text. */
function recordName(app, id) {
  const find = (list) => (Array.isArray(list) ? list.find((x) => x?.id === id) : null);
  const r = find(app?.lib?.replies) ?? find(app?.lib?.folders) ?? find(app?.history?.clips);
  const text = String(r?.title || r?.name || r?.text || (Array.isArray(r?.messages) ? r.messages[0] : '') || '').trim();
  if (!text) return 'A picture';
  return text.length > 28 ? text.slice(0, 27) + '…' : text;
}

function defaultDeps() {
  return {
    kit: () => engineKit,
    local: browserLocal,
    now: () => Date.now(),
    os: () => desktopOs(),
    pickWindow: () => isPickWindow,
    writeLibrary: writeLibraryFile,
    writeHistory: writeHistoryFile,
    writeData: writeDataFile,
    identityStore: () => new DesktopIdentityStore(),
    sheetOpen: () => typeof document !== 'undefined' && !!document.querySelector('dialog[open]'),
    // The desktop page always counts as visible: a main window started hidden
    // (at login) or closed to the tray keeps its live socket.
    visible: () => isDesktop || typeof document === 'undefined' || document.visibilityState !== 'hidden',
    connect: openSocket,
    readMedia: readMediaBytes,
    writeMedia: writeMediaBytes,
    hasMedia: mediaExists,
  };
}

// The page's arrays at the start of a pass: a pull replaces, appends, removes
// or reorders elements, so comparing element identities tells whether it
// changed anything even when it then failed.
function shallowMark(app) {
  return {
    folders: (app.lib?.folders || []).slice(),
    replies: (app.lib?.replies || []).slice(),
    clips: (app.history?.clips || []).slice(),
    keepDays: app.history?.keepDays,
  };
}

function sameItems(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function changedSince(mark, app) {
  return {
    library: !sameItems(mark.folders, app.lib?.folders || []) || !sameItems(mark.replies, app.lib?.replies || []),
    history: !sameItems(mark.clips, app.history?.clips || []) || mark.keepDays !== app.history?.keepDays,
  };
}

export function createSyncControl(overrides = {}) {
  const deps = { ...defaultDeps(), ...overrides };
  const s = {
    app: null,
    engine: null,
    status: 'off',
    offReason: null,
    lastSyncAt: 0,
    capacityLow: false,
    timer: null,
    run: null,
    runEngine: null, // the engine of the run in progress
    opened: false, // openSync has looked for this device's identity
    droppedBeforeOpen: [], // clips over the limit before that
    again: false,
    listeners: new Set(),
    deviceCount: null,
    errorCode: null, // the code of the last run's failure
    problems: null, // what the last good run could not do (held records, missing keys)
    retryTimer: null,
    retryDelay: retryFirstMs,
    liveFailures: 0, // failed live connections in a row
    liveLost: false, // the live socket went down since it last connected
  };

  const local = () => deps.local();
  const getLocal = (key) => {
    try {
      return local()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  const setLocal = (key, value) => {
    try {
      if (value === null) local()?.removeItem(key);
      else local()?.setItem(key, value);
    } catch {
      // storage refused: the value lasts for this page only
    }
  };

  {
    const r = getLocal(offReasonKey);
    s.offReason = offReasons.includes(r) ? r : null;
  }

  function syncBaseUrl() {
    const v = getLocal(syncUrlKey);
    return v ? v : 'https://' + buildSettings.syncHost;
  }

  const syncApiOptions = () => ({ baseUrl: syncBaseUrl(), connect: deps.connect });

  function syncStores() {
    const kit = deps.kit();
    const shrink = kit.shrinkPicture || (async (_name, bytes) => bytes);
    return {
      identity: deps.identityStore(),
      state: new kit.IdbStateStore(),
      media: kit.syncMediaStore || {
        read: async (name) => shrink(name, await deps.readMedia(name)),
        write: (name, bytes) => deps.writeMedia(name, bytes),
        has: (name) => deps.hasMedia(name),
      },
      files: pageFilesStore(deps, () => s.app),
    };
  }

  const deviceName = () => deviceIdentityFor(deps.os())[0];
  const devicePlatform = () => deviceIdentityFor(deps.os())[1];

  function notify() {
    for (const fn of [...s.listeners]) {
      try {
        fn();
      } catch (err) {
        console.warn('[lorvi] sync listener failed', err);
      }
    }
  }

  async function writeSyncFile() {
    const body = {
      on: !!s.engine,
      baseUrl: syncBaseUrl(),
      lastSeq: s.engine ? Number(s.engine.lastSeq) || 0 : 0,
      lastSyncAt: s.lastSyncAt,
      keepDays: s.app?.history?.keepDays ?? defaultKeepDays,
    };
    try {
      await deps.writeData(syncFileName, JSON.stringify(body));
    } catch {
      // a summary for other readers; a failed write changes nothing here
    }
  }

  function setOffReason(reason) {
    s.offReason = reason;
    setLocal(offReasonKey, reason);
  }

  function cancelTimer() {
    if (s.timer !== null) clearTimeout(s.timer);
    s.timer = null;
  }

  function cancelRetry() {
    if (s.retryTimer !== null) clearTimeout(s.retryTimer);
    s.retryTimer = null;
  }

  // After a failed run: another run later, each wait twice the last.
  function scheduleRetry(failure) {
    cancelRetry();
    let wait = s.retryDelay;
    s.retryDelay = Math.min(s.retryDelay * 2, retryMaxMs);
    const asked = Number(failure?.retryAfter) * 1000;
    if (asked > wait) wait = Math.min(asked, retryAfterMaxMs);
    s.retryTimer = setTimeout(() => {
      s.retryTimer = null;
      runSync();
    }, wait);
    s.retryTimer?.unref?.(); // (node's timers) a retry alone keeps nothing running
  }

  function resetRetry() {
    cancelRetry();
    s.retryDelay = retryFirstMs;
  }

  // Retention waits while this device does not know the account's setting.
  function noteRetention() {
    const e = s.engine;
    setRetentionWait(!!e && typeof e.knowsRetention === 'function' && !e.knowsRetention());
  }

  // Leaves the engine behind: no more runs, no live loop, no pending timer.
  function dropEngine() {
    const e = s.engine;
    s.engine = null;
    // A run in progress stops at its next step and writes nothing more.
    try {
      e?.halt?.();
    } catch {
      // stopping anyway
    }
    s.status = 'off';
    s.deviceCount = null;
    s.errorCode = null;
    s.problems = null;
    s.liveFailures = 0;
    s.liveLost = false;
    resetRetry();
    cancelTimer();
    noteRetention();
    try {
      e?.stopLive?.();
    } catch {
      // the loop is being dropped anyway
    }
    return e;
  }

  // The live socket connected, or failed once more. Connected again after a
  // loss, or while the last run had failed, it runs at once: the service is
  // back, and what was missed meanwhile (or not sent) goes now.
  function liveConnection(e, connected, failures) {
    if (s.engine !== e) return;
    const wasDown = s.liveFailures >= liveDownAfter;
    s.liveFailures = connected ? 0 : failures;
    if (connected) {
      const catchUp = s.liveLost || (s.status !== 'synced' && s.status !== 'syncing');
      s.liveLost = false;
      if (catchUp) {
        resetRetry();
        runSync();
      }
    } else {
      s.liveLost = true;
    }
    if (wasDown !== (s.liveFailures >= liveDownAfter)) notify();
  }

  function startLiveSync() {
    const e = s.engine;
    if (!e || !deps.visible()) return;
    try {
      const started = e.startLive(() => scheduleSync(0), (reason) => { syncTurnedOff(reason); },
        (connected, failures) => liveConnection(e, connected, failures));
      if (started && typeof started.catch === 'function') started.catch((err) => console.warn('[lorvi] live sync', err));
    } catch (err) {
      console.warn('[lorvi] live sync', err);
    }
  }

  async function syncTurnedOff(reason) {
    if (!s.engine) return;
    const e = dropEngine();
    try {
      await e.signOut();
    } catch {
      // the identity may already be gone; sync is off here either way
    }
    setOffReason(offReasons.includes(reason) ? reason : 'unlinked');
    await writeSyncFile();
    notify();
  }

  function scheduleSync(delay = syncDebounceMs) {
    if (!s.engine) return;
    cancelTimer();
    s.timer = setTimeout(() => {
      s.timer = null;
      runSync();
    }, delay);
  }

  // The engine writes library.json and history.json itself, with its
  // bookkeeping (see engine.js); here the page is drawn again when they changed.
  function redraw(changed) {
    if (!(changed.library || changed.history) || deps.sheetOpen()) return;
    try {
      s.app.refresh?.();
    } catch (err) {
      console.warn('[lorvi] refresh after sync', err);
    }
  }

  async function doRun(e) {
    const app = s.app;
    s.status = 'syncing';
    notify();
    let failure = null;
    try {
      do {
        s.again = false;
        const mark = shallowMark(app);
        let result;
        try {
          result = await e.sync(app.lib, app.history);
        } catch (err) {
          // What the pull applied before the failure is on the page all the same.
          redraw(changedSince(mark, app));
          throw err;
        }
        s.capacityLow = !!result?.capacityLow;
        s.problems = result?.problems ?? null;
        if (s.engine === e) noteRetention();
        redraw({ library: !!result?.library, history: !!result?.history });
      } while (s.again && s.engine === e);
    } catch (err) {
      failure = err;
    }
    if (s.engine !== e) return; // turned off meanwhile: the status says so already
    if (failure === null) {
      // Records sealed with a key version this device cannot get are not
      // here: that is not "synced", though the run itself went well.
      // Nor are records still waiting for their pictures, which the
      // retries of a failed run fetch.
      const missingKey = (s.problems?.missingKeys?.length ?? 0) > 0;
      const waiting = (s.problems?.waiting?.length ?? 0) > 0;
      s.status = s.capacityLow ? 'busy' : missingKey || waiting ? 'error' : 'synced';
      s.errorCode = missingKey ? 'missing-key' : waiting ? 'waiting' : null;
      s.lastSyncAt = deps.now();
      if (waiting) scheduleRetry(null);
      else resetRetry();
      return;
    }
    const reason = offReasonOf(failure);
    if (reason) {
      await syncTurnedOff(reason);
      return;
    }
    s.errorCode = failure instanceof SyncError ? failure.code : null;
    if (failure instanceof SyncError) s.status = failure.status === 429 || failure.status === 503 ? 'busy' : 'error';
    else if (isNetworkError(failure)) s.status = 'offline';
    else {
      console.warn('[lorvi] sync run failed', failure);
      s.status = 'error';
    }
    scheduleRetry(failure);
  }

  function runSync() {
    const e = s.engine;
    if (!e || !s.app) return Promise.resolve();
    if (s.run && s.runEngine === e) {
      s.again = true;
      return s.run;
    }
    // A run of an engine dropped since (sync turned off, then on again) is
    // stopped; this engine's run starts once it has ended.
    const before = s.run;
    const run = (async () => {
      if (before) {
        await before.catch(() => {});
        if (s.engine !== e) return;
      }
      try {
        await doRun(e);
      } finally {
        if (s.run === run) {
          s.run = null;
          s.runEngine = null;
          s.again = false;
        }
        await writeSyncFile();
        notify();
      }
    })();
    s.run = run;
    s.runEngine = e;
    return run;
  }

  async function openSync(app) {
    s.app = app;
    if (deps.pickWindow()) {
      s.opened = true;
      return; // Quick Pick never syncs
    }
    let engine = null;
    try {
      const kit = deps.kit();
      engine = await kit.SyncEngine.open(syncApiOptions(), syncStores());
    } catch (err) {
      console.warn('[lorvi] sync identity unreadable, sync stays off', err);
      engine = null;
    }
    s.engine = engine || null;
    s.status = s.engine ? 'syncing' : 'off';
    s.opened = true;
    clipsDroppedForRoom(s.droppedBeforeOpen.splice(0));
    noteRetention();
    await writeSyncFile();
    if (s.engine) {
      runSync();
      startLiveSync();
    }
  }

  function syncVisibility(visible) {
    if (!s.engine) return;
    if (visible) {
      runSync();
      startLiveSync();
    } else {
      try {
        s.engine.stopLive?.();
      } catch {
        // nothing to stop
      }
    }
  }

  function needEngine() {
    if (!s.engine) throw new SyncError(401, 'no-identity', 'Sync is off on this device.');
    return s.engine;
  }

  // A device that joined or recovered: keep the engine, forget why sync was
  // off, drop the untouched examples, run once and listen.
  async function adopt(engine, dropExamples) {
    s.engine = engine;
    noteRetention();
    setOffReason(null);
    if (dropExamples && s.app && dropUntouchedExamples(s.app.lib)) {
      try {
        await deps.writeLibrary(s.app.lib);
      } catch (err) {
        console.warn('[lorvi] library not written after dropping examples', err);
      }
    }
    await runSync();
    startLiveSync();
  }

  async function turnOnSync() {
    const kit = deps.kit();
    const { engine, kit: recovery } = await kit.SyncEngine.turnOn(syncApiOptions(), syncStores(), deviceName(), devicePlatform());
    await adopt(engine, false);
    return recovery;
  }

  async function startJoin(options) {
    const kit = deps.kit();
    const handle = await kit.SyncEngine.startLink(syncApiOptions(), syncStores(), deviceName(), devicePlatform(), options);
    return {
      qr: handle.qr,
      expires: handle.expires,
      cancel: () => handle.cancel(),
      wait: async () => {
        const engine = await handle.wait();
        await adopt(engine, true);
      },
    };
  }

  async function recoverSync(accountId, code) {
    const kit = deps.kit();
    const engine = await kit.SyncEngine.recover(syncApiOptions(), syncStores(), String(accountId ?? '').trim(), code,
      deviceName(), devicePlatform());
    await adopt(engine, true);
  }

  async function inspectLinkCode(text) {
    return needEngine().inspectLink(text);
  }

  async function approveLinkCode(text) {
    const device = await needEngine().approveLink(text);
    scheduleSync(0);
    return device;
  }

  async function listDevices() {
    const e = needEngine();
    const reply = await e.devices();
    const devices = Array.isArray(reply) ? reply : Array.isArray(reply?.devices) ? reply.devices : [];
    if (s.engine === e) s.deviceCount = devices.length;
    return { devices, me: e.deviceId };
  }

  async function unlinkDevice(id) {
    const e = needEngine();
    await e.unlink(id);
    if (id === e.deviceId) {
      if (s.engine === e) dropEngine();
      setOffReason(null);
    } else if (s.engine === e && s.deviceCount) {
      s.deviceCount -= 1;
    }
    await writeSyncFile();
    notify();
  }

  /**
   * Stops syncing this computer whether or not the service can be told: the
   * service is asked to remove it, and this device forgets its identity and
   * state either way. {told} says whether the service heard of it; when it
   * did not, the device stays listed there until another device removes it.
   */
  async function turnOffSyncHere() {
    const e = needEngine();
    let told = true;
    try {
      await e.api.unlink(e.deviceId);
    } catch (err) {
      // Gone already (the account, or this device from it) counts as told.
      told = !!offReasonOf(err);
    }
    if (s.engine === e) dropEngine();
    try {
      await e.signOut();
    } catch (err) {
      // The identity is still stored: sync stays on, and the sheet says why.
      if (!s.engine) {
        e.resume?.();
        s.engine = e;
        noteRetention();
        s.status = 'error';
        startLiveSync();
      }
      notify();
      throw err;
    }
    setOffReason(null);
    await writeSyncFile();
    notify();
    return { told };
  }

  async function deleteSyncAccount() {
    const e = needEngine();
    await e.deleteAccount();
    if (s.engine === e) dropEngine();
    setOffReason(null);
    await writeSyncFile();
    notify();
  }

  /**
   * The number of the account's other devices (this one not counted), asked of
   * the service; the last known number when it cannot answer.
   */
  async function linkedDeviceCount() {
    if (!s.engine) return 0;
    try {
      const { devices, me } = await listDevices();
      return devices.filter((d) => d?.id !== me).length;
    } catch {
      return typeof s.deviceCount === 'number' ? Math.max(0, s.deviceCount - 1) : null;
    }
  }

  // While the live socket stays down past its first tries, the status says
  // offline whatever the last run said: nothing reaches this device meanwhile.
  const snapshot = () => {
    const liveDown = !!s.engine && s.liveFailures >= liveDownAfter && s.status !== 'syncing';
    const problems = s.problems && s.status === 'synced'
      ? { tooLarge: (s.problems.tooLarge ?? []).map((id) => recordName(s.app, id)) }
      : null;
    return {
      status: liveDown && s.status === 'synced' ? 'offline' : s.status,
      lastAt: s.lastSyncAt,
      capacityLow: s.capacityLow,
      on: !!s.engine,
      offReason: s.offReason,
      errorCode: s.errorCode,
      problems,
      waiting: s.status === 'error' && s.errorCode === 'waiting'
        ? (s.problems?.waiting ?? []).map((w) => ({ id: w.id, name: w.name || '' }))
        : [],
    };
  };

  /**
   * Clips dropped from the history to make room in a full storage: gone from
   * this device only, never deleted on the others (see the engine).
   */
  function clipsDroppedForRoom(clips) {
    try {
      s.engine?.dropLocally?.(clips);
    } catch (err) {
      console.warn('[lorvi] could not note clips dropped for room', err);
    }
  }

  // Clips over this device's own limit of clips go the same way. The history
  // file gets a new mark before it is written without them: should the
  // program end before sync saved that they were dropped here, its next
  // start reads the log again rather than take them for deleted.
  // (At start the history is pruned before sync is opened: those wait for the engine.)
  function clipsOverLimit(clips) {
    if (!s.opened) {
      renewFileMark(historyFileName);
      s.droppedBeforeOpen.push(...clips);
      return;
    }
    if (!s.engine) return;
    renewFileMark(historyFileName);
    clipsDroppedForRoom(clips);
  }

  return {
    openSync,
    scheduleSync,
    clipsDroppedForRoom,
    clipsOverLimit,
    runSync,
    syncVisibility,
    syncTurnedOff,
    syncOn: () => !!s.engine,
    currentSyncApi: () => s.engine?.api ?? null,
    syncSnapshot: snapshot,
    onSyncChange(fn) {
      s.listeners.add(fn);
      return () => s.listeners.delete(fn);
    },
    syncStatusText: () => statusTextOf(snapshot(), deps.now()),
    syncErrorText,
    syncBaseUrl,
    syncApiOptions,
    syncStores,
    deviceName,
    devicePlatform,
    turnOnSync,
    startJoin,
    recoverSync,
    inspectLinkCode,
    approveLinkCode,
    listDevices,
    unlinkDevice,
    turnOffSyncHere,
    deleteSyncAccount,
    linkedDeviceCount,
  };
}

// The page's one controller.
export const syncControl = createSyncControl();
onClipsDroppedHere(syncControl.clipsOverLimit);

export const {
  openSync, scheduleSync, clipsDroppedForRoom, runSync, syncVisibility, syncTurnedOff, syncOn, currentSyncApi, syncSnapshot,
  onSyncChange, syncStatusText, syncBaseUrl, syncApiOptions, syncStores, deviceName, devicePlatform,
  turnOnSync, startJoin, recoverSync, inspectLinkCode, approveLinkCode, listDevices, unlinkDevice,
  turnOffSyncHere, deleteSyncAccount, linkedDeviceCount,
} = syncControl;
