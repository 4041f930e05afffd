// The Quick Pick window: a search over the replies and clips, at most 60 rows,
// one step per fill-in or choice, and the paste through the native half. A
// reply with several messages pastes its first one and offers the next as a
// "Next" row the following times the window opens.
import { foldText } from '../base/helpers.js';
import { invokeDesktop, listenDesktop, getDesktopInfo } from '../base/bridge.js';
import { escapeHtml, icon, capButton } from '../base/ui.js';
import { preloadMediaUrls, mediaUrl, readMediaBase64, mediaDbRequest, toPngBlob, blobToBase64 } from '../base/storage.js';
import { loadLibrary } from './model.js';
import { loadHistory } from '../clips/history.js';
import { templateAsks, renderTemplate, previewTemplateHtml, previewSnippet } from './templates.js';
import { hotkeyLabel } from '../settings/hotkey-label.js';

export const nextStepWindowMs = 120000;
export const pickMaxRows = 60;

/** White space made single spaces, then the first 120 units (no ellipsis). */
function shorten(text) {
  return String(text ?? '').replace(/\s+/g, ' ').slice(0, 120);
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

/** The file name the paste path is given for a stored picture. */
export function pasteName(mime) {
  if (mime === 'image/gif') return 'lorvi.gif';
  if (mime === 'image/png') return 'lorvi.png';
  return 'lorvi.jpg';
}

export function mountQuickPick(root, _appState, { now = () => Date.now() } = {}) {
  // Data, reloaded at every opening.
  let replies = [];
  let clips = [];
  let folderNames = new Map();
  // Folded search text per reply and clip, made once per load so a keystroke
  // only scans.
  let replyHay = [];
  let clipHay = [];

  let query = '';
  let sel = 0;
  let rows = [];
  let fill = null; // { r, asks, step, values }
  let pending = null; // { r, msgs, next, at }
  let loadSeq = 0;

  document.documentElement.classList.add('pick-window');

  async function loadPickData() {
    const [lib, history] = await Promise.all([loadLibrary(), loadHistory()]);
    replies = Array.isArray(lib.replies) ? lib.replies.filter((r) => r && typeof r === 'object') : [];
    clips = Array.isArray(history.clips) ? history.clips.filter((c) => c && typeof c === 'object') : [];
    folderNames = new Map((lib.folders || []).filter(Boolean).map((f) => [f.id, f.name]));
    replyHay = replies.map((r) => foldText([
      r.title ?? '', r.text ?? '', (Array.isArray(r.more) ? r.more : []).join(' '), r.shortcut || '',
      folderNames.get(r.folderId) ?? '',
    ].join(' ')));
    clipHay = clips.map((c) => foldText(c.text ?? ''));
    matchCache = new Map();
    rowCache = new WeakMap();
    const thumbs = [...replies, ...clips].filter((x) => x.media && x.media.thumb).map((x) => x.media.thumb);
    try {
      await preloadMediaUrls(thumbs);
    } catch (err) {
      // Without the media store the list still shows, only without thumbnails.
      console.warn('[lorvi] could not load thumbnails', err);
    }
  }

  function hasPendingNext() {
    return !!pending && now() - pending.at < nextStepWindowMs && pending.next < pending.msgs.length;
  }

  // Matching indices per folded query. A query that extends an earlier one
  // only scans that one's matches, so typing stays fast on a large library.
  let matchCache = new Map();

  function matchesFor(q) {
    let hit = matchCache.get(q);
    if (hit) return hit;
    let base = null;
    for (let k = q.length - 1; k > 0 && !base; k--) base = matchCache.get(q.slice(0, k)) || null;
    const r = [];
    const c = [];
    if (base) {
      for (const i of base.r) if (replyHay[i].includes(q)) r.push(i);
      for (const i of base.c) if (clipHay[i].includes(q)) c.push(i);
    } else {
      for (let i = 0; i < replyHay.length; i++) if (replyHay[i].includes(q)) r.push(i);
      for (let i = 0; i < clipHay.length; i++) if (clipHay[i].includes(q)) c.push(i);
    }
    if (matchCache.size > 256) matchCache = new Map();
    hit = { r, c };
    matchCache.set(q, hit);
    return hit;
  }

  function pickRows() {
    const q = foldText(query.trim());
    const out = [];
    if (q === '' && hasPendingNext()) out.push({ kind: 'next' });
    const m = q === '' ? null : matchesFor(q);
    const rCount = m ? m.r.length : replies.length;
    const pinned = [];
    const rest = [];
    for (let k = 0; k < rCount && pinned.length < pickMaxRows; k++) {
      const r = replies[m ? m.r[k] : k];
      if (r.pinned === true) pinned.push({ kind: 'reply', r });
      else if (rest.length < pickMaxRows) rest.push({ kind: 'reply', r });
    }
    for (const row of pinned) out.push(row);
    for (const row of rest) { if (out.length >= pickMaxRows) break; out.push(row); }
    const cCount = m ? m.c.length : clips.length;
    for (let k = 0; k < cCount && out.length < pickMaxRows; k++) out.push({ kind: 'clip', c: clips[m ? m.c[k] : k] });
    return out.slice(0, pickMaxRows);
  }

  function thumbHtml(media) {
    return `<img class="pick-thumb" src="${escapeHtml(mediaUrl(media.thumb))}" alt="">`;
  }

  // Inner markup of reply and clip rows, kept until the next load.
  let rowCache = new WeakMap();

  function pickRowHtml(row, i) {
    const on = i === sel;
    const open = `<li role="option" id="pick-${i}" aria-selected="${on}" class="pick-row${row.kind === 'next' ? ' pick-next' : ''}${on ? ' sel' : ''}" data-i="${i}">`;
    const key = row.kind === 'next' ? null : row.r || row.c;
    let inner = key ? rowCache.get(key) : undefined;
    if (inner === undefined) {
      inner = rowInnerHtml(row);
      if (key) rowCache.set(key, inner);
    }
    return open + inner + '</li>';
  }

  function rowInnerHtml(row) {
    let thumb = '';
    let title;
    let second;
    let tag = '';
    if (row.kind === 'next') {
      title = 'Next: ' + escapeHtml(pending.r.title ?? '');
      second = escapeHtml(shorten(pending.msgs[pending.next]));
      tag = `${pending.next + 1} of ${pending.msgs.length}`;
    } else if (row.kind === 'reply') {
      const r = row.r;
      title = escapeHtml(r.title ?? '');
      if ((r.kind === 'gif' || r.kind === 'image') && r.media) {
        thumb = thumbHtml(r.media);
        second = r.kind === 'gif' ? 'GIF' : 'Picture';
      } else {
        second = previewTemplateHtml(previewSnippet(r.text ?? '', 110));
      }
      const more = Array.isArray(r.more) ? r.more.length : 0;
      if (more > 0) tag = `${more + 1} Messages`;
    } else {
      const c = row.c;
      if (c.media) {
        thumb = thumbHtml(c.media);
        title = c.kind === 'gif' ? 'GIF' : 'Picture';
      } else {
        title = escapeHtml(shorten(c.text));
      }
      second = 'Clip';
    }
    return `${thumb}<div class="pick-text"><b>${title}</b><span>${second}</span></div>`
      + (tag ? `<span class="pick-tag">${tag}</span>` : '');
  }

  function drawPickList() {
    const list = root.querySelector('#pick-list');
    const input = root.querySelector('[data-search]');
    if (!list) return;
    rows = pickRows();
    if (sel > rows.length - 1) sel = Math.max(0, rows.length - 1);
    if (rows.length) {
      list.innerHTML = rows.map(pickRowHtml).join('');
    } else {
      list.innerHTML = replies.length || clips.length
        ? '<li class="pick-empty">Nothing matches that. Try fewer&nbsp;words.</li>'
        : '<li class="pick-empty">Your Library and Clips are empty. Open Lorvi to add your first&nbsp;reply.</li>';
    }
    if (input) input.setAttribute('aria-activedescendant', rows.length ? `pick-${sel}` : '');
    // Scroll as little as needed; the first row only needs the top.
    if (sel === 0) list.scrollTop = 0;
    else list.querySelector('.sel')?.scrollIntoView({ block: 'nearest' });
  }

  function fillHotkey() {
    const el = root.querySelector('[data-hotkey]');
    if (el) el.innerHTML = `<kbd>${escapeHtml(hotkeyLabel())}</kbd> Open`;
  }

  function showPickList(freshInfo = false) {
    fill = null;
    root.innerHTML = '<section class="pick" aria-label="Quick Pick">'
      + '<label class="search pick-search"><span class="sr">Search Replies and Clips</span>' + icon('search')
      + `<input type="search" placeholder="Search Replies and Clips" value="${escapeHtml(query)}" data-search`
      + ' autocomplete="off" spellcheck="false" role="combobox" aria-expanded="true" aria-controls="pick-list" aria-activedescendant="">'
      + '</label>'
      + '<ul class="pick-list" id="pick-list" role="listbox" aria-label="Replies and Clips"></ul>'
      + '<p class="pick-foot"><span><kbd>Enter</kbd> Paste</span><span><kbd>Esc</kbd> Close</span><span data-hotkey></span></p>'
      + '</section>';
    drawPickList();
    const input = root.querySelector('[data-search]');
    input.focus();
    input.select();
    fillHotkey();
    // A fresh read at each opening, so a shortcut changed in Settings shows;
    // a failure keeps what is known (or the default).
    getDesktopInfo(freshInfo).then(fillHotkey, fillHotkey);
  }

  function showFillStep() {
    const { r, asks, step } = fill;
    const ask = asks[step];
    const title = escapeHtml(r.title ?? '');
    const last = step === asks.length - 1;
    let body;
    if (ask.options) {
      body = `<h2>Choose the ${escapeHtml(ask.label)}</h2><div class="pick-choices">`
        + ask.options.map((o, i) => capButton(`<kbd>${i + 1}</kbd> ${escapeHtml(o)}`, `data-choice="${escapeHtml(o)}"`, 'mod')).join('')
        + '</div>';
    } else {
      body = `<label><h2>Type the ${escapeHtml(ask.label)}</h2>`
        + `<input data-fill autocomplete="off" spellcheck="false" placeholder="${escapeHtml(ask.label)}"></label>`;
    }
    root.innerHTML = `<section class="pick pick-fill" aria-label="Fill In ${title}">`
      + `<p class="pick-step">${title}${asks.length > 1 ? `, ${step + 1} of ${asks.length}` : ''}</p>`
      + body
      + '<div class="pick-acts">' + capButton('Back', 'data-act="back"', 'mod')
      + (ask.options ? '' : capButton(last ? 'Paste' : 'Next', 'data-act="next"', 'accent'))
      + '</div></section>';
    // Only a fill-in takes the focus: a focused choice would answer an Enter
    // (or one still held from the step before) with its option.
    root.querySelector('[data-fill]')?.focus();
  }

  function showFooterError(err) {
    const foot = root.querySelector('.pick-foot');
    if (foot) foot.textContent = errorText(err);
  }

  async function pictureForPaste(media) {
    if (media.mime === 'image/webp') {
      // The paste path cannot decode WebP; hand it a PNG.
      const blob = await mediaDbRequest('get', media.file);
      if (!blob) throw new Error('The picture is missing');
      return { base64: await blobToBase64(await toPngBlob(blob)), name: 'lorvi.png' };
    }
    return { base64: await readMediaBase64(media.file), name: pasteName(media.mime) };
  }

  /** Pastes text or a picture; true when the native side took it (even with nothing typed). */
  async function pasteContent(text, media) {
    try {
      if (media) await invokeDesktop('pick_paste', await pictureForPaste(media));
      else await invokeDesktop('pick_paste', { text });
      return true;
    } catch (err) {
      showFooterError(err);
      return false;
    }
  }

  async function pasteReply(r, answers) {
    const first = clips.find((c) => !c.media);
    const clip = first ? first.text : undefined;
    const at = now();
    const msgs = [r.text ?? '', ...(Array.isArray(r.more) ? r.more : [])]
      .map((m) => renderTemplate(m, answers, { now: at, clip }).text);
    // Only a paste that went through starts (or ends) the run of messages, so
    // a failed first message is not followed by a "Next" for the second.
    if (!(await pasteContent(msgs[0]))) return;
    pending = msgs.length > 1 ? { r, msgs, next: 1, at: now() } : null;
  }

  async function choosePickRow(row) {
    if (!row) return;
    if (row.kind === 'next') {
      const p = pending;
      if (!p || p.next >= p.msgs.length) return;
      const i = p.next;
      // The run moves on only when this message was pasted.
      if (!(await pasteContent(p.msgs[i]))) return;
      if (pending !== p) return;
      p.next = i + 1;
      p.at = now();
      if (p.next >= p.msgs.length) pending = null;
      return;
    }
    if (row.kind === 'clip') {
      await pasteContent(row.c.text ?? '', row.c.media || null);
      return;
    }
    const r = row.r;
    if ((r.kind === 'gif' || r.kind === 'image') && r.media) {
      await pasteContent('', r.media);
      return;
    }
    const asks = templateAsks([r.text ?? '', ...(Array.isArray(r.more) ? r.more : [])]);
    if (asks.length) {
      fill = { r, asks, step: 0, values: {} };
      showFillStep();
    } else {
      await pasteReply(r, {});
    }
  }

  function answerStep(value) {
    if (!fill) return;
    const ask = fill.asks[fill.step];
    const v = String(value ?? '').trim();
    fill.values[ask.label.toLowerCase()] = v === '' ? ask.label : v;
    if (fill.step < fill.asks.length - 1) {
      fill.step++;
      showFillStep();
      return;
    }
    const { r, values } = fill;
    showPickList();
    pasteReply(r, values);
  }

  function onKey(ev) {
    if (ev.isComposing) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      if (fill) showPickList();
      else invokeDesktop('hide_pick').catch(() => {});
      return;
    }
    if (fill) {
      const ask = fill.asks[fill.step];
      if (!ask.options && ev.key === 'Enter') {
        ev.preventDefault();
        answerStep(root.querySelector('[data-fill]')?.value ?? '');
      } else if (ask.options && /^[1-9]$/.test(ev.key) && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
        const n = Number(ev.key);
        if (ask.options.length >= n) {
          ev.preventDefault();
          answerStep(ask.options[n - 1]);
        }
      }
      return;
    }
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (!rows.length) return;
      sel = ev.key === 'ArrowDown' ? (sel + 1) % rows.length : (sel - 1 + rows.length) % rows.length;
      drawPickList();
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      choosePickRow(rows[sel]);
    } else {
      // Typing always lands in the search field.
      const input = root.querySelector('[data-search]');
      if (input && document.activeElement !== input && !ev.ctrlKey && !ev.metaKey && !ev.altKey
        && (ev.key.length === 1 || ev.key === 'Backspace' || ev.key === 'Delete')) {
        input.focus();
      }
    }
  }

  function onInput(ev) {
    const t = ev.target;
    if (!(t instanceof Element) || !t.hasAttribute('data-search')) return;
    query = t.value;
    sel = 0;
    drawPickList();
  }

  function onClick(ev) {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const rowEl = t.closest('[data-i]');
    if (rowEl && !fill) {
      sel = Number(rowEl.getAttribute('data-i'));
      drawPickList();
      choosePickRow(rows[sel]);
      return;
    }
    const choice = t.closest('[data-choice]');
    if (choice) {
      answerStep(choice.getAttribute('data-choice'));
      return;
    }
    const act = t.closest('[data-act]');
    if (!act || !fill) return;
    if (act.getAttribute('data-act') === 'back') {
      if (fill.step > 0) {
        fill.step--;
        showFillStep();
      } else {
        showPickList();
      }
    } else if (act.getAttribute('data-act') === 'next') {
      answerStep(root.querySelector('[data-fill]')?.value ?? '');
    }
  }

  // Reload and redraw; of two openings in quick succession the later one draws.
  async function open(freshInfo) {
    const seq = ++loadSeq;
    await loadPickData();
    if (seq !== loadSeq) return;
    showPickList(freshInfo);
  }

  root.addEventListener('input', onInput);
  root.addEventListener('click', onClick);
  document.addEventListener('keydown', onKey);
  listenDesktop('lorvi://pick-open', () => {
    query = '';
    sel = 0;
    open(true);
  }).catch(() => {});
  open(false);

  return () => {
    root.removeEventListener('input', onInput);
    root.removeEventListener('click', onClick);
    document.removeEventListener('keydown', onKey);
  };
}
