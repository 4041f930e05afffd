// Display text of an accelerator ("CommandOrControl+Shift+V" reads Ctrl+Shift+V
// here and Cmd+Shift+V on a Mac). Every shortcut the page shows goes through
// it, so that one form is used everywhere: a captured "Control+Alt+K" reads
// Ctrl+Alt+K like the default.
import { cachedDesktopInfo, desktopOs } from '../base/bridge.js';

export const defaultHotkey = 'CommandOrControl+Shift+V';

export function hotkeyLabel(text) {
  let s = text;
  if (s === undefined) {
    const info = cachedDesktopInfo();
    s = info && info.hotkey ? info.hotkey : defaultHotkey;
  }
  s = String(s);
  const mac = desktopOs() === 'mac';
  return s
    .replaceAll('CommandOrControl', mac ? 'Cmd' : 'Ctrl')
    .replaceAll('CmdOrCtrl', mac ? 'Cmd' : 'Ctrl')
    .replace(/Command|Cmd|Super|Meta/g, mac ? 'Cmd' : 'Win')
    .replaceAll('Control', 'Ctrl')
    .replaceAll('Alt', mac ? 'Option' : 'Alt');
}

/** A message that names accelerators (the native half's error texts) with each written as a label. */
export function withHotkeyLabels(message, ...accelerators) {
  let s = String(message);
  for (const acc of accelerators) {
    if (typeof acc === 'string' && acc) s = s.split(acc).join(hotkeyLabel(acc));
  }
  return s;
}
