// Diagnostics, a maintenance page for testers (the "lab" overlay, reached from
// Settings): the phone keyboard's reports and usage, counts of the test data,
// buttons that fill the library and the clip history with test data or empty
// the library, and the sync server override.
import buildSettings from '../../../config/build-settings.json' with { type: 'json' };
import { escapeHtml, capButton, iconButton, confirmSheet, showToast, relativeTime } from '../base/ui.js';
import { readJsonFile, removeDataFile, readLocal as getLocal, deleteMediaFiles } from '../base/storage.js';
import { newId, nowMs, isNative, countLabel } from '../base/helpers.js';
import { plugins } from '../shell/plugins.js';
import { emptyLibrary } from '../library/model.js';
import { addClip } from '../clips/history.js';
import { exampleSets, addExampleSets } from '../library/examples.js';
import { unreferencedMedia } from '../library/ops.js';
import { loadKeyboardStatus, loadUsage } from '../keyboard/phone-files.js';

export { loadKeyboardStatus, loadUsage };

export const loadTestFolderName = 'Load Test';
export const loadTestCount = 2000;
export const syncUrlKey = 'lorvi.syncUrl';
const keyboardLogFile = 'keyboard-log.json';
const shownReports = 60;
const hourMs = 3600000;

// ---------------------------------------------------------------------------
// The phone keyboard's files (written only by the phone app)

function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export async function loadKeyboardLog() {
  const log = await readJsonFile(keyboardLogFile);
  return Array.isArray(log) ? log.filter(isPlainObject) : [];
}

export async function clearKeyboardLog() {
  await removeDataFile(keyboardLogFile);
}


// ---------------------------------------------------------------------------
// The sync server override

export function builtInSyncUrl() {
  return 'https://' + buildSettings.syncHost;
}

export function currentSyncUrl() {
  if (plugins.syncBaseUrl) return plugins.syncBaseUrl();
  return getLocal(syncUrlKey) || builtInSyncUrl();
}

/**
 * What "Use This Server" stores for a field text: '' to go back to the
 * built-in server, the address without trailing slashes, or null when the
 * text is no web address.
 */
export function syncUrlFromField(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  if (!/^https?:\/\/[^\s/]/.test(t)) return null;
  return t.replace(/\/+$/, '');
}

// ---------------------------------------------------------------------------
// Test data

function loadTestFolders(lib) {
  return lib.folders.filter((f) => f && f.name === loadTestFolderName);
}

/** Appends 2,000 numbered test replies to the "Load Test" folder (made when missing). */
export function addLoadTestReplies(lib, makeId = newId, time = nowMs()) {
  let folder = loadTestFolders(lib)[0];
  if (!folder) {
    folder = { id: makeId(), name: loadTestFolderName, color: 'slate' };
    lib.folders.push(folder);
  }
  for (let r = 1; r <= loadTestCount; r++) {
    lib.replies.push({
      id: makeId(),
      folderId: folder.id,
      title: 'Test Reply ' + r,
      text: 'This is load-test reply number ' + r + ', a sentence or two long, like a real canned message would be.',
      kind: 'text',
      createdAt: time,
      updatedAt: time,
    });
  }
}

/** Removes every "Load Test" folder and its replies; false when there is none. */
export function removeLoadTestReplies(lib) {
  const ids = new Set(loadTestFolders(lib).map((f) => f.id));
  if (!ids.size) return false;
  lib.replies = lib.replies.filter((r) => !(r && ids.has(r.folderId)));
  lib.folders = lib.folders.filter((f) => !(f && f.name === loadTestFolderName));
  return true;
}

export function countLoadTestReplies(lib) {
  const ids = new Set(loadTestFolders(lib).map((f) => f.id));
  return lib.replies.filter((r) => r && ids.has(r.folderId)).length;
}

/** Twenty text clips an hour apart, the newest first. */
export function addTestClips(history, makeId = newId, now = nowMs()) {
  for (let n = 0; n < 20; n++) {
    addClip(history, {
      id: makeId(),
      text: 'Test clip ' + (n + 1) + ': 123 Main Street, Apartment 4B',
      at: now - n * hourMs,
      source: n % 3 === 0 ? 'share' : 'keyboard',
      kind: 'text',
    });
  }
}

// ---------------------------------------------------------------------------
// Markup

function group(title, body) {
  return `<h2 class="group-title">${title}</h2><div class="diag-group">${body}</div>`;
}

function fullTime(ms) {
  try {
    return new Date(ms).toLocaleString();
  } catch {
    return String(ms);
  }
}

function dataText(v) {
  return typeof v === 'string' ? v : JSON.stringify(v);
}

function reportHtml(status) {
  if (!status) return '<p class="fine">No report yet. The keyboard writes one each time it opens with Full Access&nbsp;on.</p>';
  const rows = [];
  if (typeof status.at === 'number') {
    rows.push(['Opened', `${escapeHtml(relativeTime(status.at))} (${escapeHtml(fullTime(status.at))})`]);
  }
  if (status.opens !== undefined) rows.push(['Opens', escapeHtml(dataText(status.opens))]);
  rows.push(['Full Access', status.fullAccess ? 'On' : 'Off']);
  if (status.build !== undefined) rows.push(['Build', `<code>${escapeHtml(dataText(status.build))}</code>`]);
  const clip = status.clip !== undefined ? status.clip : status.paste;
  if (clip !== undefined) rows.push(['Last Clipboard Read', `<code>${escapeHtml(dataText(clip))}</code>`]);
  return `<dl class="diag-report">${rows.map(([k, v]) => `<dt>${k}</dt><dd>${v}</dd>`).join('')}</dl>`;
}

function usageHtml(app) {
  const items = Object.entries(app.usage.items)
    .filter(([, e]) => isPlainObject(e) && typeof e.n === 'number')
    .sort((a, b) => b[1].n - a[1].n)
    .slice(0, 5);
  if (!items.length) return '';
  const byId = new Map(app.lib.replies.map((r) => [r.id, r]));
  const rows = items.map(([id, e]) => {
    const r = byId.get(id);
    const title = r ? r.title : 'Deleted';
    const last = typeof e.at === 'number' ? relativeTime(e.at) : '';
    return `<tr><td>${escapeHtml(title)}</td><td>${escapeHtml(String(e.n))}</td><td>${escapeHtml(last)}</td></tr>`;
  }).join('');
  return group('Most Used From the Keyboard',
    `<table class="diag-table"><thead><tr><th>Reply</th><th>Times</th><th>Last</th></tr></thead><tbody>${rows}</tbody></table>`);
}

function testDataHtml(app) {
  const n = app.lib.replies.length;
  const m = countLoadTestReplies(app.lib);
  const k = app.history.clips.length;
  const buttons = [
    capButton('Load 2,000 Test Replies', 'data-act="load-test"', 'mod'),
    capButton('Remove Test Replies', 'data-act="remove-test"', 'mod'),
    capButton('Add Example Replies', 'data-act="examples"', 'mod'),
    capButton('Add 20 Test Clips', 'data-act="test-clips"', 'mod'),
    capButton('Reset to an Empty Library', 'data-act="reset"', 'mod'),
  ].join('');
  return group('Test Data', `<p data-counts>${n} items in the Library, ${m} of them load tests. ${k} clips.</p><div class="diag-buttons">${buttons}</div>`);
}

function syncHtml() {
  const on = plugins.syncOn ? !!plugins.syncOn() : false;
  let body = `<p id="sync-server">Server: <code data-server>${escapeHtml(currentSyncUrl())}</code>.</p>`;
  if (on) {
    body += '<p class="fine">Turn sync off on this device to change the&nbsp;server.</p>';
  } else {
    const stored = getLocal(syncUrlKey) || '';
    body += `<label class="field" for="sync-url">Test Server<input type="url" id="sync-url" autocomplete="off" autocapitalize="off" spellcheck="false" value="${escapeHtml(stored)}" placeholder="http://localhost:8787"></label>`
      + `<div class="diag-buttons">${capButton('Use This Server', 'data-act="sync-url" aria-controls="sync-server"', 'mod')}${capButton('Use the Built-In Server', 'data-act="sync-url-clear" aria-controls="sync-server"', 'mod')}</div>`;
  }
  return group('Sync', body);
}

function timeOfDay(ms) {
  if (typeof ms !== 'number') return '';
  try {
    return new Date(ms).toLocaleTimeString();
  } catch {
    return '';
  }
}

function reportsHtml(log) {
  const buttons = `<div class="diag-buttons">${capButton('Refresh', 'data-act="refresh"', 'accent')}${capButton('Clear Reports', 'data-act="clear-log"', 'mod')}</div>`;
  if (!log.length) return group('Keyboard Reports', buttons + '<p class="fine">No reports&nbsp;yet.</p>');
  const rows = log.slice(-shownReports).reverse().map((e) => {
    const detail = e.detail === undefined || e.detail === null ? {} : e.detail;
    return `<tr><td>${escapeHtml(timeOfDay(e.at))}</td><td>${escapeHtml(dataText(e.event ?? ''))}</td><td><code>${escapeHtml(JSON.stringify(detail))}</code></td></tr>`;
  }).join('');
  return group('Keyboard Reports', buttons
    + `<table class="diag-table"><thead><tr><th>Time</th><th>Event</th><th>Detail</th></tr></thead><tbody>${rows}</tbody></table>`);
}

export function renderDiagnostics(app, log) {
  const parts = [
    `<header class="head diag-head">${iconButton('back', 'Back to Settings', 'data-act="back"', 'mini mod')}<h1>Diagnostics</h1></header>`,
    group('The Keyboard’s Last Report', reportHtml(app.status)),
    usageHtml(app),
    testDataHtml(app),
    syncHtml(),
    reportsHtml(log),
  ];
  if (!isNative) parts.push('<p class="fine diag-foot">Running in a browser: everything is kept in this browser&nbsp;only.</p>');
  return `<section class="diagnostics">${parts.join('')}</section>`;
}

// ---------------------------------------------------------------------------
// The reset warning

/**
 * The reset confirmation's text. With sync on the empty library is synced
 * too, so the account's other devices lose their replies as well: the text
 * says so, with their number once the service tells it (null while it is not
 * known), and says nothing of them when there is none.
 */
export function resetWarning(syncIsOn, devices = null) {
  const base = 'Every reply, folder, GIF and picture is removed, as on a first run.';
  if (!syncIsOn || devices === 0) return base;
  const where = typeof devices === 'number' && devices > 0
    ? `${devices === 1 ? 'the' : 'all'} ${escapeHtml(countLabel(devices, 'linked device'))}`
    : 'every linked device';
  return `${base} Sync is on, so they are also removed from ${where}.`;
}

// The number of the account's other devices; null when the service cannot say.
async function otherDeviceCount() {
  try {
    const n = plugins.linkedDeviceCount ? await plugins.linkedDeviceCount() : null;
    return typeof n === 'number' ? n : null;
  } catch {
    return null;
  }
}

/**
 * Asks before the reset. The sheet opens at once; with sync on, its text is
 * brought up to date when the count of the other devices comes.
 */
function confirmReset() {
  const on = plugins.syncOn ? !!plugins.syncOn() : false;
  const choice = confirmSheet('Reset the Library?', resetWarning(on), [
    { label: 'Reset', act: 'reset', cls: 'accent' },
    { label: 'Cancel', act: 'close', cls: 'mod' },
  ]);
  if (on) {
    const open = document.querySelectorAll('dialog[open]');
    const dlg = open[open.length - 1];
    otherDeviceCount().then((n) => {
      const p = dlg && dlg.isConnected ? dlg.querySelector('h2 + p') : null;
      if (p && n !== null) p.innerHTML = resetWarning(true, n);
    });
  }
  return choice;
}

// ---------------------------------------------------------------------------
// The view

// True when the save went through.
async function saveQuietly(save) {
  try {
    await save();
    return true;
  } catch (err) {
    // The save has told the user; the data stays in memory for the next save.
    console.warn('[lorvi] diagnostics save failed', err);
    return false;
  }
}

export function mountDiagnostics(el, app) {
  const view = { log: [] };
  let live = true;

  const render = () => {
    if (live) el.innerHTML = renderDiagnostics(app, view.log);
  };

  const load = async () => {
    const [log, status, usage] = await Promise.all([loadKeyboardLog(), loadKeyboardStatus(), loadUsage()]);
    view.log = log;
    app.status = status;
    app.usage = usage;
    render();
  };

  const setServer = () => {
    const field = el.querySelector('#sync-url');
    const url = syncUrlFromField(field ? field.value : '');
    if (url === null) {
      showToast('That isn’t a web address');
      return;
    }
    try {
      if (url) localStorage.setItem(syncUrlKey, url);
      else localStorage.removeItem(syncUrlKey);
    } catch (err) {
      console.warn('[lorvi] sync server not stored', err);
      showToast('Lorvi couldn’t store that server.');
      return;
    }
    showToast('Sync server set');
    render();
  };

  const actions = {
    back: () => app.go('settings'),
    'load-test': async () => {
      addLoadTestReplies(app.lib);
      await saveQuietly(() => app.saveLibrary());
      render();
    },
    'remove-test': async () => {
      if (removeLoadTestReplies(app.lib)) await saveQuietly(() => app.saveLibrary());
      render();
    },
    examples: async () => {
      const count = addExampleSets(app.lib, exampleSets.map((s) => s.id));
      // A failed save has told the user; no word of success over it.
      if (await saveQuietly(() => app.saveLibrary())) {
        showToast(count ? 'Added ' + count + ' example replies' : 'Every example set is already in the Library');
      }
      render();
    },
    'test-clips': async () => {
      addTestClips(app.history);
      await saveQuietly(() => app.saveHistory());
      render();
    },
    reset: async () => {
      if ((await confirmReset()) !== 'reset') return;
      const before = app.lib;
      app.lib = emptyLibrary();
      // The library's pictures go once the empty library is stored; those a
      // clip still shows stay. A failed save keeps them for the stored replies.
      if (await saveQuietly(() => app.saveLibrary())) {
        const names = (before.replies || []).flatMap((r) => (r && r.media ? [r.media.file, r.media.thumb] : []));
        try {
          await deleteMediaFiles(unreferencedMedia(app, names));
        } catch (err) {
          console.warn('[lorvi] could not remove the library pictures', err);
        }
      }
      render();
    },
    'sync-url': setServer,
    'sync-url-clear': () => {
      try {
        localStorage.removeItem(syncUrlKey);
      } catch {
        // nothing stored
      }
      render();
    },
    refresh: load,
    'clear-log': async () => {
      await clearKeyboardLog();
      await load();
    },
  };

  const onClick = (ev) => {
    const t = ev.target instanceof Element ? ev.target.closest('[data-act]') : null;
    if (!t || !el.contains(t)) return;
    const fn = actions[t.getAttribute('data-act')];
    if (!fn) return;
    Promise.resolve(fn()).catch((err) => console.warn('[lorvi] diagnostics action failed', err));
  };

  el.addEventListener('click', onClick);
  load().catch((err) => console.warn('[lorvi] diagnostics load failed', err));
  return () => {
    live = false;
    el.removeEventListener('click', onClick);
  };
}
