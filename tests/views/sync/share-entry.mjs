// Bundled into a blank page by the share-link view tests: the share sheets with
// the very plugin table they read, a way to sign in to the stand-in and the
// media store, so a page can play a device with sync on.
export { plugins } from '../../../web/src/shell/plugins.js';
export { shareSheet, sharedLinksSheet } from '../../../web/src/sync/share-sheets.js';
export { makePackLink } from '../../../web/src/sync/share.js';
export { writeMediaBytes } from '../../../web/src/base/storage.js';
export { createSyncAccount } from '../../standins/sync-account.mjs';
