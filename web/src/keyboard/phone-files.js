// The phone keyboard's last report and its usage counts. Only the phone app
// writes these files; the page reads them at start and on every resume.
import { readJsonFile } from '../base/storage.js';

const isPlainObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/** keyboard-status.json, or null when it is missing or not an object. */
export async function loadKeyboardStatus() {
  const status = await readJsonFile('keyboard-status.json');
  return isPlainObject(status) ? status : null;
}

/** usage.json, or version 1 with no items when it is missing or malformed. */
export async function loadUsage() {
  const usage = await readJsonFile('usage.json');
  return isPlainObject(usage) && isPlainObject(usage.items) ? usage : { version: 1, items: {} };
}
