// The application shell: the one AppState, the page body with its dock, and
// the resume step that runs whenever the main window is shown again.
import { plugins } from './plugins.js';
import { dockTabs, overlayViews, isTabId, renderDock } from './views.js';
import {
  readDataFile, writeDataFile, removeDataFile, isUnreadableFile, isQuotaError, deleteMediaFiles,
} from '../base/storage.js';
import { lastFileWriteFailed, noteFileWrite, renewFileMark } from '../base/file-marks.js';
import { writeHistoryWithinQuota, writeLibraryMakingRoom } from '../base/quota.js';
import { showToast, showNotice } from '../base/ui.js';
import { nowMs } from '../base/helpers.js';

export function emptyLibraryState() {
  return { version: 2, folders: [], replies: [], updatedAt: 0 };
}

export function emptyHistoryState() {
  return { version: 1, clips: [], keepDays: 30, updatedAt: 0 };
}

/** The tab a new page starts on: the session's tab if it is one, else Library. */
export function initialTab() {
  let stored = null;
  try {
    stored = sessionStorage.getItem('lorvi.tab');
  } catch {
    stored = null;
  }
  return isTabId(stored) ? stored : 'library';
}

const shell = {
  unmountCurrent: null,
  currentOverlay: null,
  resumeCallbacks: new Set(),
};

async function writeLibrary(lib) {
  if (plugins.writeLibraryFile) return plugins.writeLibraryFile(lib);
  lib.updatedAt = nowMs();
  return writeDataFile('library.json', JSON.stringify(lib));
}

async function writeHistory(history) {
  if (plugins.writeHistoryFile) return plugins.writeHistoryFile(history);
  history.updatedAt = nowMs();
  return writeDataFile('history.json', JSON.stringify(history));
}

// The history file as it is stored now, and a function that puts it back
// exactly (its sync mark and whether its last write failed included): a
// library save that could not make room leaves it as it found it, whatever
// the history in memory holds.
async function keepStoredHistory() {
  const name = 'history.json';
  const text = await readDataFile(name);
  const failed = lastFileWriteFailed(name);
  return async () => {
    if (text !== null) await writeDataFile(name, text);
    else if (!isUnreadableFile(name)) await removeDataFile(name);
    noteFileWrite(name, !failed);
  };
}

let toldHistoryTrimmed = false;

// The shorter histories written to make room carry a new sync mark: should the
// program end before sync has saved that those clips were dropped here, its
// next start reads the account's log again rather than take them for deleted.
async function writeTrimmedHistory(history) {
  renewFileMark('history.json');
  return writeHistory(history);
}

// Clips dropped to make room are gone from this computer only: sync hears of
// them at once, before anything else runs, so that it does not take them for
// deletions.
function noteClipsDropped(dropped) {
  plugins.clipsDroppedForRoom?.(dropped);
}

// After clips were dropped for room: the user is told once per session, and
// their pictures go, unless a reply or another clip still shows them.
async function afterClipsDropped(app, dropped) {
  if (!dropped.length) return;
  if (!toldHistoryTrimmed) {
    toldHistoryTrimmed = true;
    showNotice('Storage is full, so Lorvi removed your oldest clips.');
  }
  const names = [];
  for (const c of dropped) if (c && c.media) names.push(c.media.file, c.media.thumb);
  const unused = plugins.unreferencedMedia ? plugins.unreferencedMedia(app, names) : [];
  if (!unused.length) return;
  try {
    await deleteMediaFiles(unused);
  } catch (err) {
    console.warn('[lorvi] could not delete pictures of dropped clips', err);
  }
}

export const appState = {
  lib: emptyLibraryState(),
  settings: null,
  history: emptyHistoryState(),
  usage: { version: 1, items: {} },
  status: null,
  added: null,
  tab: 'library',

  // A full store makes room for the library by dropping the oldest unpinned
  // clips. A failed library write keeps the library in memory, so the next
  // save can still write it; the user hears about it and the caller sees the
  // failure.
  async saveLibrary() {
    let dropped;
    try {
      dropped = await writeLibraryMakingRoom(appState.lib, appState.history, {
        writeLibrary, writeHistory, writeTrimmedHistory, keepStoredHistory, onDropped: noteClipsDropped,
      });
    } catch (err) {
      showToast(isQuotaError(err)
        ? 'Storage is full, so your library couldn’t be saved.'
        : 'Lorvi couldn’t save your library.');
      throw err;
    }
    if (plugins.scheduleSync) plugins.scheduleSync();
    await afterClipsDropped(appState, dropped);
  },

  async saveSettings() {
    if (plugins.saveKeyboardSettings) await plugins.saveKeyboardSettings(appState.settings);
  },

  // A full store makes room by dropping the oldest unpinned clips; the user is
  // told once per session.
  async saveHistory() {
    let dropped;
    try {
      dropped = await writeHistoryWithinQuota(appState.history, writeHistory, noteClipsDropped, writeTrimmedHistory);
    } catch (err) {
      showToast(isQuotaError(err)
        ? 'Storage is full, so your clips couldn’t be saved.'
        : 'Lorvi couldn’t save your clips.');
      throw err;
    }
    if (plugins.scheduleSync) plugins.scheduleSync();
    await afterClipsDropped(appState, dropped);
  },

  go(tab) {
    appState.tab = tab;
    try {
      sessionStorage.setItem('lorvi.tab', tab);
    } catch {
      // session storage unavailable: the tab lasts for this page only
    }
    shell.currentOverlay = null;
    renderApp(true);
  },

  open(overlay) {
    shell.currentOverlay = overlay;
    renderApp(true);
  },

  close() {
    shell.currentOverlay = null;
    renderApp(true);
  },

  refresh() {
    renderApp(false);
  },

  onResume(fn) {
    shell.resumeCallbacks.add(fn);
    return () => shell.resumeCallbacks.delete(fn);
  },
};

/** Sets the open overlay without drawing; boot draws once afterwards. */
export function setOverlay(id) {
  shell.currentOverlay = id;
}

export function currentOverlay() {
  return shell.currentOverlay;
}

export function renderApp(animate) {
  if (shell.unmountCurrent) {
    const un = shell.unmountCurrent;
    shell.unmountCurrent = null;
    un();
  }
  const root = document.getElementById('app');
  const overlay = shell.currentOverlay;
  root.innerHTML = `<main id="screen" class="screen${animate ? ' enter' : ''}"></main>${overlay ? '' : renderDock(appState.tab)}`;
  root.classList.toggle('has-dock', !overlay);
  const screen = document.getElementById('screen');
  let mount = null;
  if (overlay) mount = overlayViews[overlay] || null;
  else mount = (dockTabs.find((t) => t.id === appState.tab) || {}).mount || null;
  if (mount) {
    const un = mount(screen, appState);
    shell.unmountCurrent = typeof un === 'function' ? un : null;
  }
  window.scrollTo(0, 0);
}

// Resume steps run one after another, and never before the boot has loaded the
// data files and run its own import: until then the state is the empty one.
let resumeChain = null;
let bootLoaded;
const bootReady = new Promise((resolve) => { bootLoaded = resolve; });

export function markBootLoaded() {
  bootLoaded();
}

// The phone keyboard's report and usage counts; a file that cannot be read
// leaves what the state holds.
export async function loadPhoneFiles(app) {
  const [status, usage] = await Promise.all([
    plugins.loadKeyboardStatus ? plugins.loadKeyboardStatus().catch(() => app.status) : app.status,
    plugins.loadUsage ? plugins.loadUsage().catch(() => app.usage) : app.usage,
  ]);
  app.status = status;
  app.usage = usage;
}

export function runResume() {
  const step = async () => {
    await bootReady;
    await loadPhoneFiles(appState);
    const arrived = plugins.importOnResume ? await plugins.importOnResume(true, appState) : false;
    for (const fn of Array.from(shell.resumeCallbacks)) fn();
    if (arrived && !shell.currentOverlay) appState.refresh();
  };
  resumeChain = (resumeChain || Promise.resolve()).then(step, step);
  return resumeChain;
}
