// The functions that the shell and the tabs call in the library, clips,
// keyboard and sync modules, gathered in one object instead of imported where
// they are used, so that a module reaches another without importing it (and a
// test can stand in for an entry).
import { loadLibrary, writeLibraryFile } from '../library/model.js';
import { unreferencedMedia } from '../library/ops.js';
import { loadHistory, writeHistoryFile, importOnResume, listenDesktopEvents } from '../clips/history.js';
import { hotkeyLabel } from '../settings/hotkey-label.js';
import { loadKeyboardSettings, saveKeyboardSettings } from '../keyboard/keyboard-settings.js';
import { openExampleSets, exampleIncoming } from '../library/examples.js';
import { loadKeyboardStatus, loadUsage } from '../keyboard/phone-files.js';
import {
  openSync, scheduleSync, syncVisibility, syncOn, syncBaseUrl, onSyncChange, currentSyncApi, syncErrorText,
  linkedDeviceCount, syncStatusText, clipsDroppedForRoom,
} from '../sync/control.js';
import { syncAction, syncGroupHtml } from '../sync/sheets.js';
import { parsePackLink } from '../sync/share.js';
import { addFromLinkSheet, shareSheet, sharedLinksSheet } from '../sync/share-sheets.js';

export const plugins = {
  // Data files.
  loadLibrary, // () -> LibraryFile
  writeLibraryFile, // (lib) -> Promise
  loadHistory, // () -> HistoryFile
  writeHistoryFile, // (history) -> Promise
  loadKeyboardSettings, // () -> settings
  saveKeyboardSettings, // (settings) -> Promise
  loadKeyboardStatus, // () -> the phone keyboard's last report or null
  loadUsage, // () -> the phone keyboard's usage counts
  unreferencedMedia, // (app, names) -> the picture files no reply or clip uses

  // Clip capture and the resume step.
  importOnResume: (isResume, app) => importOnResume(isResume, app, { scheduleSync: (d) => plugins.scheduleSync?.(d) }), // (isResume, app) -> Promise<boolean>
  listenDesktopEvents, // (app)

  // Sync.
  openSync, // (app)
  scheduleSync, // (delayMs?)
  clipsDroppedForRoom, // (clips): clips dropped to make room here, not to be deleted elsewhere
  syncVisibility, // (visible)
  syncAction: (app, action, options) => syncAction(action, app, options), // (app, action, options?) e.g. 'join'; 'on' takes {then}
  syncOn, // () -> boolean, whether sync is on (the Settings privacy note)
  syncBaseUrl, // () -> the sync service origin in use (Diagnostics shows it)
  onSyncChange, // (fn) -> unsubscribe; fn runs on every sync status change
  syncStatusText, // () -> the status line under "Sync Is On" ("Synced 3 min ago")
  syncGroupHtml: () => syncGroupHtml(), // (app) -> markup of the Settings sync group (buttons carry data-sync)
  currentSyncApi, // () -> the running engine's SyncApi or null (share links)
  syncErrorText, // (error) -> the text a toast or sheet shows
  linkedDeviceCount, // () -> Promise<number|null>: devices in the sync account (Diagnostics' reset warning)

  // Share links.
  parsePackLink, // (text) -> link or null
  addFromLinkSheet, // (app, link?, onDone?)
  shareSheet, // (app, replies, name): the Library's selection Share
  sharedLinksSheet, // (app)

  // Texts and sheets used by the welcome card and setup guide.
  hotkeyLabel, // (accelerator?) -> display text
  openExampleSets, // (app) -> Promise<boolean> (true when sets were added)
  exampleIncoming, // (starter id) -> incoming message of that example set
};
