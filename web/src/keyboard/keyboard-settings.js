// The phone keyboard's appearance settings (keyboard.json): the keycap sets
// and their colours, the defaults, and loading and saving. The file lives on
// this computer only; the Keyboard tab edits it and draws a picture from it.
import { nowMs, swatchIds, folderSwatches } from '../base/helpers.js';
import { readJsonFile, writeDataFile } from '../base/storage.js';

export const keyboardFileName = 'keyboard.json';

const colorKeys = ['plate', 'cap', 'skirt', 'mod', 'modSkirt', 'accent', 'accentSkirt', 'ink', 'ink2', 'onAccent', 'onPlate'];

// One colour set from its values in the order of colorKeys, with the optional
// cap colours of the four key rows.
function cs(...values) {
  const set = {};
  colorKeys.forEach((k, i) => { set[k] = values[i]; });
  if (Array.isArray(values[colorKeys.length])) set.rows = values[colorKeys.length];
  return set;
}

export const keycapSets = [
  { id: 'lorvi', name: 'Lorvi', note: 'Light by day, dark by night',
    light: cs('#d7cfbf', '#f1ebdf', '#cfc5b2', '#bfb5a2', '#a89d88', '#f2b10c', '#c48d00', '#1d1a16', '#6b5f52', '#1d1a16', '#6b5f52'),
    dark: cs('#171512', '#36312a', '#26221d', '#4a443b', '#332e27', '#f2b10c', '#c48d00', '#f1eadc', '#b3a796', '#1d1a16', '#b3a796') },
  { id: 'deck', name: 'Deck', note: 'Cream keys on the icon’s charcoal',
    light: cs('#24211d', '#f1ebdf', '#cfc5b2', '#bfb5a2', '#a89d88', '#f2b10c', '#c48d00', '#1d1a16', '#6b5f52', '#1d1a16', '#b3a796') },
  { id: 'kopi-o', name: 'Kopi O', note: 'Black coffee, condensed milk',
    light: cs('#1b1310', '#3a2a21', '#271b15', '#5b4232', '#3e2c21', '#e8d3b0', '#b89f78', '#f2e4cf', '#bba48a', '#2a1d16', '#bba48a') },
  { id: 'teh-peng', name: 'Teh Peng', note: 'Iced milk tea',
    light: cs('#dcc6a8', '#f6eadb', '#d2b998', '#c7a47c', '#a5835c', '#8b5a2b', '#6a4220', '#2b1d12', '#7a6450', '#f6eadb', '#6e573f') },
  { id: 'pandan', name: 'Pandan', note: 'Green as the cake',
    light: cs('#c4d5b0', '#eef3e3', '#b0c497', '#a3bb85', '#849d66', '#4f7d32', '#37591f', '#1f2a17', '#5b6b4c', '#eef3e3', '#4d5e3e') },
  { id: 'peranakan', name: 'Peranakan', note: 'Shophouse tiles: teal, rose and gold',
    light: cs('#1f5e5b', '#f3e8dc', '#cdbba8', '#e6a3b4', '#bf7e90', '#f2b10c', '#c48d00', '#1d1a16', '#6b5f52', '#1d1a16', '#cfe3df') },
  { id: 'chilli-crab', name: 'Chilli Crab', note: 'Sauce on cream, a dark claw for Return',
    light: cs('#b83a26', '#f7e8d8', '#dcc3aa', '#e9b48a', '#c48d63', '#2a1a14', '#120b08', '#2a1a14', '#7a5a4a', '#f7e8d8', '#f7e8d8') },
  { id: 'night-safari', name: 'Night Safari', note: 'Eyes in the dark',
    light: cs('#0f1512', '#232c27', '#161d19', '#34413a', '#222b26', '#9ccc65', '#6f9a3e', '#e6efe6', '#9fb2a6', '#0f1512', '#9fb2a6') },
  { id: 'ice-kachang', name: 'Ice Kachang', note: 'A different syrup on every row',
    light: cs('#efe3ea', '#fbf3ef', '#e3d3d9', '#d9c3e8', '#b9a1cb', '#e8708a', '#c2506b', '#2a1f26', '#7a6672', '#2a1f26', '#7a6672', ['#f9d9e3', '#d9efe1', '#fbe8c8', '#e2dcf6']) },
  { id: 'typewriter', name: 'Typewriter', note: 'Black keys, cream paper, one red key',
    light: cs('#e9e1d0', '#2a2622', '#15120f', '#4a443c', '#2c2823', '#b8352a', '#8a2219', '#f1e9da', '#b9ae9c', '#f6eee0', '#6b5f52') },
];

/** The keycap set with this id, else the first. */
export function keycapSet(id) {
  return keycapSets.find((s) => s.id === id) || keycapSets[0];
}

function copyColors(set) {
  const out = { ...set };
  if (set.rows) out.rows = [...set.rows];
  return out;
}

/** The light and dark colour sets of a keycap set; one without a dark set uses its light set in both. */
export function paletteOf(id) {
  const set = keycapSet(id);
  return { light: copyColors(set.light), dark: copyColors(set.dark || set.light) };
}

/** Each folder swatch id with its light and dark colours. */
export function swatchColorTable() {
  const table = {};
  for (const id of swatchIds) table[id] = { light: folderSwatches[id].light, dark: folderSwatches[id].dark };
  return table;
}

export function defaultKeyboardSettings(now = nowMs()) {
  return {
    version: 1,
    set: keycapSets[0].id,
    palette: paletteOf(keycapSets[0].id),
    folderColors: swatchColorTable(),
    keyStyle: 'keys',
    background: { on: false, dim: 0.35, rev: 0 },
    haptics: true,
    sound: 'click',
    numberRow: false,
    keyPreview: true,
    autoCaps: true,
    doubleSpace: true,
    autocorrect: true,
    suggestions: true,
    expandShortcuts: true,
    opensOn: 'replies',
    captureClips: true,
    replyColumns: 2,
    updatedAt: now,
  };
}

/** A copy of the settings with another keycap set and its colours. */
export function withKeycapSet(settings, id, now = nowMs()) {
  const set = keycapSet(id);
  return { ...settings, set: set.id, palette: paletteOf(set.id), updatedAt: now };
}

function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

/**
 * The stored settings over the defaults. Fields this version does not know are
 * kept and written back on the next save; the colours are always recomputed
 * from the set id. A missing or unreadable file gives the defaults, written.
 */
export async function loadKeyboardSettings() {
  const stored = await readJsonFile(keyboardFileName);
  const defaults = defaultKeyboardSettings();
  if (!isPlainObject(stored)) {
    try {
      await writeDataFile(keyboardFileName, JSON.stringify(defaults));
    } catch (err) {
      console.warn('[lorvi] keyboard settings write failed', err);
    }
    return defaults;
  }
  const settings = { ...defaults, ...stored };
  settings.background = { ...defaults.background, ...(isPlainObject(stored.background) ? stored.background : {}) };
  settings.palette = paletteOf(stored.set);
  settings.folderColors = swatchColorTable();
  return settings;
}

export async function saveKeyboardSettings(settings) {
  settings.updatedAt = nowMs();
  await writeDataFile(keyboardFileName, JSON.stringify(settings));
}
