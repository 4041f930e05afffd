// The page's only link to the native half. The desktop shell places a command
// channel object (window.__LORVI__) in every page it serves; in a plain browser
// or the phone app it is missing and every desktop call quietly does nothing.

const g = typeof window !== 'undefined' ? window : undefined;

/** The shell's command channel, or null outside the desktop program. */
export const desktopIpc = (g && g.__LORVI__ && typeof g.__LORVI__.invoke === 'function') ? g.__LORVI__ : null;

export const isDesktop = !!desktopIpc;

function windowLabel(ipc) {
  if (!ipc) return null;
  if (typeof ipc.label === 'string') return ipc.label;
  const meta = ipc.metadata;
  const cur = meta && meta.currentWindow;
  return cur && typeof cur.label === 'string' ? cur.label : null;
}

export const isPickWindow = windowLabel(desktopIpc) === 'pick';

// Evaluated once when the script loads, like the flags above.
if (isDesktop && typeof document !== 'undefined') document.documentElement.classList.add('desktop');

let desktopInfoCache = null;

export function invokeDesktop(cmd, args) {
  if (!desktopIpc) return Promise.reject(new Error('Not the desktop app'));
  try {
    return Promise.resolve(desktopIpc.invoke(cmd, args || {}));
  } catch (err) {
    return Promise.reject(err);
  }
}

/**
 * The clipboard as the desktop program reads it for the Clips tab's Paste:
 * { kind, text, base64, name } as a captured clip, or null when it holds
 * nothing to take. Main window only.
 */
export function readDesktopClipboard() {
  return invokeDesktop('read_clipboard');
}

let eventScript = null;
function loadEventScript() {
  if (!eventScript) {
    const src = typeof __EVENT_SCRIPT__ !== 'undefined' ? __EVENT_SCRIPT__ : null;
    // Built pages always name the event script; a page run straight from the
    // sources (tests) talks to the channel directly.
    eventScript = src
      ? import(/* @vite-ignore */ src).catch((err) => { eventScript = null; throw err; })
      : Promise.resolve({ listen: (event, handler, target) => desktopIpc.listen(event, handler, target) });
  }
  return eventScript;
}

// The shell hands listeners an envelope { event, payload, ... }; views only
// ever want the payload.
function payloadOf(e) {
  if (e && typeof e === 'object' && 'payload' in e && 'event' in e) return e.payload;
  return e;
}

export async function listenDesktop(event, handler) {
  if (!desktopIpc) return () => {};
  const mod = await loadEventScript();
  const unlisten = await mod.listen(event, (e) => handler(payloadOf(e)));
  return typeof unlisten === 'function' ? unlisten : () => {};
}

export async function getDesktopInfo(force = false) {
  if (desktopInfoCache === null || force) {
    const info = await invokeDesktop('desktop_info');
    desktopInfoCache = info;
  }
  return desktopInfoCache;
}

/** The cached info without fetching; null before the first answer. */
export function cachedDesktopInfo() {
  return desktopInfoCache;
}

// The desktop program is built for Linux alone, so that is its system when
// desktop_info cannot say.
export const builtForOs = 'linux';

export function desktopOs() {
  if (desktopInfoCache && desktopInfoCache.os) return desktopInfoCache.os;
  return builtForOs;
}
