// Display text of an accelerator ("CommandOrControl+Shift+V" reads Ctrl+Shift+V
// here and Cmd+Shift+V on a Mac).
import { cachedDesktopInfo, desktopOs } from '../shell/bridge.js';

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
    .replaceAll('Alt', mac ? 'Option' : 'Alt');
}
