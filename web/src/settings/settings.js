// The Settings tab: the desktop's own controls (paste permission, the Quick
// Pick shortcut, capture pause, start at login), import and backup, the
// privacy note and the About rows. Also the shortcut capture sheet and the
// rules that turn a key press into an accelerator text.
import settings from '../../../config/build-settings.json' with { type: 'json' };
import { escapeHtml, icon, rowKey, toggleRow, openSheet, capButton, showToast } from '../base/ui.js';
import { isDesktop, invokeDesktop, getDesktopInfo, desktopOs } from '../base/bridge.js';
import { plugins } from '../shell/plugins.js';
import { hotkeyLabel, withHotkeyLabels, defaultHotkey } from './hotkey-label.js';
import { backUpEverything, exportCsv, readImportFile } from '../library/backup.js';

export { hotkeyLabel };

export const appVersion = '0.1.0';
export const siteOrigin = settings.siteOrigin;
export const supportAddress = settings.supportAddress;

// The tab's copy of the desktop info; outlives a mount so a new mount starts
// from the last value. null outside the desktop, before the first read and
// after a failed one.
let desktopInfo = null;

export function currentDesktopInfo() {
  return desktopInfo;
}

function isMac() {
  return !!desktopInfo && desktopInfo.os === 'mac';
}

function platformWord(os) {
  if (os === 'mac') return 'Mac';
  if (os === 'linux') return 'Linux';
  return 'Windows';
}

// ---------------------------------------------------------------------------
// Texts and links

export function supportMailto() {
  const platform = platformWord(desktopOs());
  const subject = `Lorvi Support (${appVersion}, ${platform})`;
  const body = `\n\n\nLorvi ${appVersion} on ${platform}`;
  return `mailto:${supportAddress}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

function openUrl(url) {
  invokeDesktop('open_url', { url }).catch(() => {});
}

export function openSitePage(path) {
  if (isDesktop) openUrl(siteOrigin + path);
}

// ---------------------------------------------------------------------------
// Accelerators

/** The accelerator text of a key press, or null when it makes no shortcut. */
export function acceleratorFromKey(ev) {
  const mods = [];
  if (ev.ctrlKey) mods.push('Control');
  if (ev.metaKey) mods.push('Command');
  if (ev.altKey) mods.push('Alt');
  if (ev.shiftKey) mods.push('Shift');
  const k = typeof ev.key === 'string' ? ev.key : '';
  let key = null;
  if (k === ' ') key = 'Space';
  else if ([...k].length === 1) key = k.toUpperCase();
  else if (/^F\d{1,2}$/.test(k)) key = k;
  if (!key || !mods.length || (mods.length === 1 && mods[0] === 'Shift')) return null;
  return [...mods, key].join('+');
}

// ---------------------------------------------------------------------------
// Rendering

function fine(html, extra = '') {
  return `<p class="fine${extra ? ' ' + extra : ''}">${html}</p>`;
}

function groupTitle(text) {
  return `<h2 class="group-title">${text}</h2>`;
}

export function renderDesktopSection() {
  const info = desktopInfo;
  if (!info) return '';
  const mac = info.os === 'mac';
  const place = mac ? 'menu bar' : 'tray';
  const label = escapeHtml(hotkeyLabel(info.hotkey));
  const rows = [];
  if (info.canPaste === false) rows.push(rowKey('Allow Quick Pick to Paste', 'data-act="desk-access"', 'Needs a Look'));
  rows.push(rowKey('Quick Pick Shortcut', 'data-act="desk-hotkey"', label));
  rows.push(toggleRow('Save What You Copy', !info.paused, 'data-act="desk-capture"',
    'Keeps what you copy on this computer in Clips. Skips passwords and one-time&nbsp;codes'));
  rows.push(toggleRow('Start at Login', info.startAtLogin === true, 'data-act="desk-login"',
    `Lorvi waits in the ${place} so the shortcut always&nbsp;works`));
  let html = groupTitle(`This ${mac ? 'Mac' : 'Computer'}`) + `<div class="stack">${rows.join('')}</div>`;
  if (info.canPaste === false) {
    const pasteKeys = escapeHtml(hotkeyLabel('CommandOrControl+V'));
    html += fine(mac
      ? `To paste for you, macOS asks you to turn on Lorvi under Privacy &amp; Security, Accessibility. Until then, Quick Pick copies your choice and you press ${pasteKeys}&nbsp;yourself.`
      : `To paste for you, Lorvi needs the XTest extension of your display server. Until then, Quick Pick copies your choice and you press ${pasteKeys}&nbsp;yourself.`);
  }
  html += fine(`Press ${label} in any app to search your replies and clips, then Enter to paste. Closing this window keeps Lorvi running in the ${place}, and Quit is&nbsp;there.`);
  return html;
}

function itemsLabel(n) {
  return `${n} ${n === 1 ? 'Item' : 'Items'}`;
}

function privacyText() {
  const on = plugins.syncOn ? !!plugins.syncOn() : false;
  if (on) {
    return 'Sync is end-to-end encrypted. Your replies and clips are sealed on your devices, and the server stores records it can’t open. No key is held by&nbsp;us.';
  }
  return 'Everything stays <b>on this computer</b>. Lorvi needs no account, and nothing leaves the device unless you turn on sync. Sync is end-to-end encrypted, and we never hold the&nbsp;key.';
}

export function renderSettings(app) {
  const parts = ['<header class="head"><h1>Settings</h1></header>'];
  if (isDesktop) parts.push(renderDesktopSection());
  // The sync and sharing groups come from the sync part of the page, when present.
  if (plugins.syncGroupHtml) parts.push(plugins.syncGroupHtml(app));
  if (plugins.sharedLinksSheet) {
    parts.push(groupTitle('Sharing')
      + `<div class="stack">${rowKey('Shared Links', 'data-act="links"', '', 'share')}${rowKey('Add From a Link', 'data-act="from-link"', '', 'import')}</div>`
      + fine('Share replies as a link from the Library: tap Select, pick some, then Share. Each link is encrypted and expires on its&nbsp;own.'));
  }
  parts.push(groupTitle('Bring Replies In')
    + `<div class="stack">${rowKey('Import a File', 'data-act="import"', 'CSV, Text, Backup', 'import')}</div>`);
  parts.push(groupTitle('Take Them With You')
    + `<div class="stack">${rowKey('Back Up Everything', 'data-act="backup"', itemsLabel(app.lib.replies.length), 'share')}${rowKey('Export Replies as CSV', 'data-act="csv"', '', 'share')}</div>`
    + fine('A backup holds every folder, reply, GIF and picture. The CSV opens in Excel or Google Sheets.'));
  parts.push(groupTitle('Privacy')
    + `<div class="cap note-key">${icon('lock')}<p>${privacyText()}</p></div>`);
  const version = `<div class="cap row-key static"><span class="top"><span class="row-text"><span class="row-label">Version</span></span><span class="row-value">${appVersion}</span></span></div>`;
  parts.push(groupTitle('About')
    + `<div class="stack">${version}${rowKey('Contact Support', 'data-act="support"')}${rowKey('Privacy Policy', 'data-act="privacy"', '', 'share')}${rowKey('Terms of Use', 'data-act="terms"', '', 'share')}${rowKey('Diagnostics', 'data-act="lab"')}</div>`
    + fine(`Made with care by ${escapeHtml(settings.companyName || 'the Lorvi team')}.`, 'about'));
  return `<section class="settings">${parts.join('')}</section>`;
}

// ---------------------------------------------------------------------------
// Actions

// The shell draws a refreshed view from the top; the tab drawn anew after
// one of its own actions keeps the place the user had scrolled to.
function refreshInPlace(app) {
  const y = window.scrollY;
  app.refresh();
  if (y && app.tab === 'settings') window.scrollTo(0, y);
}

/** Runs an import or export action and shows its result; a failure gets the generic toast. */
export async function runSettingsAction(action, app) {
  let text;
  try {
    text = await action(app);
  } catch (err) {
    console.warn('[lorvi]', err);
    showToast('That didn’t work. Try again?');
    return;
  }
  if (typeof text === 'string' && text) showToast(text);
  refreshInPlace(app);
}

async function rereadDesktopInfo() {
  desktopInfo = await getDesktopInfo(true);
}

export async function refreshDesktopInfo(render) {
  try {
    await rereadDesktopInfo();
  } catch {
    desktopInfo = null;
  }
  render();
}

function nextFocus() {
  return new Promise((resolve) => window.addEventListener('focus', () => resolve(), { once: true }));
}

export async function handleDesktopAction(act, app, render) {
  if (!desktopInfo || !act.startsWith('desk-')) return false;
  if (act === 'desk-hotkey') {
    openShortcutSheet(render);
  } else if (act === 'desk-access') {
    await invokeDesktop('ask_paste_permission');
    await nextFocus();
    await rereadDesktopInfo();
    render();
    if (desktopInfo && desktopInfo.canPaste) showToast('Quick Pick can paste for you now');
  } else if (act === 'desk-capture') {
    await invokeDesktop('set_capture_paused', { paused: !desktopInfo.paused });
    await rereadDesktopInfo();
    render();
  } else if (act === 'desk-login') {
    try {
      await invokeDesktop('set_start_at_login', { on: !desktopInfo.startAtLogin });
    } catch {
      showToast('Lorvi couldn’t change that. Try again?');
    }
    await rereadDesktopInfo();
    render();
  }
  return true;
}

export function openShortcutSheet(render) {
  const mac = isMac();
  const html = `<h2>Quick Pick Shortcut</h2>`
    + `<p>Press the keys you want, such as ${escapeHtml(hotkeyLabel(defaultHotkey))}. Use at least one of ${mac ? 'Cmd, Ctrl or Option' : 'Ctrl, Alt or Win'} with a letter or number.</p>`
    + `<p class="hotkey-show" data-show aria-live="polite">${escapeHtml(hotkeyLabel(desktopInfo ? desktopInfo.hotkey : undefined))}</p>`
    + `<div class="tray-actions">${capButton('Cancel', 'data-act="close"', 'mod')}${capButton('Save', 'data-act="save"', 'accent')}</div>`;
  let captured = null;
  let saving = false;
  const { dlg } = openSheet(html, async (act) => {
    if (act !== 'save' || saving) return false;
    if (!captured) {
      showToast('Press a shortcut first');
      return false;
    }
    const text = captured;
    saving = true;
    try {
      await invokeDesktop('set_hotkey', { hotkey: text });
    } catch (err) {
      // The native half's own words, its shortcuts written as everywhere
      // else; the sheet stays open with the capture.
      showToast(withHotkeyLabels(err, text, desktopInfo && desktopInfo.hotkey));
      // A shortcut that is in force but could not be saved for next time
      // comes back as a failure too: the tab shows what is in force now.
      rereadDesktopInfo().then(render, () => {});
      return false;
    } finally {
      saving = false;
    }
    // The shortcut is in force now. If the re-read fails the tab still shows
    // the new shortcut rather than reporting a failure.
    try {
      await rereadDesktopInfo();
    } catch {
      if (desktopInfo) desktopInfo = { ...desktopInfo, hotkey: text };
    }
    showToast('Quick Pick is now ' + hotkeyLabel(text));
    render();
    return true;
  }, { label: 'Quick Pick Shortcut' });
  dlg.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' || ev.key === 'Tab' || ev.key === 'Enter') return;
    const acc = acceleratorFromKey(ev);
    if (!acc) return;
    ev.preventDefault();
    captured = acc;
    const show = dlg.querySelector('[data-show]');
    if (show) show.textContent = hotkeyLabel(acc);
  });
  return dlg;
}

function onTabClick(ev, app, render) {
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  const sync = target.closest('[data-sync]');
  if (sync) {
    if (plugins.syncAction) plugins.syncAction(app, sync.getAttribute('data-sync'));
    return;
  }
  const el = target.closest('[data-act]');
  if (!el) return;
  const act = el.getAttribute('data-act');
  if (act === 'links') {
    if (plugins.sharedLinksSheet) plugins.sharedLinksSheet(app);
    return;
  }
  if (act === 'from-link') {
    if (plugins.addFromLinkSheet) plugins.addFromLinkSheet(app, undefined, () => refreshInPlace(app));
    return;
  }
  if (desktopInfo && act.startsWith('desk-')) {
    handleDesktopAction(act, app, render).catch((err) => console.warn('[lorvi]', err));
    return;
  }
  if (act === 'support') openUrl(supportMailto());
  else if (act === 'privacy') openSitePage('/privacy');
  else if (act === 'terms') openSitePage('/terms');
  else if (act === 'import') runSettingsAction(readImportFile, app);
  else if (act === 'backup') runSettingsAction(backUpEverything, app);
  else if (act === 'csv') runSettingsAction(exportCsv, app);
  else if (act === 'lab') app.open('lab');
}

const statusTickMs = 20000;

export function mountSettingsTab(el, app) {
  let live = true;
  const render = () => {
    if (live) el.innerHTML = renderSettings(app);
  };
  const onClick = (ev) => onTabClick(ev, app, render);
  el.addEventListener('click', onClick);
  const offResume = app.onResume(render);
  const offSync = plugins.onSyncChange ? plugins.onSyncChange(render) : null;
  render();
  if (isDesktop) refreshDesktopInfo(render);
  // "Synced N min ago" moves on by itself while the tab is open.
  const tick = plugins.syncStatusText ? setInterval(() => {
    const note = document.hidden ? null : el.querySelector('[data-sync-status] .row-note');
    const text = note ? plugins.syncStatusText() : '';
    if (note && note.textContent !== text) note.textContent = text;
  }, statusTickMs) : null;
  return () => {
    live = false;
    if (tick) clearInterval(tick);
    el.removeEventListener('click', onClick);
    if (typeof offResume === 'function') offResume();
    if (typeof offSync === 'function') offSync();
  };
}

export const mountSettings = mountSettingsTab;
