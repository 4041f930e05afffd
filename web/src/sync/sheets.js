// What the user sees of sync besides the status line: the Settings "Sync"
// group and the sheets that turn sync on and hand out the recovery kit, join
// this computer by a link code, approve another device, list and unlink
// devices, turn sync off here, delete the account and recover with the kit.
import qrcode from 'qrcode-generator';
import buildSettings from '../../../config/build-settings.json' with { type: 'json' };
import {
  escapeHtml, capButton, rowKey, openSheet, confirmSheet, showToast, flashLabel, relativeTime, isolate, isolateHtml,
} from '../base/ui.js';
import { saveFile, copyTextToClipboard } from '../base/storage.js';
import { noteOwnCopy } from '../clips/history.js';
import {
  syncSnapshot, syncStatusText, syncErrorText, turnOnSync, startJoin, recoverSync, inspectLinkCode, turnOffSyncHere,
  approveLinkCode, listDevices, unlinkDevice, deleteSyncAccount,
} from './control.js';

export const kitFileName = 'lorvi-recovery-kit.txt';

export const platformLabels = Object.freeze({
  ios: 'iPhone',
  android: 'Android',
  web: 'Browser',
  windows: 'Windows',
  mac: 'Mac',
  linux: 'Linux',
});

export const thisDeviceWords = 'this device';
export const unnamedDeviceWords = 'the unnamed device';

/** Who keeps the sync service: the maker named in the build settings. */
export const companyName = buildSettings.companyName || 'Lorvi';

export function platformLabel(platform) {
  return Object.hasOwn(platformLabels, platform) ? platformLabels[platform] : String(platform ?? '');
}

// ---------------------------------------------------------------------------
// The kit and QR codes

/** The recovery kit as plain text: six lines, each ended by a line feed. */
export function kitText(kit) {
  return [
    'Lorvi Recovery Kit',
    '',
    'Account: ' + kit.accountId,
    'Recovery code: ' + kit.code,
    '',
    `Keep this somewhere safe, such as a password manager. With it, any new device can open your synced Library and Clips. Without it, if every linked device is lost, nobody can read them, including ${companyName}.`,
  ].map((line) => line + '\n').join('');
}

const qrModule = 10;
const qrBorder = 2;

/** The text as a QR code (level L, smallest version, automatic mask) in SVG markup. */
export function qrSvg(text) {
  const qr = qrcode(0, 'L');
  qr.addData(String(text), 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  const size = (n + 2 * qrBorder) * qrModule;
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (qr.isDark(r, c)) d += `M${(c + qrBorder) * qrModule} ${(r + qrBorder) * qrModule}h${qrModule}v${qrModule}h-${qrModule}z`;
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}" width="${size}" height="${size}" shape-rendering="crispEdges">`
    + `<rect width="${size}" height="${size}" fill="#f4ede0"/><path d="${d}" fill="#1d1a16"/></svg>`;
}

// The page's own copy: the clip watcher will see it. The text is remembered,
// so it is never kept however late the watcher reports it.
async function copyOwnText(text) {
  noteOwnCopy(Date.now(), text);
  await copyTextToClipboard(text);
  noteOwnCopy(Date.now(), text);
}

/**
 * The account and the recovery code in a pasted kit: its text (as saved, or
 * with the line breaks lost in a one-line field) or its QR text. Gives
 * {accountId, code} with either part missing when the text does not hold it.
 */
export function kitFromText(text) {
  const s = String(text ?? '');
  const qr = /lorvi:recover:([A-Za-z0-9_-]+):([0-9A-Za-z]{28})(?![0-9A-Za-z])/i.exec(s);
  if (qr) return { accountId: qr[1], code: qr[2] };
  const account = /Account:\s*([A-Za-z0-9_-]+?)(?=\s|Recovery code:|$)/i.exec(s);
  const code = /Recovery code:\s*((?:[0-9A-Za-z][ -]?){27}[0-9A-Za-z])/i.exec(s);
  return { accountId: account ? account[1] : undefined, code: code ? code[1] : undefined };
}

async function copyWithFlash(button, text, toast) {
  try {
    await copyOwnText(text);
  } catch {
    return; // clipboard refused: the label stays as it is
  }
  flashLabel(button, 'Copied');
  showToast(toast);
}

// ---------------------------------------------------------------------------
// The Settings group

const fine = (html) => `<p class="fine">${html}</p>`;
const heading = '<h2 class="group-title">Sync</h2>';

export const offReasonTexts = Object.freeze({
  deleted: 'Sync turned off here because the sync account was deleted from another device. Your Library and Clips are still on this&nbsp;device.',
  unlinked: 'Sync turned off here because another device unlinked this one. Your Library and Clips are still on this&nbsp;device.',
  gone: 'Sync turned off here because the sync server no longer has this sync account. Your Library and Clips are still on this&nbsp;device.',
  unknown: 'Sync turned off here because the sync server no longer knows this device. Your Library and Clips are still on this&nbsp;device.',
});

/** The Settings "Sync" group for a snapshot of the controller (the current one by default). */
export function syncGroupHtml(snap = syncSnapshot(), statusText = syncStatusText()) {
  if (snap.on) {
    const status = `<div class="cap row-key note-key sync-status" data-sync-status><span class="top">`
      + `<span class="lamp${snap.status === 'synced' ? ' on' : ''}" aria-hidden="true"></span>`
      + `<span class="row-text"><span class="row-label">Sync Is On</span><span class="row-note">${escapeHtml(statusText)}</span></span>`
      + '</span></div>';
    const rows = rowKey('Link a Device', 'data-sync="link"')
      + rowKey('Devices', 'data-sync="devices"')
      + rowKey('Turn Off Sync on This Device', 'data-sync="off"')
      + rowKey('Delete Sync Account', 'data-sync="delete"', '', 'trash');
    return heading + `<div class="stack">${status}${rows}</div>`
      + (snap.capacityLow ? fine('The sync server is near its daily limit. Your devices keep working and catch up&nbsp;later.') : '');
  }
  const rows = rowKey('Turn On Sync', 'data-sync="on"')
    + rowKey('Join From Another Device', 'data-sync="join"')
    + rowKey('Recover With a Kit', 'data-sync="recover"');
  const reason = snap.offReason
    ? `<p class="note warn sync-off-note" role="status">${offReasonTexts[snap.offReason] ?? offReasonTexts.unlinked}</p>`
    : '';
  return heading + `<div class="stack">${rows}</div>` + reason
    + fine('Sync keeps your replies, GIFs and clips the same on every device you link. It’s end-to-end encrypted: the server stores sealed records it can’t&nbsp;open.');
}

// ---------------------------------------------------------------------------
// Acts

const acts = {
  on: (app, options) => turnOnSheet(app, options),
  join: (app) => joinSheet(app),
  recover: (app) => recoverSheet(app),
  link: (app) => linkDeviceSheet(app),
  devices: (app) => devicesSheet(app),
  off: (app) => turnOffSheet(app),
  delete: (app) => deleteAccountSheet(app),
};

/** Runs one of the sync acts and gives true; any other act gives false. */
export async function syncAction(act, app, options) {
  if (!Object.hasOwn(acts, act)) return false;
  const sheet = acts[act](app, options);
  if (act === 'off' || act === 'delete') await sheet;
  else sheet.catch((err) => console.warn('[lorvi] sync sheet', err));
  return true;
}

function refresh(app) {
  try {
    app?.refresh?.();
  } catch (err) {
    console.warn('[lorvi] refresh', err);
  }
}

// Calls fn once the sheet starts to close, however it is closed.
function onClosing(dlg, fn) {
  let called = false;
  const once = () => {
    if (called) return;
    called = true;
    obs.disconnect();
    fn();
  };
  const obs = new MutationObserver(() => {
    if (!dlg.isConnected || dlg.classList.contains('closing')) once();
  });
  obs.observe(dlg, { attributes: true, attributeFilter: ['class'] });
  dlg.addEventListener('close', once, { once: true });
}

// ---------------------------------------------------------------------------
// Turning on, and the kit

/**
 * `then` runs once sync is on and the kit sheet has been closed (the share
 * flow goes back to its sheet from there).
 */
export function turnOnSheet(app, { then } = {}) {
  const html = '<h2>Turn On Sync</h2>'
    + `<p>Your Library and Clips are sealed on this device before they leave it. The server only ever holds sealed records, so nobody at ${escapeHtml(companyName)} can read&nbsp;them.</p>`
    + '<p>Next you get a recovery kit. It’s the only way back in if you lose every linked device, so keep it somewhere&nbsp;safe.</p>'
    + `<div class="tray-actions">${capButton('Turn On Sync', 'data-act="go"', 'accent')}${capButton('Not Now', 'data-act="close"', 'mod')}</div>`;
  let busy = false;
  openSheet(html, async (act, el, dlg) => {
    if (act !== 'go' || busy) return false;
    busy = true;
    el.disabled = true;
    let kit;
    try {
      kit = await turnOnSync();
    } catch (err) {
      busy = false;
      el.disabled = false;
      showToast(syncErrorText(err));
      return false;
    }
    const shown = kitSheet(kit);
    refresh(app);
    if (typeof then === 'function') {
      onClosing(shown.dlg, () => {
        try {
          then();
        } catch (err) {
          console.warn('[lorvi] after turning sync on', err);
        }
      });
    }
    return true;
  }, { label: 'Turn On Sync' });
  return Promise.resolve();
}

export function kitSheet(kit) {
  const html = '<h2>Your Recovery Kit</h2>'
    + '<p>Save this now. Lorvi shows it only once. Lose every linked device without this kit, and nobody can open your synced replies and clips, not even&nbsp;us.</p>'
    + `<div class="kit"><div class="kit-qr" aria-hidden="true">${qrSvg(kit.qr)}</div>`
    + `<dl><dt>Account</dt><dd><code data-kit-account>${escapeHtml(kit.accountId)}</code></dd>`
    + `<dt>Recovery Code</dt><dd><code data-kit-code>${escapeHtml(kit.code)}</code></dd></dl></div>`
    + `<div class="tray-actions kit-actions">${capButton('Copy Kit', 'data-act="copy"', 'mod')}${capButton('Save as a File', 'data-act="file"', 'mod')}`
    + `${capButton('I’ve Saved It', 'data-act="close"', 'accent')}</div>`;
  return openSheet(html, async (act, el) => {
    if (act === 'copy') await copyWithFlash(el, kitText(kit), 'Kit copied. Paste it into your password manager.');
    else if (act === 'file') saveFile(kitFileName, 'text/plain', { text: kitText(kit) });
    return false;
  }, { label: 'Your Recovery Kit', tall: true, keep: true });
}

// ---------------------------------------------------------------------------
// Joining this computer

export async function joinSheet(app) {
  let join;
  try {
    join = await startJoin();
  } catch (err) {
    showToast(syncErrorText(err));
    return;
  }
  const html = '<h2>Join From Another Device</h2>'
    + '<p>On a device where sync is on, open Settings, Sync, Link a Device, and scan this&nbsp;code.</p>'
    + `<div class="kit-qr big" role="img" aria-label="Link code">${qrSvg(join.qr)}</div>`
    + '<p class="fine join-note" data-join-note>Waiting for the other device. The code works for five&nbsp;minutes.</p>'
    + `<div class="tray-actions">${capButton('Copy Code as Text', 'data-act="copy"', 'mod')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
  const { dlg, close } = openSheet(html, async (act, el) => {
    if (act === 'copy') await copyWithFlash(el, join.qr, 'Code copied');
    return false;
  }, { label: 'Join From Another Device', tall: true });
  let done = false;
  let closed = false;
  onClosing(dlg, () => {
    closed = true;
    if (!done) join.cancel();
  });
  try {
    await join.wait();
  } catch (err) {
    if (!closed) {
      const note = dlg.querySelector('[data-join-note]');
      if (note) note.textContent = syncErrorText(err);
    }
    return;
  }
  done = true;
  close();
  showToast('Linked. Your Library is syncing.');
  refresh(app);
}

// ---------------------------------------------------------------------------
// Approving another device

export function linkDeviceSheet(app) {
  const html = '<h2>Link a Device</h2>'
    + '<p>On the new device, open Lorvi, Settings, Sync, Join From Another Device. Then scan the code it&nbsp;shows.</p>'
    + '<form class="one-line"><label class="field">Paste the Code<input type="text" name="code" autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="lorvi:link:…"></label></form>'
    + `<div class="tray-actions">${capButton('Check Code', 'data-act="check"', 'accent')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
  let busy = false;
  const { dlg } = openSheet(html, async (act, _el, d) => {
    if (act !== 'check' || busy) return false;
    const text = d.querySelector('input[name="code"]').value.trim();
    if (!text) return false;
    busy = true;
    let device;
    try {
      device = await inspectLinkCode(text);
    } catch (err) {
      busy = false;
      showToast(syncErrorText(err));
      return false;
    }
    confirmLinkDevice(text, device?.name, app);
    return true;
  }, { label: 'Link a Device' });
  dlg.querySelector('form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    dlg.querySelector('[data-act="check"]').click();
  });
  setTimeout(() => dlg.querySelector('input[name="code"]')?.focus(), 60);
  return Promise.resolve();
}

export async function confirmLinkDevice(code, name, app) {
  const shown = typeof name === 'string' && name !== '' ? name : 'the new device';
  const choice = await confirmSheet(`Link ${isolateHtml(shown)}?`,
    'Once linked, it can read and change your Library and Clips. Only link devices you&nbsp;own.', [
      { label: 'Link It', act: 'link', cls: 'accent' },
      { label: 'Cancel', act: 'close', cls: 'mod' },
    ]);
  if (choice !== 'link') return;
  try {
    await approveLinkCode(code);
  } catch (err) {
    showToast(syncErrorText(err));
    return;
  }
  showToast(shown === name ? isolate(shown) + ' is linked' : 'The new device is linked');
  refresh(app);
}

// ---------------------------------------------------------------------------
// Devices

function lastSeenText(ms, now) {
  const rel = relativeTime(Number(ms) || 0, now);
  return rel === 'Just now' ? 'just now' : rel;
}

/** The devices list, most recently seen first, this device with its badge and without Unlink. */
export function devicesListHtml(devices, me, now = Date.now()) {
  const sorted = [...devices].sort((a, b) => (Number(b.lastSeen) || 0) - (Number(a.lastSeen) || 0));
  const items = sorted.map((d) => {
    const isMe = d.id === me;
    const name = typeof d.name === 'string' ? d.name : '';
    const note = platformLabel(d.platform) + ', last seen ' + lastSeenText(d.lastSeen, now);
    const unlink = isMe ? '' : capButton('Unlink', `data-act="unlink" data-id="${escapeHtml(d.id)}" data-name="${escapeHtml(name)}"`, 'mini mod');
    return `<li class="device"><div class="device-text"><span class="device-name">${isolateHtml(name)}`
      + `${isMe ? ' <span class="badge">This Device</span>' : ''}</span>`
      + `<span class="fine device-note">${escapeHtml(note)}</span></div>${unlink}</li>`;
  });
  return `<ul class="devices">${items.join('')}</ul>`;
}

export async function devicesSheet(app) {
  let list;
  try {
    list = await listDevices();
  } catch (err) {
    showToast(syncErrorText(err));
    return;
  }
  const html = '<h2>Devices</h2>' + devicesListHtml(list.devices, list.me)
    + '<p class="fine">Unlinking a device stops it syncing at once and changes the key, so it can’t read anything written&nbsp;afterwards.</p>'
    + `<div class="tray-actions">${capButton('Done', 'data-act="close"', 'mod')}</div>`;
  let busy = false;
  openSheet(html, async (act, el) => {
    if (act !== 'unlink' || busy) return false;
    const id = el.getAttribute('data-id');
    // Only other devices have Unlink: a nameless one is "the unnamed device".
    const given = el.getAttribute('data-name');
    const name = given ? isolate(given) : unnamedDeviceWords;
    const choice = await confirmSheet(`Unlink ${given ? isolateHtml(given) : unnamedDeviceWords}?`, 'It stops syncing now. What it already has stays on it.', [
      { label: 'Unlink', act: 'unlink', cls: 'accent' },
      { label: 'Cancel', act: 'close', cls: 'mod' },
    ]);
    if (choice !== 'unlink') return false;
    busy = true;
    try {
      await unlinkDevice(id);
    } catch (err) {
      busy = false;
      showToast(syncErrorText(err));
      return false;
    }
    showToast(given ? name + ' is unlinked' : 'The unnamed device is unlinked');
    refresh(app);
    return true;
  }, { label: 'Devices' });
}

// ---------------------------------------------------------------------------
// Turning off, deleting, recovering

export async function turnOffSheet(app) {
  const choice = await confirmSheet('Turn Off Sync Here?',
    'This device stops syncing and forgets its keys. Your Library and Clips stay on it, and your other devices keep syncing.', [
      { label: 'Turn Off', act: 'off', cls: 'accent' },
      { label: 'Cancel', act: 'close', cls: 'mod' },
    ]);
  if (choice !== 'off') return;
  let told;
  try {
    ({ told } = await turnOffSyncHere());
  } catch (err) {
    showToast(syncErrorText(err));
    return;
  }
  refresh(app);
  if (told) {
    showToast('Sync is off on this device');
    return;
  }
  await confirmSheet('Sync Is Off on This Device',
    'Lorvi couldn’t reach the sync server, so this device is still listed in Devices on your other devices. Remove it there when you&nbsp;can.', [
      { label: 'OK', act: 'close', cls: 'accent' },
    ]);
}

export async function deleteAccountSheet(app) {
  const choice = await confirmSheet('Delete Sync Account?',
    `This removes everything Lorvi stored on the sync server for every linked device, and unlinks them all. Your Library and Clips stay on ${thisDeviceWords}. This can’t be&nbsp;undone.`, [
      { label: 'Delete Sync Account', act: 'delete', cls: 'mod' },
      { label: 'Cancel', act: 'close', cls: 'mod' },
    ]);
  if (choice !== 'delete') return;
  try {
    await deleteSyncAccount();
  } catch (err) {
    showToast(syncErrorText(err));
    return;
  }
  showToast('Sync account deleted. Sync is off.');
  refresh(app);
}

export const recoverMissingTexts = Object.freeze({
  both: 'Paste your recovery kit, or type its account and recovery code.',
  account: 'Type or paste the account from your kit.',
  code: 'Type or paste the recovery code from your kit.',
});

/**
 * What the recover sheet sends for what the two fields hold: a kit or its QR
 * text pasted into either field fills in both parts. Gives {accountId, code}
 * or {missing} naming what is still needed.
 */
export function recoverInput(accountField, codeField) {
  let accountId = String(accountField ?? '');
  let code = String(codeField ?? '');
  for (const field of [accountField, codeField]) {
    const kit = kitFromText(field);
    if (kit.accountId !== undefined && kit.code !== undefined) return { accountId: kit.accountId, code: kit.code };
    if (kit.accountId !== undefined && field === accountField) accountId = kit.accountId;
    if (kit.code !== undefined) code = kit.code;
  }
  const noAccount = !accountId.trim();
  const noCode = !code.trim();
  if (noAccount && noCode) return { missing: 'both' };
  if (noAccount) return { missing: 'account' };
  if (noCode) return { missing: 'code' };
  return { accountId, code };
}

export function recoverSheet(app) {
  const html = '<h2>Recover With a Kit</h2>'
    + '<p>Use the kit you saved when you turned on sync. This device joins your account and downloads your Library and&nbsp;Clips.</p>'
    // What is still missing is said above the fields, so that they stay put.
    + '<p class="note warn recover-note" data-recover-note role="alert" hidden></p>'
    + '<form class="recover-form">'
    + '<label class="field">Account<input type="text" name="account" autocomplete="off" autocapitalize="off" spellcheck="false"></label>'
    + '<label class="field">Recovery Code<input type="text" name="code" autocomplete="off" autocapitalize="characters" spellcheck="false" placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"></label>'
    + '</form>'
    + `<div class="tray-actions">${capButton('Recover', 'data-act="go"', 'accent')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
  let busy = false;
  const { dlg } = openSheet(html, async (act, el, d) => {
    if (act !== 'go' || busy) return false;
    const accountEl = d.querySelector('input[name="account"]');
    const codeEl = d.querySelector('input[name="code"]');
    const note = d.querySelector('[data-recover-note]');
    const got = recoverInput(accountEl.value, codeEl.value);
    if (got.missing) {
      note.textContent = recoverMissingTexts[got.missing];
      note.hidden = false;
      (got.missing === 'code' ? codeEl : accountEl).focus();
      return false;
    }
    note.hidden = true;
    busy = true;
    el.disabled = true;
    try {
      await recoverSync(got.accountId, got.code);
    } catch (err) {
      busy = false;
      el.disabled = false;
      showToast(syncErrorText(err));
      return false;
    }
    showToast('Recovered. Your Library is syncing.');
    refresh(app);
    return true;
  }, { label: 'Recover With a Kit' });
  // A kit pasted into either field is split into its two parts at once.
  const form = dlg.querySelector('form');
  form.addEventListener('input', (ev) => {
    const field = ev.target;
    if (!(field instanceof HTMLInputElement)) return;
    const kit = kitFromText(field.value);
    if (kit.accountId === undefined || kit.code === undefined) return;
    form.elements.account.value = kit.accountId;
    form.elements.code.value = /[^0-9A-Za-z]/.test(kit.code) ? kit.code : kit.code.replace(/(.{4})(?=.)/g, '$1-');
    dlg.querySelector('[data-recover-note]').hidden = true;
  });
  // Two fields and no submit button: Enter does nothing.
  form.addEventListener('submit', (ev) => ev.preventDefault());
  return Promise.resolve();
}
