// The "setup" overlay: the welcome card until setup is done, then the setup
// guide for the phone keyboard. Also the keyboard status the Keyboard tab shows.
import { escapeHtml, capButton, icon, showToast } from '../base/ui.js';
import { cachedDesktopInfo, getDesktopInfo, isDesktop } from '../base/bridge.js';
import { plugins } from './plugins.js';
import { checkPasteSetting, readLocal as getLocal, writeLocal as setLocal } from '../base/storage.js';

const DAY = 86400000;
const defaultHotkey = 'CommandOrControl+Shift+V';

export const setupSteps = [
  { id: 'add', title: 'Add the Keyboard', optional: false },
  { id: 'access', title: 'Allow Full Access', optional: true },
  { id: 'paste', title: 'Save Clips Quietly', optional: true },
  { id: 'try', title: 'Try It Here', optional: false },
];

export const stepStateLabels = { done: 'Done', todo: 'To Do', warn: 'Needs a Look', unknown: 'Not Checked Yet' };

export function isSetupDone() {
  return getLocal('lorvi.setupDone') === '1';
}

export function readPasteCheck() {
  const raw = getLocal('lorvi.pasteCheck');
  if (!raw) return null;
  try {
    const v = JSON.parse(raw);
    return v && typeof v === 'object' ? v : null;
  } catch {
    return null;
  }
}

export function pasteStepState(probe) {
  const stored = readPasteCheck();
  const fromProbe = probe && typeof probe === 'object' ? { at: probe.at || 0, ok: !probe.prompted } : null;
  let pick = null;
  for (const c of [stored, fromProbe]) if (c && (!pick || (c.at || 0) > (pick.at || 0))) pick = c;
  if (!pick) return 'unknown';
  return pick.ok ? 'done' : 'warn';
}

export function setupProgress(app, now = Date.now()) {
  const status = app.status;
  const added = app.added;
  const tried = getLocal('lorvi.tried') === '1';
  const recent = !!(status && typeof status.at === 'number' && now - status.at < 30 * DAY);
  let add;
  if (added === true || recent || (tried && added !== false)) add = 'done';
  else if (added === false) add = 'todo';
  else add = 'unknown';
  const access = recent && status.fullAccess ? 'done' : 'unknown';
  const paste = pasteStepState(status ? status.paste : null);
  return { add, access, paste, try: tried ? 'done' : 'todo' };
}

export function keyboardStatus(app) {
  const p = setupProgress(app);
  if (p.add === 'todo') return { label: 'Keyboard Not Added', note: 'Add Lorvi in Settings to use your replies in any chat.', ready: false };
  if (p.access === 'done' && p.paste === 'warn') return { label: 'iOS Asks Before Each Clip', note: 'Set Paste from Other Apps to Allow so clips save quietly.', ready: false };
  if (p.access === 'done') return { label: 'Keyboard Ready', note: 'Full Access is on. GIFs, clips, sounds and haptics all work.', ready: true };
  if (p.add === 'done') return { label: 'Keyboard Added', note: 'Turn on Full Access for GIFs, clips, sounds and haptics.', ready: false };
  return { label: 'Finish Setting Up', note: 'Add the keyboard, then try it once here.', ready: false };
}

export function sampleIncoming(reply) {
  const fromSet = reply && reply.starter && plugins.exampleIncoming ? plugins.exampleIncoming(reply.starter) : null;
  return fromSet || 'Hi, is this still available? Could you hold it for me?';
}

function textReplies(app) {
  return ((app.lib && app.lib.replies) || []).filter((r) => r.kind !== 'gif' && r.kind !== 'image');
}

function sampleReply(app) {
  const texts = textReplies(app);
  return texts.find((r) => r.pinned) || texts[0] || null;
}

function replyText(r) {
  if (typeof r.text === 'string') return r.text;
  if (Array.isArray(r.messages)) return r.messages.join('\n');
  return '';
}

/** Phrases the try field listens for: a long piece of each text reply. */
export function tryPhrases(replies) {
  const out = [];
  for (const r of replies) {
    const pieces = replyText(r).split(/\{[^}]*\}/).map((s) => s.trim());
    const piece = pieces.find((s) => s.length >= 12);
    if (!piece) continue;
    const phrase = piece.slice(0, 24);
    if (phrase.length >= 8) out.push(phrase);
  }
  return out;
}

function hotkeyText() {
  const info = cachedDesktopInfo();
  const hk = (info && info.hotkey) || defaultHotkey;
  return plugins.hotkeyLabel ? plugins.hotkeyLabel(hk) : hk;
}

function welcomeHtml(reveal) {
  const light = reveal ? 'brand/reveal.svg' : 'brand/lockup.svg';
  const dark = reveal ? 'brand/reveal-dark.svg' : 'brand/lockup-dark.svg';
  return `<section class="setup welcome" aria-label="Welcome">
<img class="reveal" src="${light}" alt="Lorvi"><img class="reveal dark" src="${dark}" alt="">
<h1>Say It Once. Lorvi Repeats&nbsp;It.</h1>
<p>Link this computer to Lorvi on your phone, and your replies and clips follow you here. Press ${escapeHtml(hotkeyText())} in any app to paste one. You can also start fresh on this&nbsp;computer.</p>
${capButton('Link to My Phone', 'data-act="link"', 'accent wide')}${capButton('Start Here', 'data-act="later"', 'mod wide')}
</section>`;
}

// ---------------------------------------------------------------------------
// Pictured phone settings (decoration only, hidden from assistive technology)

function mockSettingsRow(label, trailing, tap) {
  const ctl = trailing === 'on' || trailing === 'off'
    ? `<span class="ios-toggle${trailing === 'on' ? ' on' : ''}"></span>`
    : trailing === 'chevron' ? `<span class="ios-chev">›</span>`
      : trailing === 'tick' ? `<span class="ios-tick">✓</span>`
        : trailing ? `<span class="ios-value">${trailing}</span><span class="ios-chev">›</span>` : '';
  return `<div class="ios-row${tap ? ' tap' : ''}"><span class="ios-label">${label}</span>${ctl}${tap ? `<span class="ios-hand">${icon('hand')}</span>` : ''}</div>`;
}

function mockSettingsScreen(back, title, rows) {
  const mark = title === 'Lorvi' ? '<img class="ios-mark" src="brand/mark-small.svg" alt="">' : '';
  return `<div class="ios"><div class="ios-nav"><span class="ios-back">‹ ${back}</span><b class="ios-title">${mark}${title}</b></div><div class="ios-group">${rows.join('')}</div></div>`;
}

function mockAlert() {
  return `<div class="ios ios-alert"><b>Allow Full Access for “Lorvi” Keyboards?</b><p>iOS shows this for every keyboard that asks.</p><div class="ios-keys"><span>Don’t Allow</span><span class="tap">Allow${icon('hand')}</span></div></div>`;
}

export function iosSettingsPictures(step) {
  let a;
  let b;
  if (step === 'add') {
    a = mockSettingsScreen('Apps', 'Lorvi', [mockSettingsRow('Keyboards', 'chevron', true), mockSettingsRow('Paste from Other Apps', 'Ask')]);
    b = mockSettingsScreen('Lorvi', 'Keyboards', [mockSettingsRow('Lorvi', 'on', true), mockSettingsRow('Allow Full Access', 'off')]);
  } else if (step === 'access') {
    a = mockSettingsScreen('Lorvi', 'Keyboards', [mockSettingsRow('Lorvi', 'on'), mockSettingsRow('Allow Full Access', 'on', true)]);
    b = mockAlert();
  } else {
    a = mockSettingsScreen('Apps', 'Lorvi', [mockSettingsRow('Keyboards', 'chevron'), mockSettingsRow('Paste from Other Apps', 'Ask', true)]);
    b = mockSettingsScreen('Lorvi', 'Paste from Other Apps', [mockSettingsRow('Ask', ''), mockSettingsRow('Deny', ''), mockSettingsRow('Allow', 'tick', true)]);
  }
  return `<div class="ios-pair" aria-hidden="true">${a}<span class="ios-arrow">${icon('next')}</span>${b}</div>`;
}

// ---------------------------------------------------------------------------
// The guide

function nextButton(to) {
  const step = setupSteps.find((s) => s.id === to);
  return capButton(`Next: ${step.title}`, `data-goto="${to}"`, 'mod');
}

function settingsButton(finished) {
  return capButton(`${icon('settings')}<span class="label">Open Settings</span>`, 'data-act="settings"', `${finished ? 'mod' : 'accent'} with-icon`);
}

function stepBody(id, st, app, progress, finished) {
  if (id === 'add') {
    return `<p>Open Settings, tap <b>Keyboards</b>, then turn on <b>Lorvi</b>. The button below opens Lorvi’s own page in&nbsp;Settings.</p>${iosSettingsPictures('add')}${settingsButton(finished)}${nextButton('access')}`;
  }
  if (id === 'access') {
    return `<p>On the same page, turn on <b>Allow Full Access</b>. Your replies work without it. With it, Lorvi can copy GIFs and pictures for you to paste, save clips, play key sounds and give haptic&nbsp;feedback.</p>${iosSettingsPictures('access')}<p class="promise">${icon('lock')}<span><b>What Lorvi does with it.</b> iOS shows the same warning for every keyboard. Lorvi’s keyboard has no network code, never keeps what you type, and only reads the clipboard to save clips, skipping passwords and one-time&nbsp;codes.</span></p>${settingsButton(finished)}${nextButton('paste')}${progress.access === 'done' ? '' : '<p class="fine">This lamp lights the next time the keyboard opens with Full Access&nbsp;on.</p>'}`;
  }
  if (id === 'paste') {
    let note = st.checkNote;
    if (!note && progress.paste === 'done') note = 'Set to Allow. Clips save without a&nbsp;question.';
    if (!note && progress.paste === 'warn') note = 'Last time, iOS asked first. Set it to Allow, then check&nbsp;again.';
    return `<p>Each time Lorvi’s keyboard opens it can save what you last copied into Clips. iOS asks first, every time, unless <b>Paste from Other Apps</b> is set to&nbsp;<b>Allow</b>.</p>${iosSettingsPictures('paste')}${settingsButton(finished)}<div class="check"><p><b>Check it here.</b> iOS doesn’t tell apps this setting, so Lorvi tries it: copy any word in another app, like Notes or Safari, then come back and tap Check&nbsp;Now.</p>${capButton('Check Now', 'data-act="check-paste"', 'mod wide')}${note ? `<p class="fine">${note}</p>` : ''}</div>${nextButton('try')}`;
  }
  const sample = sampleReply(app);
  if (!sample) {
    return `<p>Your Library is empty, so there’s nothing to type yet. Add a set of example replies, then come back to this&nbsp;step.</p>${capButton('Add Example Replies', 'data-act="examples"', 'accent')}`;
  }
  const title = sample.title ? escapeHtml(sample.title) : 'a reply';
  return `<p>Tap the message box, hold the globe key at the bottom left and pick Lorvi. Then tap <b>${title}</b>.</p><div class="try"><p class="bubble in">${escapeHtml(sampleIncoming(sample))}</p><p class="bubble out" hidden></p><textarea rows="2" aria-label="Message" placeholder="Message" autocomplete="off" autocorrect="off" data-try></textarea></div><p class="fine">Lorvi types the reply straight in. Nothing is pasted, so iOS doesn’t&nbsp;ask.</p>`;
}

function guideHtml(app, st) {
  const progress = setupProgress(app);
  const finished = progress.add === 'done' && progress.try === 'done';
  const items = setupSteps.map((s, i) => {
    const state = progress[s.id];
    const open = st.open === s.id;
    const lamp = `<span class="lamp${state === 'done' ? ' on' : ''}${state === 'warn' ? ' warn' : ''}" aria-hidden="true"></span>`;
    const head = `<button type="button" class="cap row-key step-key" data-step="${s.id}" aria-expanded="${open}"><span class="top"><span class="step-n">${i + 1}</span><span class="row-text"><span class="row-label">${s.title}</span><span class="row-note">${s.optional ? 'Optional. ' : ''}${stepStateLabels[state]}</span></span>${lamp}</span></button>`;
    const body = open ? `<div class="step-body" data-body="${s.id}">${stepBody(s.id, st, app, progress, finished)}</div>` : '';
    return `<li class="step ${state}${open ? ' open' : ''}" data-step-item="${s.id}">${head}${body}</li>`;
  }).join('');
  const closing = finished
    ? `<div class="setup-done"><h2>You’re Set</h2><p>Lorvi is in your keyboard list. Open any chat, hold the globe key and pick&nbsp;Lorvi.</p>${capButton('Go to My Library', 'data-act="finish"', 'accent wide')}</div>`
    : '';
  return `<section class="setup"><div class="head"><h1>Set Up Lorvi</h1>${capButton('Done', 'data-act="later"', 'mini mod')}</div><p class="setup-lede">iOS keeps keyboards in Settings, so this goes back and forth once or twice. The lamps light up as each step&nbsp;lands.</p><ol class="steps">${items}</ol>${closing}</section>`;
}

function firstUnfinished(p) {
  if (p.add !== 'done') return 'add';
  if (p.access !== 'done') return 'access';
  if (p.try !== 'done') return 'try';
  return 'paste';
}

export function mountSetup(el, app) {
  const firstRun = !isSetupDone();
  const reveal = firstRun && getLocal('lorvi.revealSeen') === null;
  setLocal('lorvi.revealSeen', '1');
  const st = { open: null, guide: !firstRun, checkNote: '' };
  let alive = true;
  let timers = [];

  const armTry = () => {
    const field = el.querySelector('[data-try]');
    if (!field) return;
    const phrases = tryPhrases(textReplies(app));
    field.addEventListener('input', () => {
      if (getLocal('lorvi.tried') === '1') return;
      const text = field.value;
      if (!phrases.some((p) => text.includes(p))) return;
      setLocal('lorvi.tried', '1');
      const out = el.querySelector('.bubble.out');
      out.textContent = text.trim();
      out.hidden = false;
      field.value = '';
      showToast('That’s Lorvi talking. Setup done.');
      timers.push(setTimeout(() => { if (alive) render(); }, 900));
    });
  };

  const render = () => {
    if (!st.guide) {
      el.innerHTML = welcomeHtml(reveal);
      return;
    }
    if (!st.open) st.open = firstUnfinished(setupProgress(app));
    el.innerHTML = guideHtml(app, st);
    if (st.open === 'try') armTry();
  };

  const leave = (tab) => {
    setLocal('lorvi.setupDone', '1');
    app.go(tab);
  };

  const onClick = async (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const stepBtn = t.closest('[data-step]');
    if (stepBtn && el.contains(stepBtn)) {
      const id = stepBtn.getAttribute('data-step');
      st.open = st.open === id ? null : id;
      render();
      return;
    }
    const goto = t.closest('[data-goto]');
    if (goto && el.contains(goto)) {
      st.open = goto.getAttribute('data-goto');
      render();
      el.querySelector(`[data-step-item="${st.open}"]`)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
      return;
    }
    const actEl = t.closest('[data-act]');
    if (!actEl || !el.contains(actEl)) return;
    const act = actEl.getAttribute('data-act');
    if (act === 'link') {
      leave('settings');
      if (plugins.syncAction) plugins.syncAction(app, 'join');
    } else if (act === 'later' || act === 'finish') {
      leave('library');
    } else if (act === 'examples') {
      if (plugins.openExampleSets && (await plugins.openExampleSets(app)) && alive) {
        st.open = 'try';
        render();
      }
    } else if (act === 'settings') {
      showToast('On a phone this opens Lorvi in Settings');
    } else if (act === 'check-paste') {
      if ((await checkPasteSetting()) === 'unavailable') showToast('On an iPhone this checks the Paste from Other Apps setting');
      if (alive) render();
    }
  };

  render();
  el.addEventListener('click', onClick);
  // The welcome text names the hotkey the desktop reports, once it answers.
  if (isDesktop && !st.guide) {
    getDesktopInfo().then(() => { if (alive && !st.guide) render(); }, () => {});
  }
  const offResume = app.onResume(() => {
    st.open = null;
    render();
  });

  return () => {
    alive = false;
    for (const t of timers) clearTimeout(t);
    timers = [];
    el.removeEventListener('click', onClick);
    offResume();
  };
}
