// Bundled into a blank page by the Diagnostics view tests: the view together
// with the very plugin table it reads, so a test can switch sync on.
export { plugins } from '../../../web/src/shell/plugins.js';
export { mountDiagnostics } from '../../../web/src/settings/diagnostics.js';
