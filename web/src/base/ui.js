// The UI kit: escaping, icons, keycap buttons and rows, bottom sheets on
// dialog elements, the toast, temporary button labels and relative times.
// Markup helpers insert what they are given as HTML: callers escape user text
// with escapeHtml first (showToast escapes its own text).

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A name that came from elsewhere (a device, a pack, the service), isolated so
// that right-to-left or override characters in it cannot reorder the text
// around it. `isolate` is for plain text (toasts, labels), `isolateHtml` for
// markup; the latter escapes.
export function isolate(text) {
  return '\u2068' + String(text) + '\u2069';
}

export function isolateHtml(text) {
  return `<bdi>${escapeHtml(text)}</bdi>`;
}

// The plain text of a bit of markup, as a screen reader would read it.
export function textOfHtml(html) {
  if (typeof document === 'undefined') return String(html).replace(/<[^>]*>/g, '');
  const t = document.createElement('template');
  t.innerHTML = String(html);
  return t.content.textContent;
}

export function queryOne(selector, root = document) {
  return root.querySelector(selector);
}

// 24 x 24 stroke drawings, no fill, in the current text colour.
export const iconPaths = {
  library: '<rect x="4" y="4" width="7" height="7" rx="2"/><rect x="13" y="4" width="7" height="7" rx="2"/><rect x="4" y="13" width="7" height="7" rx="2"/><rect x="13" y="13" width="7" height="7" rx="2"/>',
  clips: '<rect x="5" y="4" width="14" height="17" rx="2"/><path d="M9 4V3h6v1"/><path d="M9 10h6M9 14h4"/>',
  keyboard: '<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 10h.01M9.5 10h.01M13 10h.01M16.5 10h.01M6 13.5h.01M18 13.5h.01M9 15h6"/>',
  settings: '<path d="M4 8h16M4 16h16"/><circle cx="9" cy="8" r="2.2"/><circle cx="15" cy="16" r="2.2"/>',
  search: '<circle cx="11" cy="11" r="6"/><path d="M20 20l-4.5-4.5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  pin: '<path d="M9 4h6l-1 5 3 3H7l3-3z"/><path d="M12 12v8"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  close: '<path d="M6 6l12 12M18 6L6 18"/>',
  grip: '<path d="M9 6h.01M15 6h.01M9 12h.01M15 12h.01M9 18h.01M15 18h.01"/>',
  more: '<path d="M6 12h.01M12 12h.01M18 12h.01"/>',
  trash: '<path d="M4 7h16M10 7V4h4v3"/><path d="M6 7l1 13h10l1-13"/><path d="M10 11v6M14 11v6"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  image: '<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="10" r="1.6"/><path d="M3 17l5-5 4 4 3-3 6 6"/>',
  share: '<path d="M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4"/><path d="M12 15V4M8 8l4-4 4 4"/>',
  import: '<path d="M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4"/><path d="M12 4v11M8 11l4 4 4-4"/>',
  next: '<path d="M9 5l7 7-7 7"/>',
  back: '<path d="M15 5l-7 7 7 7"/>',
  undo: '<path d="M9 14L4 9l5-5"/><path d="M4 9h10a6 6 0 0 1 0 12h-3"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c3 3.2 3 14.8 0 18M12 3c-3 3.2-3 14.8 0 18"/>',
  del: '<path d="M9 5h11a1 1 0 0 1 1 1v12a1 1 0 0 1-1 1H9l-6-7z"/><path d="M12 9.5l5 5M17 9.5l-5 5"/>',
  ret: '<path d="M20 5v7a3 3 0 0 1-3 3H5"/><path d="M9 11l-4 4 4 4"/>',
  save: '<path d="M12 4v11M7 10l5 5 5-5"/><path d="M5 20h14"/>',
  paste: '<rect x="5" y="4" width="14" height="17" rx="2"/><path d="M9 4V3h6v1"/><path d="M12 9v7M9 13l3 3 3-3"/>',
  sparkle: '<path d="M12 3v4M12 17v4M3 12h4M17 12h4M5.6 5.6l2.8 2.8M15.6 15.6l2.8 2.8M5.6 18.4l2.8-2.8M15.6 8.4l2.8-2.8"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>',
  sound: '<path d="M4 9h4l5-4v14l-5-4H4z"/><path d="M16 9.5a3.5 3.5 0 0 1 0 5M18.5 7a7 7 0 0 1 0 10"/>',
  hand: '<path d="M9 11V5a1.5 1.5 0 0 1 3 0v5"/><path d="M12 10V9a1.5 1.5 0 0 1 3 0v2"/><path d="M15 11a1.5 1.5 0 0 1 3 0v3a7 7 0 0 1-7 7h-.5a6 6 0 0 1-4.7-2.3L4 16a1.5 1.5 0 0 1 2.3-2L9 16"/>',
  bird: '<path d="M4 15c3 0 5-1 6-4 1-3 3-5 6-5 2 0 3 1 4 2l-2 1c0 5-4 9-9 9-2 0-4-1-5-3z"/><path d="M15.5 8h.01"/>',
};

export function icon(name, extra = '') {
  const cls = extra ? 'ic ' + extra : 'ic';
  return `<svg class="${cls}" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round">${iconPaths[name] || ''}</svg>`;
}

function attrs(a) {
  return a ? ' ' + a : '';
}

export function capButton(html, attributes = '', classes = '') {
  const cls = classes ? 'cap ' + classes : 'cap';
  return `<button type="button" class="${cls}"${attrs(attributes)}><span class="top">${html}</span></button>`;
}

function join(...cls) {
  return cls.filter(Boolean).join(' ');
}

export function iconTextButton(iconName, label, attributes = '', classes = '') {
  return capButton(`${icon(iconName)}<span class="label">${label}</span>`, attributes, join('with-icon', classes));
}

export function iconButton(iconName, label, attributes = '', classes = '') {
  return capButton(icon(iconName), join(`aria-label="${escapeHtml(label)}"`, attributes), join('icon-only', classes));
}

export function toggleRow(label, on, attributes = '', caption = '') {
  const id = caption ? 'n' + Math.random().toString(36).slice(2, 8) : '';
  const described = caption ? ` aria-describedby="${id}"` : '';
  const btn = `<button type="button" class="cap row-key toggle" role="switch" aria-checked="${on ? 'true' : 'false'}"${described}${attrs(attributes)}><span class="top"><span class="row-text"><span class="row-label">${label}</span></span><span class="lamp${on ? ' on' : ''}" aria-hidden="true"></span><span class="state">${on ? 'On' : 'Off'}</span></span></button>`;
  if (!caption) return btn;
  return `<div class="row-wrap">${btn}<p class="row-cap" id="${id}">${caption}</p></div>`;
}

export function rowKey(label, attributes = '', value = '', iconName = 'next') {
  const val = value !== '' && value !== undefined && value !== null ? `<span class="row-value">${value}</span>` : '';
  return `<button type="button" class="cap row-key"${attrs(attributes)}><span class="top"><span class="row-text"><span class="row-label">${label}</span></span>${val}${icon(iconName)}</span></button>`;
}

// ---------------------------------------------------------------------------
// Sheets

export const sheetExitMs = 160;

export function prefersReducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function openSheet(html, onAct, options) {
  const opts = options || { label: 'Sheet' };
  const dlg = document.createElement('dialog');
  dlg.className = opts.tall ? 'tray tall' : 'tray';
  if (opts.label) dlg.setAttribute('aria-label', opts.label);
  dlg.innerHTML = `<div class="tray-body">${html}</div>`;
  document.body.appendChild(dlg);

  let closing = false;
  const close = () => {
    if (closing || !dlg.isConnected) return;
    closing = true;
    dlg.classList.add('closing');
    rehomeToast(dlg);
    setTimeout(() => {
      if (dlg.open) dlg.close();
      dlg.remove();
    }, prefersReducedMotion() ? 0 : sheetExitMs);
  };

  // A sheet opened with `keep` closes only by its own buttons: a stray click on
  // the backdrop or Escape would lose what it shows.
  dlg.addEventListener('click', async (ev) => {
    if (ev.target === dlg) {
      if (!opts.keep) close();
      return;
    }
    const el = ev.target instanceof Element ? ev.target.closest('[data-act]') : null;
    if (!el || !dlg.contains(el)) return;
    ev.preventDefault();
    const act = el.getAttribute('data-act');
    if (act === 'close') {
      close();
      return;
    }
    if (onAct && (await onAct(act, el, dlg))) close();
  });
  dlg.addEventListener('cancel', (ev) => {
    ev.preventDefault();
    if (!opts.keep) close();
  });
  dlg.addEventListener('close', () => {
    rehomeToast(dlg);
    dlg.remove();
  });
  holdPageWheel();

  dlg.showModal();
  return { dlg, close };
}

// While a sheet is open the wheel scrolls the sheet on top, never the page
// behind it. The listener sits on the document: one on the dialog would not
// see the backdrop as its own, and the engine would scroll the page there
// without asking.
let wheelHeld = false;
function holdPageWheel() {
  if (wheelHeld) return;
  wheelHeld = true;
  document.addEventListener('wheel', (ev) => {
    if (ev.defaultPrevented) return;
    const open = document.querySelectorAll('dialog[open]');
    if (!open.length) return;
    const top = open[open.length - 1];
    const inside = ev.target instanceof Element && ev.target !== top && top.contains(ev.target);
    if (!inside || !canScrollWithin(ev.target, top, ev.deltaY)) ev.preventDefault();
  }, { passive: false });
}

// Whether an element from `from` up to `root` can still scroll by `dy` pixels.
function canScrollWithin(from, root, dy) {
  if (!dy) return true;
  for (let el = from instanceof Element ? from : null; el; el = el === root ? null : el.parentElement) {
    if (el.scrollHeight <= el.clientHeight + 1) continue;
    const oy = getComputedStyle(el).overflowY;
    if (oy !== 'auto' && oy !== 'scroll') continue;
    if (dy < 0 ? el.scrollTop > 0 : el.scrollTop + el.clientHeight < el.scrollHeight - 1) return true;
  }
  return false;
}

// Resolves once when the dialog leaves the document, however it was closed.
function whenGone(dlg, fn) {
  const obs = new MutationObserver(() => {
    if (!dlg.isConnected) {
      obs.disconnect();
      fn();
    }
  });
  obs.observe(document.body, { childList: true });
  dlg.addEventListener('close', () => { obs.disconnect(); fn(); }, { once: true });
}

export function confirmSheet(title, text, actions) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (!done) {
        done = true;
        resolve(v);
      }
    };
    const list = actions || [];
    // The focus starts on the safe choice (the one that only closes), so that
    // Enter never picks a destructive one the user did not reach.
    const safe = Math.max(0, list.findIndex((a) => a.act === 'close'));
    const buttons = list
      .map((a, i) => capButton(a.label, `data-act="${a.act}"${i === safe ? ' autofocus' : ''}`, a.cls || 'mod'))
      .join('');
    const html = `<h2>${title}</h2>${text ? `<p>${text}</p>` : ''}<div class="tray-actions">${buttons}</div>`;
    const { dlg } = openSheet(html, (act) => {
      finish(act);
      return true;
    }, { label: textOfHtml(title) });
    dlg.querySelector('[autofocus]')?.focus();
    // Enter presses the button that has the focus, and nothing else.
    dlg.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      const el = ev.target instanceof Element ? ev.target.closest('button') : null;
      if (!el || !dlg.contains(el)) ev.preventDefault();
    });
    dlg.addEventListener('click', (ev) => {
      // Backdrop and "close" end the sheet without a choice.
      const el = ev.target instanceof Element ? ev.target.closest('[data-act]') : null;
      if (ev.target === dlg || (el && el.getAttribute('data-act') === 'close')) finish(null);
    });
    dlg.addEventListener('cancel', () => finish(null));
    whenGone(dlg, () => finish(null));
  });
}

export function promptSheet(title, options = {}) {
  const { value = '', placeholder = '', max = 40, action = 'Save' } = options;
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (!done) {
        done = true;
        resolve(v);
      }
    };
    const html = `<h2>${title}</h2><form class="one-line"><input type="text" name="v" value="${escapeHtml(value)}" placeholder="${escapeHtml(placeholder)}" maxlength="${max}" autocomplete="off" enterkeyhint="done" aria-label="${escapeHtml(textOfHtml(title))}"></form><div class="tray-actions">${capButton(action, 'data-act="ok"', 'accent')}${capButton('Cancel', 'data-act="close"', 'mod')}</div>`;
    const { dlg } = openSheet(html, (act, el, d) => {
      if (act !== 'ok') return false;
      const v = d.querySelector('input[name="v"]').value.trim();
      if (!v) return false;
      finish(v);
      return true;
    }, { label: textOfHtml(title) });
    dlg.querySelector('form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      dlg.querySelector('[data-act="ok"]').click();
    });
    setTimeout(() => dlg.querySelector('input[name="v"]')?.focus(), 60);
    dlg.addEventListener('cancel', () => finish(null));
    dlg.addEventListener('click', (ev) => {
      const el = ev.target instanceof Element ? ev.target.closest('[data-act]') : null;
      if (ev.target === dlg || (el && el.getAttribute('data-act') === 'close')) finish(null);
    });
    whenGone(dlg, () => finish(null));
  });
}

// ---------------------------------------------------------------------------
// Buttons and toast

export function flashLabel(button, text, ms = 1600) {
  const top = button.querySelector(':scope > .top');
  const labelEl = (top && top.querySelector('.label')) || top || button;
  if (button.dataset.was === undefined) button.dataset.was = labelEl.textContent;
  labelEl.textContent = text;
  if (button.dataset.flash) clearTimeout(Number(button.dataset.flash));
  const t = setTimeout(() => {
    labelEl.textContent = button.dataset.was;
    delete button.dataset.was;
    delete button.dataset.flash;
  }, ms);
  button.dataset.flash = String(t);
}

let toastTimer = null;
let toastUndo = null;
// A notice the user must see (showNotice): a toast that takes its place
// before its time is up hands the place back to it when its own time is up.
let notice = null;

function toastEl() {
  let el = document.getElementById('toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'toast';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    document.body.appendChild(el);
    el.addEventListener('click', (ev) => {
      const b = ev.target instanceof Element ? ev.target.closest('[data-toast="undo"]') : null;
      if (!b) return;
      const fn = toastUndo;
      toastUndo = null;
      hideToast();
      if (fn) fn();
    });
  }
  return el;
}

// The sheet on top that is not on its way out, or the body.
function toastHome(except) {
  const open = Array.from(document.querySelectorAll('dialog[open]')).filter(
    (d) => d !== except && !d.classList.contains('closing'),
  );
  return open.length ? open[open.length - 1] : document.body;
}

// A closing sheet hands the toast (text, Undo and timer) on to the next home.
function rehomeToast(closingDlg) {
  const el = document.getElementById('toast');
  if (el && closingDlg.contains(el)) toastHome(closingDlg).appendChild(el);
}

// Undo hides its toast early; a notice it covered comes back.
function hideToast() {
  const el = document.getElementById('toast');
  if (el) el.classList.remove('show');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = null;
  if (notice === null) return;
  const waiting = notice;
  notice = null;
  setTimeout(() => showNotice(waiting), 300);
}

// The control the user last pressed: a toast is nearly always about it, and
// must not cover it. A view drawn anew before the toast comes has a new
// element for it, found by its act; else the box it had is used.
let lastPressed = null;
function notePress(ev) {
  const el = ev.target instanceof Element ? ev.target.closest('button, a, input, select, textarea, [data-act]') : null;
  if (!el || el.closest('#toast')) return;
  const r = el.getBoundingClientRect();
  lastPressed = { el, act: el.getAttribute('data-act'), box: { top: r.top, bottom: r.bottom, left: r.left, right: r.right } };
}

// The fields that go with a pressed control (the server field above "Use
// This Server"): the toast is about what was typed there, so it keeps them in
// view too.
const fieldReach = 140;
function nearbyFieldBoxes(el, box) {
  const scope = el && el.isConnected ? el.closest('.diag-group, form, .tray-body, section') : null;
  if (!scope) return [];
  return Array.from(scope.querySelectorAll('input:not([type="hidden"]), textarea'))
    .map((f) => f.getBoundingClientRect())
    .filter((r) => r.width && r.height && r.bottom >= box.top - fieldReach && r.top <= box.bottom + fieldReach);
}

// What a pressed control changes (its aria-controls, such as the "Server:"
// line of "Use This Server"): the toast confirms it, so it must not cover it.
function controlledBoxes(el) {
  const ids = el && el.isConnected ? (el.getAttribute('aria-controls') || '').split(/\s+/).filter(Boolean) : [];
  return ids.map((id) => document.getElementById(id)).filter(Boolean)
    .map((e) => e.getBoundingClientRect()).filter((r) => r.width && r.height);
}

function pressedBox() {
  if (!lastPressed) return null;
  const { el, act, box } = lastPressed;
  let now = el.isConnected ? el : null;
  if (!now && act) now = Array.from(document.querySelectorAll('[data-act]')).find((e) => e.getAttribute('data-act') === act) || null;
  const b = now ? now.getBoundingClientRect() : box;
  const all = [b, ...nearbyFieldBoxes(now, b), ...controlledBoxes(now)];
  return {
    top: Math.min(...all.map((r) => r.top)),
    bottom: Math.max(...all.map((r) => r.bottom)),
    left: Math.min(...all.map((r) => r.left)),
    right: Math.max(...all.map((r) => r.right)),
  };
}

if (typeof document !== 'undefined') document.addEventListener('click', notePress, true);

// Moves the toast off the last pressed control (and its fields and what it
// changes): above them when there is room, else below them.
function keepClearOfPress(el) {
  el.style.top = '';
  el.style.bottom = '';
  const c = pressedBox();
  if (!c) return;
  const cs = getComputedStyle(el);
  const h = el.offsetHeight;
  const vh = window.innerHeight;
  const top = parseFloat(cs.top);
  const bottom = vh - parseFloat(cs.bottom);
  const left = parseFloat(cs.left);
  const right = left + el.offsetWidth;
  const gap = 8;
  if (!(top < c.bottom + gap && bottom > c.top - gap && left < c.right && right > c.left)) return;
  if (c.top - gap - h >= gap) {
    el.style.top = 'auto';
    el.style.bottom = `${vh - c.top + gap}px`;
  } else if (c.bottom + gap + h <= vh - gap) {
    el.style.top = `${c.bottom + gap}px`;
    el.style.bottom = 'auto';
  }
}

export function showToast(text, undo) {
  const el = toastEl();
  const home = toastHome();
  if (el.parentNode !== home) home.appendChild(el);
  toastUndo = typeof undo === 'function' ? undo : null;
  el.innerHTML = `<span>${escapeHtml(text)}</span>` + (toastUndo ? capButton('Undo', 'data-toast="undo"', 'mini mod') : '');
  el.classList.add('show');
  keepClearOfPress(el);
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toastUndo = null;
    el.classList.remove('show');
    if (notice === null) return;
    const waiting = notice;
    notice = null;
    if (waiting !== text) setTimeout(() => showNotice(waiting), 300);
  }, toastUndo ? 5000 : 2600);
}

/**
 * A toast that is not lost to the next one: the result of the action the
 * user took (shown right after, as it usually is) comes first, then this.
 */
export function showNotice(text) {
  notice = text;
  showToast(text);
}

// ---------------------------------------------------------------------------
// Times

export function relativeTime(ms, now = Date.now()) {
  const s = Math.max(0, (now - ms) / 1000);
  if (s < 60) return 'Just now';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  if (s < 86400) return Math.floor(s / 3600) + ' h';
  if (s < 172800) return 'Yesterday';
  return new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}
