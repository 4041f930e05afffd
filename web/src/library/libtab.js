// The Library tab: a searchable grid of reply cards with folder chips, four
// sort orders, arrange mode (drag the manual order), select mode with bulk
// actions, and the add sheet.
import { newId, nowMs, countLabel, foldQuery, foldSearchText, injectSwatchStyles, folderEdgeColor, folderDotHtml } from '../base/helpers.js';
import { escapeHtml, icon, capButton, iconTextButton, iconButton, openSheet, promptSheet, showToast } from '../base/ui.js';
import { pickPictures, readClipboardForPaste, mediaUrl, preloadMediaUrls } from '../base/storage.js';
import { plugins } from '../shell/plugins.js';
import { folderByName, addFolder, isMediaReply, mediaLabel, usageCount } from './model.js';
import { highlightMatches, previewTemplateHtml, previewTemplateText, previewSnippet } from './templates.js';
import { openReplyEditor, openMediaSheet, scrollChipIntoView, safeSwatch } from './editor.js';
import { deleteReplies, duplicateReplies, enableDragReorder, applyVisibleOrder, saveAdded } from './ops.js';
import { enableScrollRow } from '../base/scroll-row.js';
import { pickFolder, openFolders } from './folders.js';

export { scrollChipIntoView };

export const libraryPageSize = 120;
export const filterKey = 'lorvi.lib.filter';
export const sortKey = 'lorvi.lib.sort';
export const searchDelayMs = 60;
export const addMediaLimit = 10;

export const sortOrders = [
  { id: 'manual', label: 'Manual', note: 'The order you arrange, pinned first in&nbsp;All.' },
  { id: 'used', label: 'Most Used', note: 'What you type most from the keyboard comes&nbsp;first.' },
  { id: 'edited', label: 'Recently Edited', note: 'Newest changes first.' },
  { id: 'az', label: 'A to Z', note: 'By title.' },
];

const addActions = [
  ['new-reply', 'plus', 'New Reply', 'Text, with fill-ins, dates and follow-up messages if you&nbsp;like.'],
  ['add-media', 'image', 'GIF or Picture', 'From your photos and files. GIFs keep their&nbsp;animation.'],
  ['paste', 'paste', 'Paste From Clipboard', 'A GIF, picture or text you’ve just&nbsp;copied.'],
  ['new-folder', 'folder', 'New Folder', 'A coloured group for replies on one&nbsp;topic.'],
  ['examples', 'plus', 'Example Replies', 'Ready-made sets for sellers, recruiters, support teams and&nbsp;clinics.'],
  ['from-link', 'import', 'From a Shared Link', 'Replies someone sent you as a Lorvi&nbsp;link.'],
];

// Enough cards to fill the window at its usual sizes before the rest of a page
// comes in, until a painted grid has shown how many fill it.
const firstCards = 24;
// The grid as last painted: columns, the least height of a row of cards with
// the gap below it, and its top in the page. Measured while nothing needs
// laying out, just after a frame.
let gridFit = null;

function measureGrid(grid) {
  const cards = grid.children;
  if (!cards.length) return;
  const style = getComputedStyle(grid);
  const columns = style.gridTemplateColumns.split(' ').filter(Boolean).length;
  let height = Infinity;
  for (let i = 0; i < cards.length; i++) height = Math.min(height, cards[i].offsetHeight);
  const top = grid.getBoundingClientRect().top + window.scrollY;
  if (columns > 0 && height > 0) gridFit = { columns, pitch: height + (parseFloat(style.rowGap) || 0), top };
}

// The cards that fill the window from the top of the grid, with a row to
// spare, as far as the last painted grid tells.
function cardsInView() {
  if (!gridFit) return firstCards;
  const { columns, pitch, top } = gridFit;
  const below = Math.max(0, top - window.scrollY);
  const rows = Math.ceil(Math.max(0, window.innerHeight - below) / pitch) + 1;
  return Math.min(libraryPageSize, Math.max(columns, rows * columns));
}
// Longest run of search folding at a time while the tab is idle.
const foldSliceMs = 6;

// Runs fn once the next frame has been painted, or after 100 ms where frames
// are not drawn (a hidden window).
function afterPaint(fn) {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(go, 0));
  setTimeout(go, 100);
}

function readStore(store, key) {
  try {
    return store().getItem(key);
  } catch {
    return null;
  }
}

function writeStore(store, key, value) {
  try {
    store().setItem(key, value);
  } catch {
    // storage unavailable: the choice lasts for this mount
  }
}

const session = () => globalThis.sessionStorage;
const local = () => globalThis.localStorage;

export function storedSort() {
  const s = readStore(local, sortKey);
  return sortOrders.some((o) => o.id === s) ? s : 'manual';
}

// Folded texts of a reply, kept while its texts stay the same, so that a search
// keystroke does not fold the whole library again.
const foldCache = new WeakMap();
const fold = (s) => foldSearchText(String(s ?? ''));
const noMore = [];

function sameTexts(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export function foldedReply(reply) {
  const more = Array.isArray(reply.more) ? reply.more : noMore;
  const hit = foldCache.get(reply);
  if (hit !== undefined && hit.srcTitle === reply.title && hit.srcText === reply.text
    && hit.srcShortcut === reply.shortcut && sameTexts(hit.srcMore, more)) return hit;
  // Each text folded on its own, unjoined: large joined texts cost more to
  // build and to fold than their parts.
  const entry = {
    srcTitle: reply.title, srcText: reply.text, srcShortcut: reply.shortcut, srcMore: more.length ? more.slice() : noMore,
    title: fold(reply.title), text: fold(reply.text), shortcut: fold(reply.shortcut || ''),
    more: more.length ? more.map(fold) : noMore,
  };
  foldCache.set(reply, entry);
  return entry;
}

function holds(f, query) {
  if (f.title.includes(query) || f.text.includes(query) || f.shortcut.includes(query)) return true;
  for (let i = 0; i < f.more.length; i++) if (f.more[i].includes(query)) return true;
  return false;
}

function matches(reply, query) {
  return !query || holds(foldedReply(reply), query);
}

// The folded texts of a kept list, in its order, so that a typing session
// looks each reply's texts up once rather than at every keystroke (its lists
// are dropped whenever the library may have changed).
const foldedOfList = new WeakMap();

function hitsIn(list, query) {
  let folded = foldedOfList.get(list);
  if (!folded) {
    folded = list.map(foldedReply);
    foldedOfList.set(list, folded);
  }
  const hits = [];
  const hitsFolded = [];
  for (let i = 0; i < list.length; i++) {
    if (holds(folded[i], query)) {
      hits.push(list[i]);
      hitsFolded.push(folded[i]);
    }
  }
  foldedOfList.set(hits, hitsFolded);
  return hits;
}

// The library's texts are folded for search a slice at a time once a page of
// cards is in, so that the first keystroke only compares; a keystroke before
// the end folds the rest itself. One walk for the page, over the reply list
// it was last given; it carries on while the tab is away.
const foldedLists = new WeakSet();
let aheadList = null;
let aheadNext = 0;
let aheadTimer = null;

function foldSlice() {
  aheadTimer = null;
  const list = aheadList;
  if (!list) return;
  const until = performance.now() + foldSliceMs;
  while (aheadNext < list.length) {
    const r = list[aheadNext++];
    if (r) foldedReply(r);
    if ((aheadNext & 31) === 0 && performance.now() >= until) break;
  }
  if (aheadNext < list.length) {
    aheadTimer = setTimeout(foldSlice, 0);
  } else {
    foldedLists.add(list);
    aheadList = null;
  }
}

// `now`: the first slice at once (a frame has just been painted).
function foldAhead(replies, now = false) {
  if (foldedLists.has(replies)) return;
  if (replies !== aheadList) {
    aheadList = replies;
    aheadNext = 0;
  }
  if (now) {
    clearTimeout(aheadTimer);
    foldSlice();
  } else if (aheadTimer === null) {
    aheadTimer = setTimeout(foldSlice, 0);
  }
}

/**
 * The shown lists of a typing session, kept per filter, sort and query, so
 * that going back to a query typed before costs no new list and a query that
 * extends an earlier one only searches that one's list.
 * The owner clears it whenever the library may have changed; a different or
 * resized reply list clears it too.
 */
export function createMatchCache() {
  let replies = null;
  let length = -1;
  let lists = new Map();
  const follow = (list) => {
    if (list !== replies || list.length !== length) {
      replies = list;
      length = list.length;
      lists = new Map();
    }
  };
  return {
    clear() {
      replies = null;
      lists = new Map();
    },
    /** The list kept under `key`, or null. */
    peek(list, key) {
      follow(list);
      return lists.get(key) || null;
    },
    shown(list, key, make) {
      follow(list);
      let got = lists.get(key);
      if (got) return got;
      got = make();
      if (lists.size >= 64) lists = new Map();
      lists.set(key, got);
      return got;
    },
  };
}

/** The filter in force: the stored one, or All when it names nothing that is there. */
export function effectiveFilter(lib, filter) {
  if (filter === 'all') return 'all';
  if (filter === 'pinned') return lib.replies.some((r) => r && r.pinned === true) ? 'pinned' : 'all';
  if (filter === 'media') return lib.replies.some((r) => isMediaReply(r)) ? 'media' : 'all';
  return lib.folders.some((f) => f && f.id === filter) ? filter : 'all';
}

const azCollator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

/**
 * The replies to show, in their shown order; `cache` (optional) keeps the
 * lists of a typing session. The list returned must not be changed.
 */
export function shownList(app, options, cache = null) {
  if (!cache || options.mode === 'arrange') return makeShownList(app, options);
  const { filter, sort, query, mode } = options;
  const replies = app.lib.replies;
  const key = (q) => `${mode}\n${filter}\n${sort}\n${q}`;
  return cache.shown(replies, key(query), () => {
    if (!query) return makeShownList(app, options);
    // The order does not hang on the query (every sort is stable, and pinned
    // replies go first in a stable pass), so the hits of a query are the
    // shown list without one, or that of a query it extends, filtered.
    let base = null;
    for (let k = query.length - 1; k > 0 && !base; k--) base = cache.peek(replies, key(query.slice(0, k)));
    if (!base) base = cache.shown(replies, key(''), () => makeShownList(app, { ...options, query: '' }));
    return hitsIn(base, query);
  });
}

function makeShownList(app, { filter, sort, query, mode }) {
  const lib = app.lib;
  const f = effectiveFilter(lib, filter);
  const searching = mode !== 'arrange' && !!query;
  let list = lib.replies.filter((r) => {
    if (!r) return false;
    if (f === 'all') return true;
    if (f === 'pinned') return r.pinned === true;
    if (f === 'media') return isMediaReply(r);
    return r.folderId === f;
  });
  if (mode === 'arrange') return list;
  if (searching) list = list.filter((r) => matches(r, query));
  if (sort === 'used') {
    const n = new Map(list.map((r) => [r, usageCount(app.usage, r.id)]));
    list.sort((a, b) => n.get(b) - n.get(a));
  } else if (sort === 'edited') {
    list.sort((a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0));
  } else if (sort === 'az') {
    list.sort((a, b) => azCollator.compare(String(a.title ?? ''), String(b.title ?? '')));
  }
  if (f === 'all') {
    const pinned = [];
    const rest = [];
    for (const r of list) (r.pinned === true ? pinned : rest).push(r);
    list = pinned.length ? pinned.concat(rest) : rest;
  }
  return list;
}

// Two opposed arrows, drawn like the kit's icons.
const sortIcon = '<svg class="ic" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"><path d="M8 19V5M4 9l4-4 4 4"/><path d="M16 5v14M12 15l4 4 4-4"/></svg>';

function noteRow(iconName, label, note, attributes, trailing = '') {
  return `<button type="button" class="cap row-key" ${attributes}><span class="top">${iconName ? icon(iconName) : ''}<span class="row-text"><span class="row-label">${label}</span><span class="row-note">${note}</span></span>${trailing}</span></button>`;
}

export function mountLibraryTab(el, app) {
  injectSwatchStyles();
  let filter = readStore(session, filterKey) || 'all';
  let sort = storedSort();
  let searchText = '';
  let query = '';
  let mode = 'browse';
  const selection = new Set();
  let shown = [];
  let rendered = 0;
  let observer = null;
  let searchTimer = null;
  let renderToken = 0;
  let alive = true;
  // Search hits between keystrokes; every other render starts afresh, since
  // the library may have changed in between.
  const hitCache = createMatchCache();

  el.innerHTML = '<div class="library">'
    + `<header class="head lib-head"><h1>Library</h1><span class="lib-count" aria-live="polite" data-count></span>${iconTextButton('plus', 'Add', 'data-act="add"', 'accent')}</header>`
    + '<div class="lib-bar" data-bar><label class="search lib-search"><span class="sr">Search the Library</span>' + icon('search')
    + '<input type="search" data-search placeholder="Search Replies" aria-label="Search the Library" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" enterkeyhint="search">'
    + iconButton('close', 'Clear Search', 'data-act="clear-search" hidden', 'mini mod lib-clear') + '</label>'
    + '<div class="lib-folders" role="group" aria-label="Folders" data-chips></div></div>'
    + '<div class="lib-tools row" data-tools></div><div class="lib-body" data-body></div>'
    + '<div class="sel-bar" data-selbar hidden></div></div>';

  const q = (sel) => el.querySelector(sel);
  const stopChipRow = enableScrollRow(q('[data-chips]'));
  const searchBox = q('[data-search]');
  const clearBtn = q('[data-act="clear-search"]');
  const body = q('[data-body]');

  const currentFolder = () => {
    const f = effectiveFilter(app.lib, filter);
    return f !== 'all' && f !== 'pinned' && f !== 'media' ? f : null;
  };
  const setFilter = (value) => {
    filter = value;
    writeStore(session, filterKey, value);
  };
  const setSort = (value) => {
    if (sort !== value) writeStore(local, sortKey, value);
    sort = value;
  };
  // Sheets and Undo toasts outlive a mount: once the shell has mounted the
  // tab anew, the tab shown now is drawn again.
  const refresh = () => {
    if (alive) renderAll();
    else if (app.tab === 'library' && app.refresh) app.refresh();
  };
  const save = async () => {
    try {
      await app.saveLibrary();
      return true;
    } catch {
      // saveLibrary has told the user
      return false;
    }
  };

  // What a bulk action works on: the selected replies that the list shows
  // now, in library order. A selection hidden by the search is left alone.
  const visibleSelection = () => {
    const ids = new Set(shown.filter((r) => selection.has(r.id)).map((r) => r.id));
    return app.lib.replies.filter((r) => r && ids.has(r.id));
  };
  const allShownSelected = () => shown.length > 0 && shown.every((r) => selection.has(r.id));

  function renderChips() {
    const lib = app.lib;
    const f = effectiveFilter(lib, filter);
    const chip = (value, html) => {
      const on = value === f;
      return `<button type="button" class="chip${on ? ' on' : ''}" data-chip="${escapeHtml(value)}" aria-pressed="${on}">${html}</button>`;
    };
    let out = chip('all', '<span>All</span>');
    if (lib.replies.some((r) => r && r.pinned === true)) out += chip('pinned', `${icon('pin')}<span>Pinned</span>`);
    if (lib.replies.some((r) => isMediaReply(r))) out += chip('media', `${icon('image')}<span>GIFs</span>`);
    for (const fo of lib.folders) {
      if (fo) out += chip(fo.id, `${folderDotHtml(safeSwatch(fo.color))}<span title="${escapeHtml(fo.name)}">${escapeHtml(fo.name)}</span>`);
    }
    out += `<button type="button" class="chip" data-act="folders">${icon('folder')}<span>Folders</span></button>`;
    q('[data-chips]').innerHTML = out;
  }

  // A row just made is at its start, where its first chip is in view already:
  // measuring it would only force an early layout of the tab.
  let chipRowAtStart = true;
  function scrollToChip() {
    const row = q('[data-chips]');
    const chip = row.querySelector('.chip.on');
    const atStart = chipRowAtStart;
    chipRowAtStart = false;
    if (atStart && chip === row.firstElementChild) return;
    scrollChipIntoView(row, chip);
  }

  // The pictures of a shown list, found once per list: a typing session
  // keeps its lists, and a keystroke should not look through them again.
  const mediaOfList = new WeakMap();
  function mediaOf(list) {
    let got = mediaOfList.get(list);
    if (!got) {
      got = list.filter((r) => isMediaReply(r));
      mediaOfList.set(list, got);
    }
    return got;
  }

  function unitOf(list) {
    return mediaOf(list).length ? ['item', 'items'] : ['reply', 'replies'];
  }

  function renderMeta() {
    const count = q('[data-count]');
    const tools = q('[data-tools]');
    if (mode === 'select') {
      const n = visibleSelection().length;
      count.textContent = n ? `${countLabel(n, 'item')} selected` : 'Tap items to select them';
      tools.hidden = false;
      tools.innerHTML = capButton(allShownSelected() ? 'Select None' : 'Select All', 'data-act="select-all"', 'mini mod')
        + capButton('Done', 'data-act="done"', 'mini accent');
    } else if (mode === 'arrange') {
      count.textContent = countLabel(shown.length, 'item');
      tools.hidden = false;
      tools.innerHTML = '<span class="note">Drag the handles to&nbsp;reorder.</span>' + capButton('Done', 'data-act="done"', 'mini accent');
    } else {
      const [one, many] = unitOf(shown);
      if (query) count.textContent = shown.length ? `${countLabel(shown.length, one, many)} found` : 'No matches';
      else count.textContent = app.lib.replies.length ? countLabel(shown.length, one, many) : '';
      tools.hidden = !shown.length && !query;
      const label = (sortOrders.find((o) => o.id === sort) || sortOrders[0]).label;
      tools.innerHTML = capButton(`${sortIcon}<span class="label">${label}</span>`, `data-act="sort" aria-label="Sort: ${label}"`, 'mini mod with-icon')
        + (query ? '' : capButton('Arrange', 'data-act="arrange"', 'mini mod'))
        + capButton('Select', 'data-act="select"', 'mini mod');
    }
  }

  function renderSelBar() {
    const bar = q('[data-selbar]');
    if (mode !== 'select') {
      bar.hidden = true;
      bar.innerHTML = '';
      return;
    }
    const picked = visibleSelection();
    const none = picked.length ? '' : ' disabled';
    const allPinned = picked.length > 0 && picked.every((r) => r.pinned === true);
    bar.hidden = false;
    bar.innerHTML = '<div class="sel-keys">'
      + iconTextButton('folder', 'Move', 'data-act="sel-move"' + none, 'mod')
      + iconTextButton('pin', allPinned ? 'Unpin' : 'Pin', 'data-act="sel-pin"' + none, 'mod')
      + iconTextButton('copy', 'Duplicate', 'data-act="sel-dup"' + none, 'mod')
      + (plugins.shareSheet ? iconTextButton('share', 'Share', 'data-act="sel-share"' + none, 'mod') : '')
      + iconTextButton('trash', 'Delete', 'data-act="sel-delete"' + none, 'mod')
      + '</div>';
  }

  function cardHtml(r) {
    const folder = app.lib.folders.find((f) => f && f.id === r.folderId);
    const on = mode === 'select' && selection.has(r.id);
    const pressed = mode === 'select' ? ` aria-pressed="${on}"` : '';
    let inner = '';
    if (on) inner += `<span class="r-check">${icon('check')}</span>`;
    if (r.pinned === true) inner += `<span class="r-pin">${icon('pin')}<span class="sr">Pinned</span></span>`;
    if (isMediaReply(r) && r.media && typeof r.media === 'object') {
      const word = mediaLabel(r);
      const url = r.kind === 'gif' ? mediaUrl(r.media.file) : mediaUrl(r.media.thumb);
      inner += url
        ? `<img class="thumb" loading="lazy" alt="" src="${escapeHtml(url)}">`
        : `<span class="thumb">${icon('image')}</span>`;
      inner += `<span class="r-title">${highlightMatches(r.title, query)}</span>`;
      if (r.title !== word) inner += `<span class="r-badges"><span class="badge">${word}</span></span>`;
    } else {
      const f = query ? foldedReply(r) : null;
      inner += `<span class="r-title">${highlightMatches(r.title, f && f.title.includes(query) ? query : '')}</span>`;
      let msg = r.text;
      let msgQuery = f && f.text.includes(query) ? query : '';
      let which = 0;
      const more = Array.isArray(r.more) ? r.more : [];
      if (f && !f.title.includes(query) && !f.text.includes(query)) {
        const k = f.more.findIndex((m) => m.includes(query));
        if (k >= 0) {
          msg = more[k];
          which = k + 2;
          msgQuery = query;
        }
      }
      // Marking hits costs a fold per text: texts without one are only escaped.
      const lead = which ? `<span class="badge">Message ${which}</span> ` : '';
      inner += `<span class="r-text">${lead}${previewTemplateHtml(previewSnippet(msg), msgQuery)}</span>`;
      let badges = '';
      if (r.shortcut) badges += `<span class="badge mono">${highlightMatches(r.shortcut, f && f.shortcut.includes(query) ? query : '')}</span>`;
      const n = 1 + more.length;
      if (n > 1) badges += `<span class="badge">${n} Messages</span>`;
      if (badges) inner += `<span class="r-badges">${badges}</span>`;
    }
    return `<button type="button" class="reply${on ? ' selected' : ''}" data-id="${escapeHtml(r.id)}" style="--edge:${folderEdgeColor(safeSwatch(folder && folder.color))}"${pressed}>${inner}</button>`;
  }

  function emptyHtml() {
    if (!app.lib.replies.length) {
      return '<div class="empty"><h2>Nothing to Repeat Yet</h2><p>Teach Lorvi a reply and it’ll say it for you, or start from a set of examples written for your kind of&nbsp;work.</p>'
        + `<div class="row">${plugins.openExampleSets ? capButton('Add Example Replies', 'data-act="examples"', 'mod') : ''}${iconTextButton('plus', 'New Reply', 'data-act="new-reply"', 'accent')}</div></div>`;
    }
    if (query) {
      const f = effectiveFilter(app.lib, filter);
      let place;
      if (f === 'all') place = 'your Library';
      else if (f === 'pinned') place = 'Pinned';
      else if (f === 'media') place = 'GIFs and Pictures';
      else {
        const fo = app.lib.folders.find((x) => x && x.id === f);
        place = fo && fo.name ? fo.name : 'this folder';
      }
      return `<div class="empty"><h2>No Matches</h2><p>Nothing in ${escapeHtml(place)} matches “${escapeHtml(searchText.trim())}”.</p>`
        + `<div class="row">${capButton('Clear Search', 'data-act="clear-search"', 'mod')}${f !== 'all' ? capButton('Search All', 'data-act="search-all"', 'mod') : ''}</div></div>`;
    }
    return '<div class="empty"><h2>This Folder Is Empty</h2><p>Add a reply here, or move some in from All with&nbsp;Select.</p>'
      + `<div class="row">${iconTextButton('plus', 'New Reply', 'data-act="new-reply"', 'accent')}</div></div>`;
  }

  function arrangeHtml() {
    const rows = shown.map((r) => {
      const folder = app.lib.folders.find((f) => f && f.id === r.folderId);
      const color = safeSwatch(folder && folder.color);
      const note = isMediaReply(r) ? mediaLabel(r) : previewTemplateText(String(r.text ?? '').split('\n')[0]);
      return `<li class="ar-row" data-id="${escapeHtml(r.id)}"><span class="grip" role="img" aria-label="Drag to Reorder ${escapeHtml(r.title)}">${icon('grip')}</span>`
        + `<span class="ar-key" style="--edge:${folderEdgeColor(color)}">${folderDotHtml(color)}<span class="row-text"><span class="row-label">${escapeHtml(r.title)}</span><span class="row-note">${escapeHtml(note)}</span></span></span></li>`;
    });
    return `<ul class="drag-list" data-arrange>${rows.join('')}</ul>`;
  }

  function appendCards(count = libraryPageSize) {
    const grid = body.querySelector('.lib-grid');
    if (!grid) return;
    const next = shown.slice(rendered, rendered + count);
    grid.insertAdjacentHTML('beforeend', next.map(cardHtml).join(''));
    rendered += next.length;
  }

  // Pages past the first come in as the sentinel nears the view, and go on
  // coming while it stays within reach. The observer only reports a change,
  // so a sentinel that never left the area after a page came in (a window
  // taller than the page, or the end reached again before a frame showed it
  // leave) would bring no more: after each page it is watched afresh, which
  // reports where it is now.
  function watchSentinel() {
    if (rendered >= shown.length) return;
    body.insertAdjacentHTML('beforeend', '<div class="lib-sentinel" data-sentinel aria-hidden="true"></div>');
    const sentinel = body.querySelector('[data-sentinel]');
    const watcher = new IntersectionObserver((entries) => {
      // A report that was on its way when the list was drawn anew is old.
      if (watcher !== observer) return;
      if (!entries[entries.length - 1].isIntersecting) return;
      appendCards();
      if (rendered >= shown.length) {
        watcher.disconnect();
        observer = null;
        sentinel.remove();
        return;
      }
      watcher.unobserve(sentinel);
      watcher.observe(sentinel);
    }, { rootMargin: '900px 0px' });
    observer = watcher;
    watcher.observe(sentinel);
  }

  // A list drawn afresh (the tab opening, a search) shows the cards in view at
  // once and fills in the rest of its first page once that has been painted;
  // any other render keeps the whole page in one step so the scroll position
  // holds.
  async function renderBody(searching = false, fresh = searching) {
    const token = ++renderToken;
    if (observer) observer.disconnect();
    observer = null;
    if (!searching) hitCache.clear();
    shown = shownList(app, { filter, sort, query, mode }, hitCache);
    renderMeta();
    body.classList.toggle('selecting', mode === 'select');
    if (mode === 'arrange') {
      body.innerHTML = arrangeHtml();
      const list = body.querySelector('[data-arrange]');
      enableDragReorder(list, window, async (ids) => {
        app.lib.replies = applyVisibleOrder(app.lib.replies, ids);
        await save();
      });
      return;
    }
    if (!shown.length) {
      body.innerHTML = emptyHtml();
      return;
    }
    const media = mediaOf(shown).filter((r) => r.media && typeof r.media === 'object');
    if (media.length) {
      try {
        await preloadMediaUrls(media.flatMap((r) => [r.media.file, r.media.thumb]));
      } catch {
        // cards show the picture icon where no URL is known
      }
      if (token !== renderToken || !alive) return;
    }
    const first = fresh ? cardsInView() : libraryPageSize;
    rendered = 0;
    body.innerHTML = '<div class="lib-grid"></div>';
    if (fresh && shown.length > first) {
      appendCards(first);
      afterPaint(() => {
        if (token !== renderToken || !alive) return;
        measureGrid(body.querySelector('.lib-grid'));
        appendCards(libraryPageSize - first);
        watchSentinel();
        foldAhead(app.lib.replies, true);
      });
      return;
    }
    appendCards();
    watchSentinel();
    foldAhead(app.lib.replies);
  }

  // The chip row is scrolled once the body is in, so that a first render is
  // laid out once rather than twice.
  function renderAll(fresh = false) {
    renderChips();
    renderSelBar();
    const done = renderBody(false, fresh);
    scrollToChip();
    return done;
  }

  function setMode(next) {
    mode = next;
    selection.clear();
    if (next === 'arrange') {
      setSort('manual');
      searchText = '';
      query = '';
      searchBox.value = '';
      clearBtn.hidden = true;
    }
    renderAll();
  }

  function redrawSelection(card) {
    if (card) {
      const r = app.lib.replies.find((x) => x && x.id === card.getAttribute('data-id'));
      if (r) card.outerHTML = cardHtml(r);
    }
    renderMeta();
    renderSelBar();
  }

  // ---- actions

  async function addMedia(pictures) {
    const list = pictures || [];
    if (!list.length) return;
    const foldersBefore = app.lib.folders.length;
    const folderId = currentFolder() || folderByName(app.lib, 'Saved').id;
    const at = nowMs();
    const made = list.map((media) => {
      const gif = media.mime === 'image/gif';
      return { id: newId(), folderId, title: gif ? 'GIF' : 'Picture', text: '', kind: gif ? 'gif' : 'image', media, updatedAt: at, createdAt: at };
    });
    app.lib.replies.unshift(...made);
    if (!(await saveAdded(app, { replies: made, folders: app.lib.folders.slice(foldersBefore) }))) {
      refresh();
      return;
    }
    refresh();
    if (made.length === 1) {
      openMediaSheet(app, made[0], refresh);
    } else {
      const gifs = made.filter((r) => r.kind === 'gif').length;
      const unit = gifs === made.length ? 'GIF' : gifs === 0 ? 'picture' : 'item';
      showToast(`Added ${countLabel(made.length, unit)}`);
    }
  }

  async function runAdd(action) {
    const folderId = currentFolder() ?? undefined;
    if (action === 'new-reply') {
      openReplyEditor(app, { folderId, onDone: refresh });
    } else if (action === 'add-media') {
      try {
        const { items, skipped } = await pickPictures(addMediaLimit);
        if (items.length) await addMedia(items);
        else if (skipped) showToast('Couldn’t read that file. Try a GIF, PNG or JPEG.');
      } catch {
        showToast('Couldn’t open your photos');
      }
    } else if (action === 'paste') {
      try {
        const got = await readClipboardForPaste();
        if (got && got.media) await addMedia([got.media]);
        else if (got && typeof got.text === 'string' && got.text.trim() !== '') {
          openReplyEditor(app, { text: got.text, folderId, onDone: refresh });
        } else showToast('Nothing to paste. Copy a GIF, picture or text first.');
      } catch {
        showToast('Couldn’t read the clipboard');
      }
    } else if (action === 'new-folder') {
      const name = await promptSheet('New Folder', { placeholder: 'Folder Name', action: 'Add', max: 40 });
      if (!name) return;
      const f = addFolder(app, name);
      if (!(await saveAdded(app, { folders: [f] }))) return;
      setFilter(f.id);
      refresh();
      showToast(`Added ${name}`);
    } else if (action === 'examples') {
      if (plugins.openExampleSets && (await plugins.openExampleSets(app))) refresh();
    } else if (action === 'from-link') {
      if (plugins.addFromLinkSheet) plugins.addFromLinkSheet(app, undefined, refresh);
    }
  }

  function openAddSheet() {
    const rows = addActions
      .filter(([act]) => act !== 'from-link' || plugins.addFromLinkSheet)
      .filter(([act]) => act !== 'examples' || plugins.openExampleSets)
      .map(([act, ic, label, note]) => noteRow(ic, label, note, `data-act="run" data-add="${act}"`))
      .join('');
    openSheet(`<h2>Add to the Library</h2><div class="stack">${rows}</div><div class="tray-actions">${capButton('Cancel', 'data-act="close"', 'mod')}</div>`, (act, btn) => {
      if (act !== 'run') return false;
      const action = btn.dataset.add;
      setTimeout(() => runAdd(action), 0);
      return true;
    }, { label: 'Add to the Library' });
  }

  function openSortSheet() {
    const rows = sortOrders
      .map((o) => noteRow('', o.label, o.note, `data-act="pick-sort" data-sort="${o.id}"${o.id === sort ? ' aria-current="true"' : ''}`, o.id === sort ? icon('check') : ''))
      .join('');
    openSheet(`<h2>Sort Replies</h2><div class="stack">${rows}</div><div class="tray-actions">${capButton('Cancel', 'data-act="close"', 'mod')}</div>`, (act, btn) => {
      if (act !== 'pick-sort') return false;
      setSort(btn.dataset.sort);
      renderBody();
      return true;
    }, { label: 'Sort Replies' });
  }

  async function selectionAction(act) {
    const picked = visibleSelection();
    if (!picked.length) return;
    const n = picked.length;
    if (act === 'sel-move') {
      const to = await pickFolder(app, `Move ${countLabel(n, 'Item')} To`);
      if (!to || !alive) return;
      const at = nowMs();
      for (const r of picked) {
        r.folderId = to;
        r.updatedAt = at;
      }
      await save();
      const f = app.lib.folders.find((x) => x && x.id === to);
      showToast(`Moved ${countLabel(n, 'item')} to ${f && f.name ? f.name : 'the folder'}`);
      setMode('browse');
    } else if (act === 'sel-pin') {
      const unpin = picked.every((r) => r.pinned === true);
      for (const r of picked) {
        if (unpin) delete r.pinned;
        else r.pinned = true;
      }
      await save();
      showToast(`${unpin ? 'Unpinned' : 'Pinned'} ${countLabel(n, 'item')}`);
      setMode('browse');
    } else if (act === 'sel-dup') {
      const copies = duplicateReplies(app, picked.map((r) => r.id));
      if (await saveAdded(app, { replies: copies })) showToast(`Made ${countLabel(copies.length, 'copy', 'copies')}`);
      setMode('browse');
    } else if (act === 'sel-share') {
      if (!plugins.shareSheet) return;
      const folders = new Set(picked.map((r) => r.folderId));
      let name = '';
      if (folders.size === 1) name = app.lib.folders.find((f) => f && f.id === picked[0].folderId)?.name || '';
      if (!name && currentFolder()) name = app.lib.folders.find((f) => f && f.id === currentFolder())?.name || '';
      if (!name && n === 1) name = picked[0].title || '';
      plugins.shareSheet(app, picked, name || 'Replies');
    } else if (act === 'sel-delete') {
      const ids = picked.map((r) => r.id);
      setMode('browse');
      deleteReplies(app, ids, refresh);
    }
  }

  // ---- events

  const onClick = (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const chip = t.closest('[data-chip]');
    if (chip && el.contains(chip)) {
      setFilter(chip.getAttribute('data-chip'));
      selection.clear();
      renderAll();
      return;
    }
    const actEl = t.closest('[data-act]');
    if (actEl && el.contains(actEl)) {
      if (actEl.disabled) return;
      const act = actEl.getAttribute('data-act');
      switch (act) {
        case 'add': openAddSheet(); break;
        case 'new-reply': openReplyEditor(app, { folderId: currentFolder() ?? undefined, onDone: refresh }); break;
        case 'examples': runAdd('examples'); break;
        case 'folders': openFolders(app, refresh); break;
        case 'sort': openSortSheet(); break;
        case 'arrange': setMode('arrange'); break;
        case 'select': setMode('select'); break;
        case 'done': setMode('browse'); break;
        case 'select-all':
          if (allShownSelected()) selection.clear();
          else for (const r of shown) selection.add(r.id);
          renderBody();
          renderSelBar();
          break;
        case 'clear-search':
          searchBox.value = '';
          searchText = '';
          query = '';
          clearBtn.hidden = true;
          clearTimeout(searchTimer);
          searchTimer = null;
          renderBody();
          break;
        case 'search-all':
          setFilter('all');
          renderAll();
          break;
        default:
          if (act.startsWith('sel-')) selectionAction(act);
      }
      return;
    }
    const card = t.closest('.reply[data-id]');
    if (card && body.contains(card)) {
      const id = card.getAttribute('data-id');
      if (mode === 'select') {
        if (selection.has(id)) selection.delete(id);
        else selection.add(id);
        redrawSelection(card);
        return;
      }
      if (mode !== 'browse') return;
      const r = app.lib.replies.find((x) => x && x.id === id);
      if (!r) return;
      if (isMediaReply(r)) openMediaSheet(app, r, refresh);
      else openReplyEditor(app, { reply: r, onDone: refresh });
    }
  };

  const onInput = (ev) => {
    if (ev.target !== searchBox) return;
    searchText = searchBox.value;
    clearBtn.hidden = searchText === '';
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = null;
      query = foldQuery(searchText);
      if (mode === 'arrange') {
        mode = 'browse';
        selection.clear();
        renderAll();
      } else {
        renderBody(true);
      }
    }, searchDelayMs);
  };

  const onKey = (ev) => {
    if (ev.target === searchBox && ev.key === 'Enter') {
      ev.preventDefault();
      searchBox.blur();
    }
  };

  const head = q('.lib-head');
  const bar = q('[data-bar]');
  const onScroll = () => {
    bar.classList.toggle('stuck', window.scrollY > head.offsetHeight - 4);
  };

  el.addEventListener('click', onClick);
  el.addEventListener('input', onInput);
  el.addEventListener('keydown', onKey);
  window.addEventListener('scroll', onScroll, { passive: true });
  const dropResume = app.onResume(() => {
    if (mode === 'browse') renderBody();
  });

  renderAll(true);

  return () => {
    alive = false;
    if (observer) observer.disconnect();
    observer = null;
    window.removeEventListener('scroll', onScroll);
    el.removeEventListener('click', onClick);
    el.removeEventListener('input', onInput);
    el.removeEventListener('keydown', onKey);
    if (dropResume) dropResume();
    stopChipRow();
    clearTimeout(searchTimer);
  };
}
