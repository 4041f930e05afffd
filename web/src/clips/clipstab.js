// The Clips tab: the clip history newest first with pinned clips on top, a
// search, one-tap copy, a sheet per clip (Copy, Keep in Library, Pin, Delete
// with Undo), Paste from the clipboard, how long clips stay, and Clear Clips.
import { foldText, newId, nowMs } from '../base/helpers.js';
import {
  escapeHtml, icon, capButton, iconButton, openSheet, confirmSheet, showToast, relativeTime,
} from '../base/ui.js';
import {
  mediaUrl, preloadMediaUrls, readClipboardForPaste, copyTextToClipboard, copyMediaToClipboard, deleteMediaFiles,
} from '../base/storage.js';
import { folderByName, defaultTitle } from '../library/model.js';
import { addClip, defaultKeepDays } from './history.js';

export const keepDaysChoices = [
  { days: 1, label: '1 Day' },
  { days: 7, label: '7 Days' },
  { days: 30, label: '30 Days' },
  { days: 90, label: '90 Days' },
  { days: 182, label: '6 Months' },
  { days: 365, label: '1 Year' },
];

export const clipSourceLabels = {
  keyboard: 'Keyboard',
  share: 'Share Sheet',
  shortcut: 'Shortcut',
  app: 'Pasted Here',
  desktop: 'Computer',
};

/** A deleted picture clip's files stay this long, so that Undo brings it back whole. */
export const clipMediaCleanupMs = 5500;

export function keepDaysText(days) {
  if (days === 1) return 'a day';
  if (days === 182) return 'six months';
  if (days === 365) return 'a year';
  return `${days} days`;
}

export function sourceLabel(source) {
  return typeof source === 'string' && Object.prototype.hasOwnProperty.call(clipSourceLabels, source)
    ? clipSourceLabels[source] : '';
}

export function keepDaysOf(history) {
  return typeof history.keepDays === 'number' ? history.keepDays : defaultKeepDays;
}

function isPicture(clip) {
  return !!(clip && clip.media && typeof clip.media === 'object');
}

function pictureWord(clip) {
  return clip.kind === 'gif' || (clip.media && clip.media.mime === 'image/gif') ? 'GIF' : 'Picture';
}

/** The clips matching a search text: pinned ones first, each group in history order. */
export function clipsFor(history, search) {
  const f = foldText(String(search ?? '').trim());
  const hits = history.clips.filter((c) => c && (!f || foldText(String(c.text ?? '')).includes(f)));
  return [...hits.filter((c) => c.pinned === true), ...hits.filter((c) => c.pinned !== true)];
}

// Picture files of clips that nothing else names any longer.
function unusedFiles(app, clips) {
  const used = new Set();
  for (const r of (app.lib && app.lib.replies) || []) if (r && r.media) used.add(r.media.file).add(r.media.thumb);
  for (const c of app.history.clips) if (c && c.media) used.add(c.media.file).add(c.media.thumb);
  const out = [];
  for (const c of clips) {
    if (!isPicture(c)) continue;
    for (const n of [c.media.file, c.media.thumb]) {
      if (typeof n === 'string' && n !== '' && !used.has(n) && !out.includes(n)) out.push(n);
    }
  }
  return out;
}

const howCard = '<div class="how cap"><span class="top"><h3>How Clips Get Here</h3><ul>'
  + '<li><b>From the keyboard.</b> With Full Access on, Lorvi saves what you last copied each time its keyboard opens. Its Save key does it on&nbsp;demand.</li>'
  + '<li><b>From the share sheet.</b> Share text, a link, a GIF or a picture to Lorvi from any&nbsp;app.</li>'
  + '<li><b>From a Shortcut.</b> Get Clipboard, then Save to Lorvi, on Back Tap or the Action&nbsp;Button.</li>'
  + '<li><b>From here.</b> Tap Paste at the&nbsp;top.</li></ul>';

export function mountClipsTab(el, app) {
  let search = '';
  let alive = true;

  function rowHtml(c) {
    const pic = isPicture(c);
    const word = pic ? pictureWord(c) : '';
    const label = 'Copy: ' + (pic ? word : String(c.text ?? '').slice(0, 80));
    const thumb = pic ? `<img class="clip-thumb" loading="lazy" alt="${word}" data-thumb="${escapeHtml(c.media.thumb || '')}">` : '';
    const src = sourceLabel(c.source);
    const note = (c.pinned === true ? `${icon('pin')} Pinned. ` : '') + escapeHtml(src);
    return `<li class="clip${c.pinned === true ? ' pinned' : ''}">`
      + `<button type="button" class="cap row-key clip-key" data-copy="${escapeHtml(c.id)}" aria-label="${escapeHtml(label)}"><span class="top">${thumb}`
      + `<span class="row-text"><span class="clip-text">${pic ? word : escapeHtml(c.text ?? '')}</span><span class="row-note">${note}</span></span>`
      + `<span class="clip-time">${escapeHtml(relativeTime(Number(c.at) || 0))}</span></span></button>`
      + iconButton('more', 'More for this clip', `data-more="${escapeHtml(c.id)}"`, 'mini mod clip-more')
      + '</li>';
  }

  function listHtml() {
    const clips = clipsFor(app.history, search);
    if (clips.length) return `<ul class="clips">${clips.map(rowHtml).join('')}</ul>`;
    if (app.history.clips.length) return `<p class="empty">Nothing matches “${escapeHtml(search)}”.</p>`;
    return '<p class="empty">No clips yet. Copy something, then open Lorvi’s keyboard, and it lands&nbsp;here.</p>';
  }

  function cardHtml() {
    return howCard + `<p>Passwords and one-time codes are never kept. Clips older than ${keepDaysText(keepDaysOf(app.history))} let themselves out, unless you pin&nbsp;them.</p></span></div>`;
  }

  async function loadThumbs() {
    const clips = app.history.clips.filter(isPicture);
    try {
      await preloadMediaUrls(clips.map((c) => c.media.thumb));
    } catch {
      // images without a URL are removed below
    }
    if (!alive) return;
    for (const img of el.querySelectorAll('img.clip-thumb[data-thumb]')) {
      const url = mediaUrl(img.getAttribute('data-thumb'));
      if (url) img.src = url;
      else img.remove();
    }
  }

  function render() {
    const n = app.history.clips.length;
    const keep = keepDaysOf(app.history);
    const choices = keepDaysChoices
      .map((k) => {
        const on = k.days === keep;
        return capButton(k.label, `role="radio" aria-checked="${on}" data-keep="${k.days}"`, on ? 'mini sel down' : 'mini');
      })
      .join('');
    el.innerHTML = '<div class="clips-tab">'
      + `<header class="head"><h1>Clips</h1>${capButton(`${icon('paste')}<span class="label">Paste</span>`, 'data-act="paste"', 'accent with-icon')}</header>`
      + (n ? `<label class="search"><span class="sr">Search Clips</span>${icon('search')}<input type="search" data-search placeholder="Search Clips" enterkeyhint="search" autocomplete="off" value="${escapeHtml(search)}"></label>` : '')
      + `<div data-list>${listHtml()}</div>`
      + (n < 4 ? cardHtml() : '')
      + `<h2 class="group-title">Keep Clips For</h2><div class="seg three" role="radiogroup" aria-label="Keep Clips For">${choices}</div>`
      + (n ? `<div class="row wrap spaced">${capButton('Clear Clips', 'data-act="clear"', 'mod')}</div>` : '')
      + (n >= 4 ? cardHtml() : '')
      + '</div>';
    loadThumbs();
  }

  function renderList() {
    const list = el.querySelector('[data-list]');
    if (list) list.innerHTML = listHtml();
    loadThumbs();
  }

  // An Undo may come after the shell has mounted the tab anew (a capture
  // re-renders it): then the tab that is shown now is drawn again.
  const full = () => {
    if (alive) render();
    else if (app.tab === 'clips' && app.refresh) app.refresh();
  };

  async function saveHistory() {
    try {
      await app.saveHistory();
    } catch {
      // saveHistory has told the user; the history stays in memory
    }
  }

  const find = (id) => app.history.clips.find((c) => c && c.id === id);

  async function copyClip(c) {
    try {
      if (isPicture(c)) {
        await copyMediaToClipboard(c.media);
        showToast('Copied. Paste it into any chat.');
      } else {
        await copyTextToClipboard(String(c.text ?? ''));
        showToast('Copied');
      }
    } catch {
      showToast('Couldn’t copy that');
    }
  }

  async function keepInLibrary(c) {
    const folder = folderByName(app.lib, 'Saved');
    const at = nowMs();
    const pic = isPicture(c);
    const reply = {
      id: newId(), folderId: folder.id, title: pic ? pictureWord(c) : defaultTitle(c.text), text: pic ? '' : String(c.text ?? ''),
      kind: c.kind || 'text', updatedAt: at, createdAt: at,
    };
    if (pic) reply.media = c.media;
    app.lib.replies.unshift(reply);
    app.history.clips = app.history.clips.filter((x) => x !== c);
    try {
      await app.saveLibrary();
    } catch {
      // saveLibrary has told the user. The clip stays a clip: the history is
      // not written without it while the reply is not stored.
      app.lib.replies = app.lib.replies.filter((r) => r !== reply);
      if (!app.history.clips.includes(c)) {
        const i = app.history.clips.findIndex((x) => (Number(x.at) || 0) < (Number(c.at) || 0));
        app.history.clips.splice(i < 0 ? app.history.clips.length : i, 0, c);
      }
      full();
      return;
    }
    await saveHistory();
    showToast('Kept in ' + folder.name);
    full();
  }

  async function deleteClip(c) {
    app.history.clips = app.history.clips.filter((x) => x !== c);
    await saveHistory();
    full();
    let undone = false;
    showToast('Clip deleted', async () => {
      undone = true;
      // Back in its place by time; anything captured meanwhile stays. A clip
      // that is back already (sync) is not added twice.
      if (!app.history.clips.some((x) => x && x.id === c.id)) {
        app.history.clips.push(c);
        app.history.clips.sort((a, b) => (Number(b.at) || 0) - (Number(a.at) || 0));
      }
      await saveHistory();
      full();
    });
    if (isPicture(c)) {
      setTimeout(() => {
        if (undone) return;
        const names = unusedFiles(app, [c]);
        if (names.length) deleteMediaFiles(names).catch(() => {});
      }, clipMediaCleanupMs);
    }
  }

  function openClipSheet(c) {
    const pic = isPicture(c);
    const title = pic ? pictureWord(c) : 'Clip';
    const body = pic
      ? `<img class="sheet-media" alt="${pictureWord(c)}" data-full src="${escapeHtml(mediaUrl(c.media.file))}">`
      : `<p class="sheet-text">${escapeHtml(c.text ?? '')}</p>`;
    const line = `${escapeHtml(sourceLabel(c.source) || 'Saved')}, ${escapeHtml(relativeTime(Number(c.at) || 0))}.`;
    const btn = (label, ic, act) => capButton(`${icon(ic)}<span class="label">${label}</span>`, `data-act="${act}"`, 'mod with-icon');
    const html = `<h2>${title}</h2>${body}<p class="fine">${line}</p><div class="stack">`
      + btn('Copy', 'copy', 'copy') + btn('Keep in Library', 'library', 'keep')
      + btn(c.pinned === true ? 'Unpin' : 'Pin So It Stays', 'pin', 'pin') + btn('Delete', 'trash', 'delete')
      + '</div>';
    const sheet = openSheet(html, async (act) => {
      if (act === 'copy') await copyClip(c);
      else if (act === 'keep') await keepInLibrary(c);
      else if (act === 'pin') {
        if (c.pinned === true) c.pinned = false;
        else c.pinned = true;
        await saveHistory();
        full();
      } else if (act === 'delete') await deleteClip(c);
      else return false;
      return true;
    }, { label: 'Clip' });
    if (pic && !mediaUrl(c.media.file)) {
      preloadMediaUrls([c.media.file]).then(() => {
        const img = sheet.dlg.querySelector('[data-full]');
        const url = mediaUrl(c.media.file);
        if (img && url) img.src = url;
      }).catch(() => {});
    }
  }

  async function paste() {
    try {
      const got = await readClipboardForPaste();
      if (got && got.media) {
        addClip(app.history, {
          id: newId(), text: '', at: nowMs(), source: 'app', kind: got.media.mime === 'image/gif' ? 'gif' : 'image', media: got.media,
        });
      } else if (got && typeof got.text === 'string' && got.text.trim() !== '') {
        addClip(app.history, { id: newId(), text: got.text, at: nowMs(), source: 'app', kind: 'text' });
      } else {
        showToast('The clipboard is empty');
        return;
      }
    } catch {
      showToast('Lorvi couldn’t read the clipboard');
      return;
    }
    await saveHistory();
    full();
  }

  async function clearClips() {
    const pinned = app.history.clips.filter((c) => c && c.pinned === true).length;
    const others = app.history.clips.length - pinned;
    const text = pinned ? `Pinned clips stay. The other ${others.toLocaleString()} go.` : 'Every clip goes. This can’t be undone.';
    const act = await confirmSheet('Clear Clips?', text, [
      { label: 'Clear Clips', act: 'clear', cls: 'accent' },
      { label: 'Cancel', act: 'close', cls: 'mod' },
    ]);
    if (act !== 'clear') return;
    const removed = app.history.clips.filter((c) => !(c && c.pinned === true));
    app.history.clips = app.history.clips.filter((c) => c && c.pinned === true);
    await saveHistory();
    const names = unusedFiles(app, removed);
    if (names.length) deleteMediaFiles(names).catch(() => {});
    full();
  }

  const onClick = (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const hit = t.closest('[data-copy],[data-more],[data-keep],[data-act]');
    if (!hit || !el.contains(hit)) return;
    if (hit.hasAttribute('data-copy')) {
      const c = find(hit.getAttribute('data-copy'));
      if (c) copyClip(c);
    } else if (hit.hasAttribute('data-more')) {
      const c = find(hit.getAttribute('data-more'));
      if (c) openClipSheet(c);
    } else if (hit.hasAttribute('data-keep')) {
      const days = Number(hit.getAttribute('data-keep'));
      if (!keepDaysChoices.some((k) => k.days === days)) return;
      app.history.keepDays = days;
      app.history.keepDaysAt = nowMs(); // so sync keeps this choice over an older one
      saveHistory().then(full);
    } else {
      const act = hit.getAttribute('data-act');
      if (act === 'paste') paste();
      else if (act === 'clear') clearClips();
    }
  };

  const onInput = (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLInputElement) || !t.hasAttribute('data-search')) return;
    search = t.value;
    renderList();
  };

  el.addEventListener('click', onClick);
  el.addEventListener('input', onInput);
  const dropResume = app.onResume(full);
  render();

  return () => {
    alive = false;
    el.removeEventListener('click', onClick);
    el.removeEventListener('input', onInput);
    if (dropResume) dropResume();
  };
}
