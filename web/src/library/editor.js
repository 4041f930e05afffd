// The reply editor (title, messages with the insert bar for template tokens,
// a live preview, folder, shortcut, pin) and the media sheet for GIF and
// picture replies, with the small helpers they share.
import { newId, nowMs, countLabel, folderEdgeColor, folderDotHtml, swatchIds } from '../base/helpers.js';
import {
  escapeHtml, capButton, iconTextButton, iconButton, toggleRow,
  openSheet, confirmSheet, promptSheet, showToast,
} from '../base/ui.js';
import { mediaUrl, preloadMediaUrls, copyMediaToClipboard } from '../base/storage.js';
import { addFolder, defaultTitle, isMediaReply, mediaLabel } from './model.js';
import { templateAsks, previewTemplateHtml } from './templates.js';
import { deleteReplies, duplicateReplies, saveAdded } from './ops.js';
import { enableScrollRow } from '../base/scroll-row.js';

export const titleMax = 60;
export const shortcutMax = 24;
export const fillInMax = 30;
export const choiceMax = 40;
export const folderNameMax = 40;

const shortcutHint = 'Type it on Lorvi’s keyboard and this reply comes&nbsp;up.';
const choiceHelp = 'Give it a name and at least two options, like Size: S | M | L';

export function characterCount(n) {
  return countLabel(n, 'character');
}

export function joinAnd(words) {
  const w = Array.from(words || []);
  if (w.length < 2) return w.join('');
  return w.slice(0, -1).join(', ') + ' and ' + w[w.length - 1];
}

export function sizeText(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
  return Math.max(1, Math.round(b / 1024)) + ' KB';
}

/** A folder's colour, when it is one of the swatches; anything else counts as sand. */
export function safeSwatch(color) {
  return swatchIds.includes(color) ? color : 'sand';
}

/** Scrolls a row of chips so that its selected chip is in view, with 16 px to spare. */
export function scrollChipIntoView(row, chip) {
  if (!row || !chip) return;
  const r = row.getBoundingClientRect();
  const c = chip.getBoundingClientRect();
  if (c.right > r.right) row.scrollLeft += c.right - r.right + 16;
  else if (c.left < r.left) row.scrollLeft -= r.left - c.left + 16;
}

export function folderChips(app, selected, action = 'folder') {
  return app.lib.folders
    .map((f) => {
      const on = f.id === selected;
      return `<button type="button" class="chip${on ? ' on' : ''}" data-act="${escapeHtml(action)}" data-folder="${escapeHtml(f.id)}" aria-pressed="${on}">${folderDotHtml(safeSwatch(f.color))}<span>${escapeHtml(f.name)}</span></button>`;
    })
    .join('');
}

export async function confirmDiscard() {
  const act = await confirmSheet('Discard Your Changes?', '', [
    { label: 'Discard', act: 'discard', cls: 'accent' },
    { label: 'Keep Editing', act: 'close', cls: 'mod' },
  ]);
  return act === 'discard';
}

/**
 * Stands in front of the sheet's own closing on a backdrop click or Escape:
 * a dirty sheet closes only after the user chose to discard.
 */
export function guardDiscard(dlg, isDirty, close) {
  let asking = false;
  const intercept = async (ev) => {
    if (!isDirty()) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (asking) return;
    asking = true;
    try {
      if (await confirmDiscard()) close();
    } finally {
      asking = false;
    }
  };
  dlg.addEventListener('click', (ev) => {
    if (ev.target === dlg) intercept(ev);
  }, true);
  dlg.addEventListener('cancel', intercept, true);
}

async function saveLib(app) {
  try {
    await app.saveLibrary();
    return true;
  } catch {
    // saveLibrary has told the user; the change stays in memory
    return false;
  }
}

// Makes a folder from the "New Folder" prompt and saves at once.
async function promptNewFolder(app) {
  const name = await promptSheet('New Folder', { placeholder: 'Folder Name', action: 'Add', max: folderNameMax });
  if (!name) return null;
  const folder = addFolder(app, name);
  return (await saveAdded(app, { folders: [folder] })) ? folder : null;
}

function drawChips(dlg, app, selected) {
  const row = dlg.querySelector('[data-chips]');
  row.innerHTML = folderChips(app, selected);
  if (!row.hasAttribute('data-scroll-row')) {
    row.setAttribute('data-scroll-row', '');
    enableScrollRow(row);
  }
  scrollChipIntoView(row, row.querySelector('.chip.on'));
}

function setToggle(btn, on) {
  btn.setAttribute('aria-checked', on ? 'true' : 'false');
  btn.querySelector('.lamp')?.classList.toggle('on', on);
  const st = btn.querySelector('.state');
  if (st) st.textContent = on ? 'On' : 'Off';
}

// ---------------------------------------------------------------------------
// Template tokens typed for the insert bar

export const insertBar = [
  ['Fill-In', 'fill'],
  ['Choice', 'choice'],
  ['Date', '{date}'],
  ['In 1 Day', '{date+1}'],
  ['In 2 Days', '{date+2}'],
  ['In 3 Days', '{date+3}'],
  ['In a Week', '{date+7}'],
  ['Time', '{time}'],
  ['Weekday', '{day}'],
  ['Latest Clip', '{clip}'],
  ['Cursor', '{cursor}'],
];

export function variableBarHtml() {
  const keys = insertBar
    .map(([label, token]) => capButton(label, `data-act="insert" data-token="${escapeHtml(token)}"`, 'mini mod'))
    .join('');
  return `<div class="var-bar" role="toolbar" aria-label="Insert a Variable">${keys}</div>`;
}

/** The fill-in token for a typed name, or null when nothing is left of it. */
export function fillInToken(answer) {
  const name = String(answer ?? '').replace(/[{}]/g, '').trim();
  return name ? '{' + name + '}' : null;
}

/** The choice token for "Name: a | b" (also with , or / between options), or null. */
export function choiceToken(answer) {
  const s = String(answer ?? '').replace(/[{}]/g, '');
  const colon = s.indexOf(':');
  if (colon < 0) return null;
  const name = s.slice(0, colon).trim();
  const options = s.slice(colon + 1).split(/[|,/]/).map((o) => o.trim()).filter((o) => o !== '');
  if (!name || options.length < 2) return null;
  return '{' + name + ': ' + options.join(' | ') + '}';
}

/** What to put in place of the selection: the token, with a space first after a word. */
export function tokenInsertion(before, token) {
  const space = before !== '' && !/\s$/.test(before) && !token.startsWith('{cursor');
  return (space ? ' ' : '') + token;
}

// ---------------------------------------------------------------------------
// Reply editor

function messageHtml(text, k, count) {
  const label = count === 1 ? 'Message' : `Message ${k + 1}`;
  const first = k === 0;
  const remove = first ? '' : iconButton('close', `Remove Message ${k + 1}`, `data-act="remove-msg" data-k="${k}"`, 'mini mod');
  return `<div class="msg" data-msgwrap="${k}"><div class="msg-head"><span class="msg-label">${label}</span><span class="fine" data-chars="${k}">${characterCount(text.length)}</span>${remove}</div>`
    + (first ? variableBarHtml() : '')
    + `<textarea data-msg="${k}" rows="${first ? 5 : 3}" placeholder="${first ? 'What should Lorvi say?' : 'Typed on the next tap'}" aria-label="${label}">${escapeHtml(text)}</textarea></div>`;
}

export function openReplyEditor(app, options = {}) {
  const { reply, text = '', folderId, onDone } = options;
  if (reply && isMediaReply(reply)) {
    openMediaSheet(app, reply, onDone);
    return;
  }
  const editing = !!reply;
  const id = editing ? reply.id : null;
  let messages = editing ? [reply.text || '', ...(Array.isArray(reply.more) ? reply.more : [])] : [String(text ?? '')];
  let folder = editing ? reply.folderId : (folderId ?? (app.lib.folders[0] ? app.lib.folders[0].id : ''));
  folder = folder || '';
  let pinned = editing ? reply.pinned === true : false;
  let last = null; // { k, start, end }
  const heading = editing ? 'Edit Reply' : 'New Reply';
  const placeholderTitle = defaultTitle(messages[0]);

  const html = `<div class="ed"><h2 tabindex="-1" data-heading>${heading}</h2>`
    + `<label class="field">Title<input type="text" data-title maxlength="${titleMax}" autocomplete="off" value="${escapeHtml(editing ? reply.title || '' : '')}" placeholder="${escapeHtml(placeholderTitle === 'Untitled' ? 'Optional' : placeholderTitle)}"></label>`
    + '<div class="msgs" data-msgs></div>'
    + iconTextButton('plus', 'Add Next Message', 'data-act="add-msg"', 'mod')
    + '<h3 class="group-title">In the Keyboard</h3><div class="ed-preview" data-preview></div>'
    + '<h3 class="group-title">Folder</h3><div class="row ed-folders"><div class="lib-folders" data-chips></div>'
    + iconTextButton('plus', 'New Folder', 'data-act="new-folder"', 'mini mod') + '</div>'
    + `<label class="field">Shortcut<input type="text" data-shortcut maxlength="${shortcutMax}" autocomplete="off" autocapitalize="off" autocorrect="off" spellcheck="false" placeholder=";addr" value="${escapeHtml(editing ? reply.shortcut || '' : '')}"></label>`
    + `<p class="hint" data-hint>${shortcutHint}</p>`
    + toggleRow('Pin to the Top', pinned, 'data-act="pin"', 'Pinned replies come first in All and in the&nbsp;keyboard.')
    + `<div class="tray-actions">${capButton('Save', 'data-act="save"', 'accent')}${capButton('Cancel', 'data-act="cancel"', 'mod')}</div>`
    + (editing ? `<div class="tray-actions minor">${iconTextButton('copy', 'Duplicate', 'data-act="duplicate"', 'mod')}${iconTextButton('trash', 'Delete', 'data-act="delete"', 'mod')}</div>` : '')
    + '</div>';

  let sheet;
  const q = (sel) => sheet.dlg.querySelector(sel);
  const boxes = () => Array.from(sheet.dlg.querySelectorAll('textarea[data-msg]'));
  const readBoxes = () => {
    messages = boxes().map((b) => b.value);
  };
  const snapshot = () => JSON.stringify([q('[data-title]').value, boxes().map((b) => b.value), folder, pinned, q('[data-shortcut]').value]);
  let saved = '';
  const isDirty = () => snapshot() !== saved;

  const current = () => app.lib.replies.find((r) => r && r.id === id);

  function checkShortcut() {
    const raw = q('[data-shortcut]').value.trim();
    let error = '';
    if (/\s/.test(raw)) error = 'A shortcut can’t have spaces.';
    else if (raw) {
      const lower = raw.toLowerCase();
      // Any reply but this one, also when it is new and a failed save has
      // already put it in the library.
      const self = id ?? (made && made.id);
      const other = app.lib.replies.find((r) => r && r.id !== self && typeof r.shortcut === 'string' && r.shortcut.toLowerCase() === lower);
      if (other) error = `${raw} already calls up ${other.title}.`;
    }
    const hint = q('[data-hint]');
    if (error) hint.textContent = error;
    else hint.innerHTML = shortcutHint;
    hint.classList.toggle('bad', !!error);
    return error;
  }

  function updatePreview() {
    const texts = boxes().map((b) => b.value);
    texts.forEach((t, k) => {
      const c = q(`[data-chars="${k}"]`);
      if (c) c.textContent = characterCount(t.length);
    });
    const shown = texts.filter((t) => t.trim() !== '');
    const pv = q('[data-preview]');
    if (!shown.length) {
      pv.innerHTML = '<p class="pv-cap">Type a message and it shows up here the way the keyboard will type&nbsp;it.</p>';
      return;
    }
    const title = q('[data-title]').value.trim() || defaultTitle(texts[0]);
    const f = app.lib.folders.find((x) => x.id === folder);
    const badge = shown.length > 1 ? `<span class="r-badges"><span class="badge">${shown.length} Messages</span></span>` : '';
    let out = `<div class="reply pv-key" style="--edge:${folderEdgeColor(safeSwatch(f && f.color))}"><span class="r-title">${escapeHtml(title)}</span>${badge}`;
    shown.forEach((t, k) => {
      out += `<div class="r-text">${shown.length > 1 ? `<span class="pv-tap">Tap ${k + 1}</span> ` : ''}${previewTemplateHtml(t)}</div>`;
    });
    out += '</div>';
    const asks = templateAsks(shown);
    if (asks.length) {
      out += `<p class="pv-cap">The keyboard asks for ${escapeHtml(joinAnd(asks.map((a) => a.label)))} before typing&nbsp;it.</p>`;
    }
    pv.innerHTML = out;
  }

  function renderMessages(focusK) {
    const wrap = q('[data-msgs]');
    wrap.innerHTML = messages.map((m, k) => messageHtml(m, k, messages.length)).join('');
    last = null;
    // The insert bar never takes the focus from the box being typed in.
    wrap.querySelector('.var-bar')?.addEventListener('mousedown', (ev) => ev.preventDefault());
    wrap.querySelectorAll('.var-bar').forEach((bar) => enableScrollRow(bar));
    updatePreview();
    if (focusK !== undefined) boxes()[focusK]?.focus();
  }

  function insertToken(token) {
    let target = null;
    let start;
    let end;
    if (last) {
      target = boxes()[last.k] || null;
      start = last.start;
      end = last.end;
    }
    if (!target) {
      target = boxes()[0];
      start = end = target.value.length;
    }
    start = Math.min(start, target.value.length);
    end = Math.min(Math.max(end, start), target.value.length);
    const ins = tokenInsertion(target.value.slice(0, start), token);
    target.setRangeText(ins, start, end, 'end');
    target.focus({ preventScroll: true });
    const at = start + ins.length;
    target.setSelectionRange(at, at);
    last = { k: Number(target.dataset.msg), start: at, end: at };
    updatePreview();
  }

  // Saves the editor's content into the library. The reply is looked up by id
  // again: a sync run may have replaced it (the new record takes the change)
  // or removed it (the edit comes back as the reply, rather than being lost).
  // A new reply is in the library from its first attempt on, so a failed
  // write followed by another Save does not add it twice.
  let made = null;
  async function saveReply(withToast) {
    const texts = boxes().map((b) => b.value.replace(/\s+$/, ''));
    if (texts[0].trim() === '') {
      showToast('Write the message first');
      boxes()[0].focus();
      return false;
    }
    if (checkShortcut()) {
      q('[data-shortcut]').focus();
      return false;
    }
    const more = texts.slice(1).filter((t) => t.trim() !== '');
    const title = q('[data-title]').value.trim() || defaultTitle(texts[0]);
    const shortcut = q('[data-shortcut]').value.trim();
    const at = nowMs();
    const wantId = editing ? id : made && made.id;
    const index = wantId ? app.lib.replies.findIndex((r) => r && r.id === wantId) : -1;
    let rec;
    if (editing || made) {
      const base = index >= 0 ? app.lib.replies[index] : (made || reply);
      rec = { ...base, title, text: texts[0], folderId: folder, updatedAt: at };
    } else {
      rec = { id: newId(), folderId: folder, title, text: texts[0], kind: 'text', updatedAt: at, createdAt: at };
    }
    if (more.length) rec.more = more;
    else delete rec.more;
    if (pinned) rec.pinned = true;
    else delete rec.pinned;
    if (shortcut) rec.shortcut = shortcut;
    else delete rec.shortcut;
    delete rec.starter;
    if (index >= 0) {
      app.lib.replies[index] = rec;
      if (!editing) made = rec;
      if (!(await saveLib(app))) return false;
    } else {
      // A new reply that cannot be stored is taken out again; the sheet stays open to try again.
      app.lib.replies.unshift(rec);
      if (!(await saveAdded(app, { replies: [rec] }))) return false;
      if (!editing) made = rec;
    }
    saved = snapshot();
    if (onDone) onDone();
    if (withToast) showToast(editing ? 'Saved' : `Added ${title}`);
    return true;
  }

  sheet = openSheet(html, async (act, el) => {
    switch (act) {
      case 'save':
        return saveReply(true);
      case 'cancel':
        if (!isDirty()) return true;
        return confirmDiscard();
      case 'add-msg':
        readBoxes();
        messages.push('');
        renderMessages(messages.length - 1);
        return false;
      case 'remove-msg': {
        readBoxes();
        const k = Number(el.dataset.k);
        if (k > 0 && k < messages.length) messages.splice(k, 1);
        renderMessages();
        return false;
      }
      case 'insert': {
        const token = el.dataset.token;
        if (token === 'fill') {
          const answer = await promptSheet('Fill-In', { placeholder: 'Name', action: 'Insert', max: fillInMax });
          const t = answer === null ? null : fillInToken(answer);
          if (t) insertToken(t);
        } else if (token === 'choice') {
          const answer = await promptSheet('Choice', { placeholder: 'Size: S | M | L', action: 'Insert', max: choiceMax });
          if (answer === null) return false;
          const t = choiceToken(answer);
          if (t) insertToken(t);
          else showToast(choiceHelp);
        } else {
          insertToken(token);
        }
        return false;
      }
      case 'folder':
        folder = el.dataset.folder || '';
        drawChips(sheet.dlg, app, folder);
        updatePreview();
        return false;
      case 'new-folder': {
        const f = await promptNewFolder(app);
        if (f) {
          folder = f.id;
          drawChips(sheet.dlg, app, folder);
          updatePreview();
        }
        return false;
      }
      case 'pin':
        pinned = !pinned;
        setToggle(el, pinned);
        return false;
      case 'duplicate': {
        if (isDirty() && !(await saveReply(false))) return false;
        const rec = current();
        if (!rec) return false;
        const copies = duplicateReplies(app, [rec.id]);
        const saved = await saveAdded(app, { replies: copies });
        if (onDone) onDone();
        if (saved) showToast(`Made a copy of ${rec.title}`);
        return true;
      }
      case 'delete':
        sheet.close();
        deleteReplies(app, [id], onDone);
        return false;
      default:
        return false;
    }
  }, { label: heading, tall: true });

  const dlg = sheet.dlg;
  renderMessages();
  drawChips(dlg, app, folder);
  saved = snapshot();
  guardDiscard(dlg, isDirty, sheet.close);

  const remember = (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLTextAreaElement) || t.dataset.msg === undefined) return;
    last = { k: Number(t.dataset.msg), start: t.selectionStart, end: t.selectionEnd };
  };
  for (const type of ['input', 'keyup', 'click', 'select', 'focusin']) dlg.addEventListener(type, remember);
  dlg.addEventListener('input', (ev) => {
    const t = ev.target;
    if (t instanceof HTMLTextAreaElement || (t instanceof HTMLElement && t.hasAttribute('data-title'))) updatePreview();
    if (t instanceof HTMLElement && t.hasAttribute('data-shortcut')) checkShortcut();
  });
  q('[data-heading]').focus();
  if (!editing) setTimeout(() => boxes()[0]?.focus(), 220);
  return sheet;
}

// ---------------------------------------------------------------------------
// Media sheet

export function openMediaSheet(app, reply, onDone) {
  const id = reply.id;
  const word = mediaLabel(reply);
  const media = reply.media && typeof reply.media === 'object' ? reply.media : null;
  let folder = reply.folderId || '';
  let pinned = reply.pinned === true;

  let facts = '';
  if (media) {
    facts = ` ${Math.round(Number(media.w) || 0)} × ${Math.round(Number(media.h) || 0)}, ${sizeText(media.bytes)}`;
  }
  const picture = media
    ? `<img class="media-pv sheet-media" data-full alt="${escapeHtml(word)}" width="${Math.round(Number(media.w) || 0) || ''}" height="${Math.round(Number(media.h) || 0) || ''}" src="${escapeHtml(mediaUrl(media.file))}">`
    : '';
  const html = `<div class="ed"><h2 tabindex="-1" data-heading>${word}</h2>${picture}`
    + `<p class="hint">Tap it on Lorvi’s keyboard to copy it, then hold the message box and tap&nbsp;Paste.${escapeHtml(facts)}${media ? '.' : ''}</p>`
    + `<label class="field">Name<input type="text" data-title maxlength="${titleMax}" autocomplete="off" placeholder="${word}" value="${escapeHtml(reply.title || '')}"></label>`
    + '<h3 class="group-title">Folder</h3><div class="row ed-folders"><div class="lib-folders" data-chips></div>'
    + iconTextButton('plus', 'New Folder', 'data-act="new-folder"', 'mini mod') + '</div>'
    + toggleRow('Pin to the Top', pinned, 'data-act="pin"', 'Pinned items come first in All and in the&nbsp;keyboard.')
    + `<div class="tray-actions">${capButton('Save', 'data-act="save"', 'accent')}${capButton('Cancel', 'data-act="cancel"', 'mod')}</div>`
    + `<div class="tray-actions minor">${iconTextButton('copy', 'Copy', 'data-act="copy"', 'mod')}${iconTextButton('trash', 'Delete', 'data-act="delete"', 'mod')}</div>`
    + '</div>';

  let sheet;
  const q = (sel) => sheet.dlg.querySelector(sel);
  const snapshot = () => JSON.stringify([q('[data-title]').value, folder, pinned]);
  let saved = '';
  const isDirty = () => snapshot() !== saved;

  sheet = openSheet(html, async (act, el) => {
    switch (act) {
      case 'save': {
        const index = app.lib.replies.findIndex((r) => r && r.id === id);
        const base = index >= 0 ? app.lib.replies[index] : reply;
        const rec = { ...base, title: q('[data-title]').value.trim() || word, folderId: folder, updatedAt: nowMs() };
        if (pinned) rec.pinned = true;
        else delete rec.pinned;
        if (index >= 0) app.lib.replies[index] = rec;
        else app.lib.replies.unshift(rec);
        if (!(await saveLib(app))) return false;
        saved = snapshot();
        if (onDone) onDone();
        return true;
      }
      case 'cancel':
        if (!isDirty()) return true;
        return confirmDiscard();
      case 'copy':
        try {
          await copyMediaToClipboard(media);
          showToast(`${word} copied`);
        } catch {
          showToast(`Couldn’t copy the ${word.toLowerCase()}`);
        }
        return false;
      case 'folder':
        folder = el.dataset.folder || '';
        drawChips(sheet.dlg, app, folder);
        return false;
      case 'new-folder': {
        const f = await promptNewFolder(app);
        if (f) {
          folder = f.id;
          drawChips(sheet.dlg, app, folder);
        }
        return false;
      }
      case 'pin':
        pinned = !pinned;
        setToggle(el, pinned);
        return false;
      case 'delete':
        sheet.close();
        deleteReplies(app, [id], onDone);
        return false;
      default:
        return false;
    }
  }, { label: word });

  drawChips(sheet.dlg, app, folder);
  saved = snapshot();
  guardDiscard(sheet.dlg, isDirty, sheet.close);
  q('[data-heading]').focus();
  if (media && !mediaUrl(media.file)) {
    preloadMediaUrls([media.file]).then(() => {
      const img = sheet.dlg.querySelector('[data-full]');
      const url = mediaUrl(media.file);
      if (img && url) img.src = url;
    }).catch(() => {});
  }
  return sheet;
}

