// Bundled into a blank page by the full-storage tests: the app state together
// with the very plugin table it calls, so a test can stand in for sync.
export { appState } from '../../../web/src/shell/app.js';
export { plugins } from '../../../web/src/shell/plugins.js';
