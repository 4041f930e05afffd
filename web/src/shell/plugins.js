// The functions the shell calls in other parts of the page. Each entry is
// filled in here, by import, when the module that provides it lands; an empty
// entry means that step is skipped (or falls back to the plain behaviour noted).
//
// Example, once the library model exists:
//   import { loadLibrary, writeLibraryFile } from '../library/model.js';
//   export const plugins = { ..., loadLibrary, writeLibraryFile, ... };
import { loadLibrary, writeLibraryFile } from '../library/model.js';
import { loadHistory, writeHistoryFile, importOnResume, listenDesktopEvents } from '../clips/history.js';
import { hotkeyLabel } from '../settings/hotkey-label.js';
import { loadKeyboardSettings, saveKeyboardSettings } from '../settings/keyboard-settings.js';
import { openExampleSets, exampleIncoming } from '../library/examples.js';
import { loadKeyboardStatus, loadUsage } from '../settings/phone-files.js';
import { parsePackLink } from '../sync/share.js';
import { addFromLinkSheet, shareSheet, sharedLinksSheet } from '../sync/share-sheets.js';

export const plugins = {
  // Data files (the plain fallbacks below keep the defaults and write compact JSON).
  loadLibrary, // () -> LibraryFile
  writeLibraryFile, // (lib) -> Promise
  loadHistory, // () -> HistoryFile
  writeHistoryFile, // (history) -> Promise
  loadKeyboardSettings, // () -> settings
  saveKeyboardSettings, // (settings) -> Promise
  loadKeyboardStatus, // () -> the phone keyboard's last report or null
  loadUsage, // () -> the phone keyboard's usage counts

  // Clip capture and the resume step.
  importOnResume: (isResume, app) => importOnResume(isResume, app, { scheduleSync: (d) => plugins.scheduleSync?.(d) }), // (isResume, app) -> Promise<boolean>
  listenDesktopEvents, // (app)

  // Sync.
  openSync: null, // (app)
  scheduleSync: null, // (delayMs?)
  syncVisibility: null, // (visible)
  syncAction: null, // (app, action) e.g. 'join'
  syncOn: null, // () -> boolean, whether sync is on (the Settings privacy note)
  syncBaseUrl: null, // () -> the sync service origin in use (Diagnostics shows it)
  onSyncChange: null, // (fn) -> unsubscribe; fn runs on every sync status change
  syncGroupHtml: null, // (app) -> markup of the Settings sync group (buttons carry data-sync)

  // Share links.
  parsePackLink, // (text) -> link or null
  addFromLinkSheet, // (app, link?, onDone?)
  shareSheet, // (app, replies, name): the Library's selection Share
  sharedLinksSheet, // (app)
  // What sharing needs of the running sync, when the sync controller has not filled it in:
  // currentSyncApi () -> the engine's SyncApi or null; syncErrorText (error) -> text.

  // Texts and sheets used by the welcome card and setup guide.
  hotkeyLabel, // (accelerator?) -> display text
  openExampleSets, // (app) -> Promise<boolean> (true when sets were added)
  exampleIncoming, // (starter id) -> incoming message of that example set
};
