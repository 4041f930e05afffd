// The share sheets: the offer to turn sync on, "Share as a Link", "Link
// Ready", "Shared Links" and "Add From a Link". Every title and text that
// comes from a pack or the service is escaped before it goes into markup.

import {
  escapeHtml, capButton, openSheet, confirmSheet, showToast, flashLabel, isolate, isolateHtml,
} from '../base/ui.js';
import { countLabel } from '../base/helpers.js';
import { copyTextToClipboard, shareUrl, canShareUrl } from '../base/storage.js';
import { packLimits, isNetworkError } from './api.js';
import { plugins } from '../shell/plugins.js';
import {
  PackError, makePackLink, loadSharedLinks, revokeSharedLink, openPackLink, addPackToLibrary, linkOfRecord,
  parsePackLink, packLinkBase, packTitleMax, packListShown, isPictureKind, cutText, packFetchMs,
} from './share.js';
import { base64urlEncode } from '../base/helpers.js';

export const sealingMs = 60000;

// ---------------------------------------------------------------------------
// Helpers

function syncIsOn() {
  if (plugins.syncOn) return !!plugins.syncOn();
  return !!(plugins.currentSyncApi && plugins.currentSyncApi());
}

/** The text the user sees for a failure; the sync controller's wording when it is there. */
export function shareErrorText(error) {
  if (plugins.syncErrorText) return plugins.syncErrorText(error);
  if (!(error instanceof Error)) return 'Sync didn’t work. Try again.';
  if (error.name === 'SyncError') {
    if (error.status === 429 || error.status === 503) return 'The sync server is busy. Try again later.';
    return error.message && error.message !== error.code ? error.message : 'Sync didn’t work. Try again.';
  }
  if (isNetworkError(error) || error instanceof TypeError) return 'Can’t reach the sync server. Check your connection.';
  return error.message;
}

export function packDateText(ms) {
  return new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

export function packDateTimeText(ms) {
  return new Date(ms).toLocaleString(undefined, { day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' });
}

const countText = (n, media) => (media ? countLabel(n, 'item') : countLabel(n, 'reply', 'replies'));
// "these 3 replies", or "this reply" for one.
const theseText = (n, media) => (n === 1 ? `this ${media ? 'item' : 'reply'}` : `these ${countText(n, media)}`);

/** Sets a button's label, returning a function that puts the old one back. */
function holdLabel(button, text, ms) {
  const top = button.querySelector(':scope > .top') || button;
  const was = top.textContent;
  top.textContent = text;
  let done = false;
  const restore = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (button.isConnected) top.textContent = was;
  };
  const timer = setTimeout(restore, ms);
  return restore;
}

async function copyLink(link, button) {
  try {
    await copyTextToClipboard(link);
  } catch {
    showToast('Couldn’t copy the link');
    return false;
  }
  if (button) flashLabel(button, 'Copied');
  return true;
}

/** Offers the link to the platform's share sheet, else copies it. */
export async function shareOrCopy(link, title, button) {
  if (await shareUrl(link, title)) return;
  await copyLink(link, button);
}

// ---------------------------------------------------------------------------
// Sharing needs sync

/**
 * True when sync is on; otherwise offers to turn it on and gives false. When
 * the user turns sync on from the offer, `then` runs once the recovery kit has
 * been put away, so the flow goes on where it stopped.
 */
export async function needSyncForSharing(app, then) {
  if (syncIsOn()) return true;
  const choice = await confirmSheet('Sharing Uses Sync',
    'A link is kept on Lorvi’s server for the days you choose, encrypted so only people who have the link can read it. Turn on sync to make&nbsp;one.',
    [{ label: 'Turn On Sync', act: 'on', cls: 'accent' }, { label: 'Not Now', act: 'close', cls: 'mod' }]);
  if (choice === 'on' && plugins.syncAction) {
    plugins.syncAction(app, 'on', typeof then === 'function' ? { then: () => { if (syncIsOn()) then(); } } : undefined);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Share as a Link

function daysHtml(chosen) {
  return packLimits.days.map((d) => capButton(countLabel(d, 'Day'),
    `data-act="days-${d}" role="radio" aria-checked="${d === chosen ? 'true' : 'false'}"`,
    d === chosen ? 'mini sel down' : 'mini')).join('');
}

export async function shareSheet(app, replies, name) {
  const list = Array.isArray(replies) ? replies.filter(Boolean) : [];
  if (!list.length) return;
  // Turned on from the offer: back here with the same replies and name.
  if (!(await needSyncForSharing(app, () => shareSheet(app, list, name)))) return;
  const media = list.some((r) => isPictureKind(r.kind) && r.media);
  let days = 7;
  const html = '<h2>Share as a Link</h2>'
    + `<p>Anyone with the link can read and copy ${theseText(list.length, media)}, and they don’t need an app. It’s encrypted, and it stops working when it expires or you revoke&nbsp;it.</p>`
    + `<label class="field">Name<input type="text" name="title" value="${escapeHtml(cutText(name ?? '', packTitleMax))}" maxlength="${packTitleMax}" autocomplete="off" enterkeyhint="done"></label>`
    + '<p class="field-label" id="share-days-label">Expires After</p>'
    + `<div class="seg share-days" role="radiogroup" aria-labelledby="share-days-label">${daysHtml(days)}</div>`
    + `<div class="tray-actions">${capButton('Create Link', 'data-act="create"', 'accent')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
  const sheet = openSheet(html, async (act, el, dlg) => {
    if (act.startsWith('days-')) {
      const d = Number(act.slice(5));
      if (packLimits.days.includes(d)) days = d;
      dlg.querySelector('.share-days').innerHTML = daysHtml(days);
      return false;
    }
    if (act !== 'create' || el.disabled) return false;
    el.disabled = true;
    const restore = holdLabel(el, 'Sealing', sealingMs);
    let record;
    try {
      record = await makePackLink(list, { title: dlg.querySelector('input[name="title"]').value, days });
    } catch (err) {
      el.disabled = false;
      restore();
      showToast(err instanceof Error && err.message === 'Nothing to share' ? 'Pick some replies to share' : shareErrorText(err));
      return false;
    }
    restore();
    sheet.close();
    linkReadySheet(linkOfRecord(record), record.title, record.expiresAt, countText(record.items, record.media), record.leftOut, record.items);
    return false;
  }, { label: 'Share as a Link' });
}

// ---------------------------------------------------------------------------
// Link Ready

/** The sentence naming the replies left out of a link or a pack, or ''. */
export function leftOutText(titles, adding = false) {
  const list = (titles || []).map((t) => `“${isolate(String(t || 'Reply'))}”`);
  if (!list.length) return '';
  const names = list.length === 1 ? list[0] : `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`;
  const which = list.length === 1 ? 'its picture' : 'their pictures';
  return adding
    ? `Left out ${names}: ${which} couldn’t be fetched.`
    : `Left out ${names}: ${which} couldn’t be read on this device.`;
}

/** `items`, the number in the link, says whether the text speaks of one ("it") or more ("them"). */
export function linkReadySheet(link, title, expiresAt, count, leftOut = [], items = 0) {
  const left = leftOutText(leftOut);
  // Where the system has no share sheet, "Share" would only copy again.
  const share = canShareUrl() ? capButton('Share', 'data-act="share"', 'mod') : '';
  const html = '<h2>Link Ready</h2>'
    + `<p>${escapeHtml(count)} in “${isolateHtml(title)}”, until ${escapeHtml(packDateText(expiresAt))}. Anyone who has the link can read&nbsp;${items === 1 ? 'it' : 'them'}.</p>`
    + (left ? `<p class="note warn" data-left-out>${escapeHtml(left)}</p>` : '')
    + `<div class="link-box"><code>${escapeHtml(link)}</code></div>`
    + `<div class="tray-actions">${capButton('Copy Link', 'data-act="copy"', 'accent')}${share}${capButton('Done', 'data-act="close"', 'mod')}</div>`;
  openSheet(html, async (act, el) => {
    if (act === 'copy') {
      if (await copyLink(link, el)) showToast('Link copied');
    } else if (act === 'share') {
      await shareOrCopy(link, title, el);
    }
    return false;
  }, { label: 'Link Ready' });
}

// ---------------------------------------------------------------------------
// Shared Links

function linkRowHtml(p) {
  const title = typeof p.title === 'string' ? p.title : 'Made on Another Device';
  const id = escapeHtml(String(p.id));
  const line = `${countLabel(Number(p.items) || 0, 'item')}, made ${packDateTimeText(Number(p.createdAt) || 0)}, until ${packDateText(Number(p.expiresAt) || 0)}`;
  const copy = p.key ? capButton('Copy Link', `data-act="copy:${id}"`, 'mini mod') : '';
  return `<div class="link-row"><div class="link-text"><b>${isolateHtml(title)}</b><span class="fine">${escapeHtml(line)}</span></div>`
    + `<div class="row">${copy}${capButton('Revoke', `data-act="revoke:${id}"`, 'mini mod')}</div></div>`;
}

export async function sharedLinksSheet(app) {
  if (!(await needSyncForSharing(app, () => sharedLinksSheet(app)))) return;
  let links = [];
  const html = '<h2>Shared Links</h2><div class="links" data-links><p class="fine">Loading your&nbsp;links.</p></div>'
    + `<div class="tray-actions">${capButton('Done', 'data-act="close"', 'mod')}</div>`;
  const { dlg } = openSheet(html, async (act, el) => {
    if (act.startsWith('copy:')) {
      const p = links.find((l) => String(l.id) === act.slice(5));
      if (p && p.key) await copyLink(linkOfRecord(p), el);
    } else if (act.startsWith('revoke:')) {
      const id = act.slice(7);
      const choice = await confirmSheet('Revoke This Link?',
        'It stops working at once for everyone who has it. Your replies stay in your&nbsp;Library.',
        [{ label: 'Revoke Link', act: 'revoke', cls: 'accent' }, { label: 'Cancel', act: 'close', cls: 'mod' }]);
      if (choice !== 'revoke') return false;
      try {
        await revokeSharedLink(id);
      } catch (err) {
        showToast(shareErrorText(err));
        return false;
      }
      showToast('Link revoked');
      await load();
    }
    return false;
  }, { label: 'Shared Links', tall: true });
  const area = dlg.querySelector('[data-links]');

  async function load() {
    try {
      links = await loadSharedLinks();
    } catch (err) {
      links = [];
      area.innerHTML = `<p class="fine">${escapeHtml(shareErrorText(err))}</p>`;
      return;
    }
    area.innerHTML = links.length ? links.map(linkRowHtml).join('')
      : '<p class="fine">No links are live. In the Library, tap Select, pick some replies and tap&nbsp;Share.</p>';
  }
  await load();
}

// ---------------------------------------------------------------------------
// Add From a Link

/** The words for a failure to open or add a link. */
export function openErrorText(err) {
  if (err instanceof PackError) return err.message;
  if (err instanceof Error) return shareErrorText(err);
  return 'This link couldn’t be opened';
}

/**
 * The sheet to paste a link into. Open Link opens the link here: a failure is
 * shown in this sheet with the text kept, so trying again is one press. The
 * failure goes above the field: the sheet grows upwards from the bottom of
 * the window, so the field stays where the user last saw it and keeps the
 * focus for the next try.
 */
function pasteLinkSheet(app, onDone, { text = '', error = '' } = {}) {
  const html = '<h2>Add From a Link</h2><p>Paste a Lorvi link someone sent you. Its replies go into a folder of their&nbsp;own.</p>'
    + `<p class="note warn add-link-error" id="add-link-error" data-link-error role="alert"${error ? '' : ' hidden'}>${escapeHtml(error)}</p>`
    + `<form class="one-line"><input type="text" name="url" placeholder="${escapeHtml(packLinkBase + '#…')}" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" enterkeyhint="go" aria-label="Link" aria-describedby="add-link-error" value="${escapeHtml(text)}"></form>`
    + `<div class="tray-actions">${capButton('Open Link', 'data-act="open"', 'accent')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
  const { dlg, close } = openSheet(html, async (act, el, d) => {
    if (act !== 'open' || el.disabled) return false;
    const note = d.querySelector('[data-link-error]');
    const field = d.querySelector('input[name="url"]');
    const say = (words) => {
      note.textContent = words;
      note.hidden = !words;
      field.focus();
    };
    const ref = parsePackLink(field.value);
    if (!ref) {
      say('That isn’t a full Lorvi link');
      return false;
    }
    el.disabled = true;
    const restore = holdLabel(el, 'Opening', packFetchMs + 1000);
    let opened;
    try {
      opened = await openPackLink(ref);
    } catch (err) {
      restore();
      el.disabled = false;
      say(openErrorText(err));
      return false;
    }
    restore();
    close();
    packSheet(app, ref, opened, onDone);
    return false;
  }, { label: 'Add From a Link' });
  dlg.querySelector('form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    dlg.querySelector('[data-act="open"]').click();
  });
  setTimeout(() => dlg.querySelector('input[name="url"]')?.focus(), 60);
}

function packSheetHtml(pack, expiresAt) {
  const n = pack.items.length;
  const names = pack.items.slice(0, packListShown).map((it) => `<li>${isolateHtml(it.title || 'Reply')}</li>`);
  if (n > packListShown) names.push(`<li class="fine">and ${(n - packListShown).toLocaleString()} more</li>`);
  return `<h2>${isolateHtml(pack.title.trim() || 'Shared With Me')}</h2>`
    + `<p>${countLabel(n, 'item')} shared with Lorvi${expiresAt ? `, until ${escapeHtml(packDateText(expiresAt))}` : ''}.</p>`
    + (names.length ? `<ul class="pack-names">${names.join('')}</ul>` : '')
    + '<p class="note warn" data-add-error role="alert" hidden></p>'
    + `<div class="tray-actions">${n ? capButton(`Add ${countLabel(n, 'Item')}`, 'data-act="add"', 'accent') : ''}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
}

/** The toast after adding: what was added, and what was left out. */
export function addedText(result) {
  const left = leftOutText(result.leftOut, true);
  if (!result.added) return left ? `Nothing was added. ${left}` : 'Nothing was added';
  const added = `Added ${countLabel(result.added, 'item')} to ${isolate(result.folder)}`;
  return left ? `${added}. ${left}` : added;
}

// The opened pack, offered for adding.
function packSheet(app, ref, opened, onDone) {
  const { pack, expiresAt } = opened;
  const sheet = openSheet(packSheetHtml(pack, expiresAt), async (act, el, d) => {
    if (act !== 'add' || el.disabled) return false;
    el.disabled = true;
    let result;
    try {
      result = await addPackToLibrary(app, ref, pack);
    } catch (err) {
      el.disabled = false;
      // A pack too large is refused here; a library that could not be saved
      // has said so in its own toast. Nothing was kept either way.
      if (err instanceof PackError) {
        const note = d.querySelector('[data-add-error]');
        note.textContent = err.message;
        note.hidden = false;
      }
      return false;
    }
    showToast(addedText(result));
    if (onDone) onDone();
    else if (app.refresh) app.refresh();
    sheet.close();
    return false;
  }, { label: 'Add From a Link' });
}

/**
 * Without a reference: the sheet to paste a link into. With one (from the
 * page address or the open-URL hook): opens the link and offers its replies;
 * when it cannot be opened, the paste sheet shows why with the link in it.
 * `onDone` runs after replies were added.
 */
export async function addFromLinkSheet(app, ref, onDone) {
  if (!ref) {
    pasteLinkSheet(app, onDone);
    return;
  }
  let opened;
  try {
    opened = await openPackLink(ref);
  } catch (err) {
    let text = '';
    try {
      text = linkOfRecord({ id: ref.id, key: base64urlEncode(ref.key) });
    } catch {
      text = '';
    }
    pasteLinkSheet(app, onDone, { text, error: openErrorText(err) });
    return;
  }
  packSheet(app, ref, opened, onDone);
}
