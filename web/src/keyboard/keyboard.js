// The Keyboard tab: the phone keyboard's look and behaviour (keycap set,
// background photo, key style, sounds, typing aids, the reply panel) with a
// live picture of the keyboard. Nothing on this computer acts on the settings;
// they are kept for the phone.
import { escapeHtml, icon, capButton, toggleRow, showToast } from '../base/ui.js';
import { chooseFiles, loadImage, writeDataFile, readLocal as getLocal, writeLocal as setLocal } from '../base/storage.js';
import { keyboardStatus } from '../shell/setup.js';
import { nowMs } from '../base/helpers.js';
import {
  keycapSet, keycapSets, withKeycapSet, defaultKeyboardSettings,
} from './keyboard-settings.js';

export {
  keycapSets, keycapSet, withKeycapSet, defaultKeyboardSettings, swatchColorTable,
  loadKeyboardSettings, saveKeyboardSettings,
} from './keyboard-settings.js';

export const keyboardImageWidth = 1290;
export const keyboardImageHeight = 900;
export const backgroundFileName = 'background.jpg';

export const keySounds = { click: 'Click', thock: 'Thock', clicky: 'Clicky', typewriter: 'Typewriter' };
export const keyStyles = { keys: 'Keycaps', flat: 'Flat', legends: 'Legends Only' };
const opensOnChoices = { replies: 'Replies', typing: 'Letters', last: 'Last Used' };
const columnChoices = { 1: 'One', 2: 'Two', 3: 'Three', 4: 'Four' };

const bgViewKey = 'lorvi.bg';
const bgSourceKey = 'lorvi.bgSource';
const lastSoundKey = 'lorvi.lastSound';
const sliderSettleMs = 400;

// ---------------------------------------------------------------------------
// Local storage

function removeLocal(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // nothing to forget
  }
}

function clamp(v, lo, hi, fallback) {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : fallback;
  return Math.min(hi, Math.max(lo, n));
}

/** How the photo sits behind the keys: blur (0 to 24) and vertical position y (0 to 1). */
export function backgroundView() {
  let stored = null;
  try {
    stored = JSON.parse(getLocal(bgViewKey) || 'null');
  } catch {
    stored = null;
  }
  const v = { blur: 8, y: 0.5, ...(stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {}) };
  return { ...v, blur: clamp(v.blur, 0, 24, 8), y: clamp(v.y, 0, 1, 0.5) };
}

function writeBackgroundView(view) {
  setLocal(bgViewKey, JSON.stringify(view));
}

// Only a picture this tab made (a JPEG data URL) is put into the markup.
const photoUrlPattern = /^data:image\/(?:jpeg|png|webp|gif);base64,[A-Za-z0-9+/]+=*$/;

function storedPhoto() {
  const url = getLocal(bgSourceKey);
  return url && photoUrlPattern.test(url) ? url : null;
}

// ---------------------------------------------------------------------------
// Pictures and sounds

export function loadPhoto(url) {
  return loadImage(url);
}

function jpegDataUrl(canvas, quality) {
  const url = canvas.toDataURL('image/jpeg', quality);
  if (!url.startsWith('data:image/jpeg')) throw new Error('JPEG encoding is unavailable');
  return url;
}

/** The picture file as a JPEG data URL, its longer side at most `side` (never enlarged); null on failure. */
export async function scalePhoto(file, side) {
  let url = null;
  try {
    url = URL.createObjectURL(file);
    const img = await loadPhoto(url);
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    if (!w || !h) return null;
    const scale = Math.min(1, side / Math.max(w, h));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(w * scale));
    canvas.height = Math.max(1, Math.round(h * scale));
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    return jpegDataUrl(canvas, 0.85);
  } catch {
    return null;
  } finally {
    if (url) URL.revokeObjectURL(url);
  }
}

/** The region of the keyboard's shape (1290 : 900) in a picture, centred across, its top at (spare height) × y. */
export function cropRegion(width, height, y) {
  const ratio = keyboardImageWidth / keyboardImageHeight;
  let w = width;
  let h = width / ratio;
  if (h > height) {
    h = height;
    w = height * ratio;
  }
  return { x: (width - w) / 2, y: (height - h) * clamp(y, 0, 1, 0.5), w, h };
}

/** The keyboard background cut from the photo, as JPEG base64 (no data URL prefix); null on failure. */
export async function cropKeyboardBackground(dataUrl, y) {
  try {
    const img = await loadPhoto(dataUrl);
    const r = cropRegion(img.naturalWidth, img.naturalHeight, y);
    const canvas = document.createElement('canvas');
    canvas.width = keyboardImageWidth;
    canvas.height = keyboardImageHeight;
    canvas.getContext('2d').drawImage(img, r.x, r.y, r.w, r.h, 0, 0, keyboardImageWidth, keyboardImageHeight);
    const url = jpegDataUrl(canvas, 0.86);
    return url.slice(url.indexOf(',') + 1);
  } catch {
    return null;
  }
}

// The phone blurs the picture itself; on this computer it is stored as it is
// (the blur is not used).
export async function setKeyboardBackground(base64, _blur) {
  await writeDataFile(backgroundFileName, 'data:image/jpeg;base64,' + base64);
}

/** Plays the sample of a key sound; "Click" is the phone's own and has none. */
export function playKeySound(id) {
  if (id === 'click' || id === 'off' || !Object.hasOwn(keySounds, id)) return;
  try {
    const audio = new Audio('sounds/' + id + '-key.wav');
    audio.volume = 0.8;
    const p = audio.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch {
    // no sound is no harm
  }
}

// ---------------------------------------------------------------------------
// Markup

function isDark() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

export function keyboardCssVars(c) {
  return [
    ['--k-plate', c.plate], ['--k-cap', c.cap], ['--k-skirt', c.skirt], ['--k-mod', c.mod],
    ['--k-mod-skirt', c.modSkirt], ['--k-accent', c.accent], ['--k-accent-skirt', c.accentSkirt],
    ['--k-ink', c.ink], ['--k-ink2', c.ink2], ['--k-on-accent', c.onAccent], ['--k-on-plate', c.onPlate],
  ].map(([k, v]) => `${k}:${escapeHtml(v)}`).join(';');
}

export function renderKeycapSetButton(id, name, c, selected) {
  const second = (c.rows && c.rows[1]) || c.cap;
  const bars = [[c.cap, c.skirt], [second, c.skirt], [c.mod, c.modSkirt], [c.accent, c.accentSkirt]]
    .map(([fill, edge]) => `<i style="background:${escapeHtml(fill)};border-bottom-color:${escapeHtml(edge)}"></i>`).join('');
  const n = escapeHtml(name);
  return `<div class="kc-chip${selected ? ' chosen' : ''}">`
    + `<button type="button" class="cap kc-set${selected ? ' selected' : ''}" data-set="${escapeHtml(id)}" aria-pressed="${selected ? 'true' : 'false'}" aria-label="${n}">`
    + `<span class="top"><span class="kc-strip" style="background:${escapeHtml(c.plate)}">${bars}</span></span></button>`
    + `<span class="kc-name" aria-hidden="true">${n}</span></div>`;
}

/** A radio group of small keys; options is a map of id to label. */
export function segmentedControl(label, options, current, extra = '') {
  const l = escapeHtml(label);
  const keys = Object.entries(options).map(([id, text]) => {
    const on = String(current) === String(id);
    return `<button type="button" class="cap mini seg-key${on ? ' on' : ''}" role="radio" aria-checked="${on ? 'true' : 'false'}" data-seg="${l}" data-val="${escapeHtml(id)}"><span class="top">${escapeHtml(text)}</span></button>`;
  }).join('');
  return `<div class="seg${extra ? ' ' + extra : ''}" role="radiogroup" aria-label="${l}">${keys}</div>`;
}

const letterRows = ['qwertyuiop', 'asdfghjkl', 'zxcvbnm'];

function keyHtml(text, cls = '', style = '') {
  return `<span class="kb-key${cls ? ' ' + cls : ''}"${style ? ` style="${style}"` : ''}>${text}</span>`;
}

export function renderKeyboardPreview(settings, photoUrl, blur, y = 0.5) {
  const set = keycapSet(settings.set);
  const palette = settings.palette || {};
  const colors = (isDark() ? palette.dark : palette.light) || (isDark() && set.dark) || set.light;
  const style = Object.hasOwn(keyStyles, settings.keyStyle) ? settings.keyStyle : 'keys';
  const bg = settings.background || {};
  const photo = !!(bg.on && photoUrl && photoUrlPattern.test(photoUrl));
  const parts = [];
  if (photo) {
    const b = clamp(blur, 0, 1000, 0).toFixed(1);
    const pos = `50% ${clamp(y, 0, 1, 0.5) * 100}%`;
    parts.push(`<span class="kb-photo" style="background-image:url(&quot;${photoUrl}&quot;);filter:blur(${b}px);background-position:${pos}"></span>`);
    parts.push(`<span class="kb-dim" style="opacity:${clamp(bg.dim, 0, 0.8, 0.35)}"></span>`);
  }
  parts.push(`<div class="kb-strip">${keyHtml(icon('bird'), 'kb-logo')}<span class="kb-sug on">Thanks for Ordering</span><span class="kb-sug">thanks</span><span class="kb-sug">thank you</span></div>`);
  if (settings.numberRow) {
    parts.push(`<div class="kb-row">${[...'1234567890'].map((d) => keyHtml(d)).join('')}</div>`);
  }
  letterRows.forEach((row, i) => {
    const cap = colors.rows && colors.rows[i] ? `--k-cap:${escapeHtml(colors.rows[i])}` : '';
    let keys = [...row].map((ch) => keyHtml(ch, 'kb-letter', cap)).join('');
    if (i === 2) keys = keyHtml(icon('next', 'up'), 'kb-mod kb-shift') + keys + keyHtml(icon('del'), 'kb-mod kb-del');
    parts.push(`<div class="kb-row${i === 1 ? ' inset' : ''}">${keys}</div>`);
  });
  parts.push(`<div class="kb-row kb-bottom">${keyHtml('123', 'kb-mod')}${keyHtml(icon('globe'), 'kb-mod')}${keyHtml('space', 'kb-space')}${keyHtml('Send', 'kb-accent')}</div>`);
  const label = `Preview of the ${escapeHtml(set.name)} keyboard`;
  return `<div class="kb style-${style}${photo ? ' photo' : ''}" style="${keyboardCssVars(colors)}" role="img" aria-label="${label}">${parts.join('')}</div>`;
}

function groupTitle(text) {
  return `<h2 class="group-title">${text}</h2>`;
}

function fine(html) {
  return `<p class="fine">${html}</p>`;
}

function sliderHtml(id, name, min, max, value, unit) {
  return `<label class="kb-slider"><span class="kb-slider-head"><span>${name}</span><span class="kb-slider-val" data-slider-val="${id}">${value}${unit}</span></span>`
    + `<input type="range" min="${min}" max="${max}" step="1" value="${value}" data-slider="${id}" aria-label="${name}"></label>`;
}

const sliderUnits = { dim: '%', blur: '', y: '%' };

function sliderValue(id, settings, view) {
  if (id === 'dim') return Math.round(clamp(settings.background.dim, 0, 0.8, 0.35) * 100);
  if (id === 'blur') return Math.round(view.blur);
  return Math.round(view.y * 100);
}

function flipRow(label, field, settings, caption) {
  return toggleRow(label, !!settings[field], `data-act="flip" data-field="${field}"`, caption);
}

export function previewBlur(blur, width) {
  return blur * (Math.min(width || 360, 728) - 32) / keyboardImageWidth;
}

function renderTab(settings, app, ui) {
  const status = keyboardStatus(app);
  const view = backgroundView();
  const chosen = keycapSet(settings.set);
  const dark = isDark();
  const photo = ui.photo;
  const bgOn = !!(settings.background.on && photo);
  const parts = ['<header class="head"><h1>Keyboard</h1></header>'];

  parts.push(`<button type="button" class="cap row-key status-key" data-act="setup"><span class="top"><span class="lamp${status.ready ? ' on' : ''}" aria-hidden="true"></span><span class="row-text"><span class="row-label">${escapeHtml(status.label)}</span></span>${icon('next')}</span></button>`
    + `<p class="status-note">${escapeHtml(status.note)}</p>`);

  parts.push(`<div class="kb-wrap" data-preview>${renderKeyboardPreview(settings, photo, previewBlur(view.blur, ui.width()), view.y)}</div>`);

  const chips = keycapSets.map((s) => renderKeycapSetButton(s.id, s.name, (dark && s.dark) || s.light, s.id === chosen.id)).join('');
  parts.push(groupTitle('Keycap Set') + `<div class="kc-sets">${chips}</div>` + fine(escapeHtml(chosen.note) + '.'));

  let bgHtml = toggleRow('Your Own Photo', bgOn, 'data-act="photo-toggle"',
    photo ? 'Shows behind the keys, blurred and dimmed to keep them readable' : 'Pick a photo to put behind the keys');
  if (bgOn) {
    bgHtml += `<div class="kb-sliders">${sliderHtml('dim', 'Dim', 0, 80, sliderValue('dim', settings, view), '%')}`
      + `${sliderHtml('blur', 'Blur', 0, 24, sliderValue('blur', settings, view), '')}`
      + `${sliderHtml('y', 'Photo Position', 0, 100, sliderValue('y', settings, view), '%')}</div>`;
  }
  bgHtml += `<div class="row kb-photo-keys">${photo
    ? capButton('Choose Another Photo', 'data-act="choose-photo"', 'mod') + capButton('Remove Photo', 'data-act="remove-photo"', 'mod')
    : capButton('Choose a Photo', 'data-act="choose-photo"', 'mod')}</div>`;
  parts.push(groupTitle('Background') + bgHtml);

  parts.push(groupTitle('Keys')
    + `<h3 class="kb-sub">Key Style</h3>${segmentedControl('Key Style', keyStyles, settings.keyStyle)}`
    + flipRow('Number Row', 'numberRow', settings, 'Digits above the letters, always in reach')
    + flipRow('Key Previews', 'keyPreview', settings, 'A bubble shows the letter under your finger'));

  const soundOn = settings.sound !== 'off';
  let feel = flipRow('Haptics', 'haptics', settings, 'A light tap on each key. Needs Full Access')
    + toggleRow('Key Sound', soundOn, 'data-act="sound-toggle"', soundOn ? 'Every key makes a sound as you type' : 'Silent keys');
  if (soundOn) {
    feel += segmentedControl('Key Sound', keySounds, settings.sound, 'two')
      + fine('Click follows the iPhone’s Keyboard Clicks setting. Thock, Clicky and Typewriter are Lorvi’s own and need Full&nbsp;Access.');
  }
  parts.push(groupTitle('Feel and Sound') + feel);

  parts.push(groupTitle('Typing')
    + flipRow('Suggestions', 'suggestions', settings, 'Word endings and matching replies above the keys')
    + flipRow('Expand Shortcuts', 'expandShortcuts', settings, 'Type a reply’s shortcut, like ;ty, then space, and Lorvi swaps in the reply')
    + flipRow('Autocorrect', 'autocorrect', settings, 'Fixes clear typos only. Delete straight after to undo')
    + flipRow('Auto-Capitalise', 'autoCaps', settings, 'Capitals after a full stop and at the start')
    + flipRow('Double-Space Full Stop', 'doubleSpace', settings, 'Two spaces type a full stop and a space'));

  parts.push(groupTitle('Replies')
    + `<h3 class="kb-sub">Opens On</h3>${segmentedControl('Opens On', opensOnChoices, settings.opensOn)}`
    + `<h3 class="kb-sub">Reply Columns</h3>${segmentedControl('Reply Columns', columnChoices, settings.replyColumns)}`
    + fine('The grid key next to search in the keyboard switches this too, without leaving the&nbsp;chat.')
    + flipRow('Save Clips When It Opens', 'captureClips', settings, 'Keeps what you last copied in Clips. Skips passwords and one-time&nbsp;codes'));

  return `<section class="keyboard">${parts.join('')}</section>`;
}

// ---------------------------------------------------------------------------
// The tab

const flipFields = new Set(['numberRow', 'keyPreview', 'haptics', 'suggestions', 'expandShortcuts', 'autocorrect', 'autoCaps', 'doubleSpace', 'captureClips']);

export function mountKeyboardTab(el, app) {
  if (!app.settings) app.settings = defaultKeyboardSettings();
  const bg = app.settings.background;
  if (!bg || typeof bg !== 'object') app.settings.background = defaultKeyboardSettings().background;
  let live = true;
  const ui = {
    photo: storedPhoto(),
    width: () => el.clientWidth || 0,
  };
  let settleTimer = null;
  let pending = new Set();

  const s = () => app.settings;

  const render = () => {
    if (live) el.innerHTML = renderTab(s(), app, ui);
  };

  const save = async () => {
    try {
      await app.saveSettings();
    } catch (err) {
      console.warn('[lorvi] keyboard settings not saved', err);
      showToast('Lorvi couldn’t save your keyboard settings.');
    }
  };

  const storeBackground = async () => {
    if (!ui.photo) return;
    const b64 = await cropKeyboardBackground(ui.photo, backgroundView().y);
    if (b64) {
      try {
        await setKeyboardBackground(b64, 0);
        s().background = { ...s().background, rev: (Number(s().background.rev) || 0) + 1 };
      } catch (err) {
        console.warn('[lorvi] keyboard background not stored', err);
      }
    }
    await save();
  };

  const choosePhoto = async () => {
    const files = await chooseFiles('image/*');
    if (!files.length) return;
    const url = await scalePhoto(files[0], 1800);
    if (!url) {
      showToast('That photo couldn’t be read');
      return;
    }
    // A full store only costs the photo after this tab closes.
    setLocal(bgSourceKey, url);
    ui.photo = url;
    s().background = { ...s().background, on: true };
    await storeBackground();
    render();
  };

  const redrawPreview = () => {
    const box = el.querySelector('[data-preview]');
    const view = backgroundView();
    if (box) box.innerHTML = renderKeyboardPreview(s(), ui.photo, previewBlur(view.blur, ui.width()), view.y);
  };

  const settle = () => {
    settleTimer = null;
    const kinds = pending;
    pending = new Set();
    if (kinds.has('blur') || kinds.has('y')) return storeBackground();
    if (kinds.has('dim')) return save();
    return Promise.resolve();
  };

  const onInput = (ev) => {
    const input = ev.target instanceof Element ? ev.target.closest('[data-slider]') : null;
    if (!input || !el.contains(input)) return;
    const id = input.getAttribute('data-slider');
    const value = Number(input.value);
    const view = backgroundView();
    if (id === 'dim') s().background = { ...s().background, dim: value / 100 };
    else if (id === 'blur') view.blur = value;
    else if (id === 'y') view.y = value / 100;
    else return;
    writeBackgroundView(view);
    const label = el.querySelector(`[data-slider-val="${id}"]`);
    if (label) label.textContent = value + sliderUnits[id];
    if (id === 'y') {
      const photo = el.querySelector('.kb-photo');
      if (photo) photo.style.backgroundPosition = `50% ${value}%`;
    } else {
      redrawPreview();
    }
    pending.add(id);
    if (settleTimer) clearTimeout(settleTimer);
    settleTimer = setTimeout(settle, sliderSettleMs);
  };

  const onClick = async (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const chip = t.closest('[data-set]');
    if (chip && el.contains(chip)) {
      app.settings = withKeycapSet(s(), chip.getAttribute('data-set'));
      render();
      await save();
      return;
    }
    const seg = t.closest('[data-seg]');
    if (seg && el.contains(seg)) {
      const group = seg.getAttribute('data-seg');
      const val = seg.getAttribute('data-val');
      if (group === 'Key Style' && Object.hasOwn(keyStyles, val)) s().keyStyle = val;
      else if (group === 'Key Sound' && Object.hasOwn(keySounds, val)) {
        s().sound = val;
        playKeySound(val);
      } else if (group === 'Opens On' && Object.hasOwn(opensOnChoices, val)) s().opensOn = val;
      else if (group === 'Reply Columns' && Object.hasOwn(columnChoices, val)) {
        s().replyColumns = Number(val);
        s().replyColumnsAt = nowMs();
      } else return;
      render();
      await save();
      return;
    }
    const actEl = t.closest('[data-act]');
    if (!actEl || !el.contains(actEl)) return;
    const act = actEl.getAttribute('data-act');
    if (act === 'setup') {
      app.open('setup');
    } else if (act === 'flip') {
      const field = actEl.getAttribute('data-field');
      if (!flipFields.has(field)) return;
      s()[field] = !s()[field];
      render();
      await save();
    } else if (act === 'sound-toggle') {
      if (s().sound === 'off') {
        const last = getLocal(lastSoundKey);
        s().sound = Object.hasOwn(keySounds, last) ? last : 'click';
      } else {
        setLocal(lastSoundKey, s().sound);
        s().sound = 'off';
      }
      render();
      await save();
    } else if (act === 'photo-toggle') {
      if (!ui.photo) {
        await choosePhoto();
        return;
      }
      s().background = { ...s().background, on: !s().background.on };
      render();
      await save();
    } else if (act === 'choose-photo') {
      await choosePhoto();
    } else if (act === 'remove-photo') {
      removeLocal(bgSourceKey);
      ui.photo = null;
      s().background = { ...s().background, on: false };
      render();
      await save();
    }
  };

  const scheme = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const onScheme = () => render();
  if (scheme) scheme.addEventListener('change', onScheme);
  const offResume = app.onResume(render);
  el.addEventListener('click', onClick);
  el.addEventListener('input', onInput);
  render();

  return () => {
    live = false;
    // A slider still settling keeps its last value.
    if (settleTimer) {
      clearTimeout(settleTimer);
      settle();
    }
    if (scheme) scheme.removeEventListener('change', onScheme);
    if (typeof offResume === 'function') offResume();
    el.removeEventListener('click', onClick);
    el.removeEventListener('input', onInput);
  };
}
