// Which view each dock tab and overlay mounts. A view is a function
// (element, app) -> unmount function.
import { icon } from '../base/ui.js';
import { mountSetup } from './setup.js';
import { mountQuickPick } from '../library/quickpick.js';
import { mountSettingsTab } from '../settings/settings.js';
import { mountLibraryTab } from '../library/libtab.js';
import { mountClipsTab } from '../clips/clipstab.js';
import { mountKeyboardTab } from '../keyboard/keyboard.js';
import { mountDiagnostics } from '../settings/diagnostics.js';

export const dockTabs = [
  { id: 'library', label: 'Library', icon: 'library', mount: mountLibraryTab },
  { id: 'clips', label: 'Clips', icon: 'clips', mount: mountClipsTab },
  { id: 'keyboard', label: 'Keyboard', icon: 'keyboard', mount: mountKeyboardTab },
  { id: 'settings', label: 'Settings', icon: 'settings', mount: mountSettingsTab },
];

export const overlayViews = {
  setup: mountSetup,
  lab: mountDiagnostics,
};

// The Quick Pick window mounts this view and nothing else.
export const pickView = { mount: mountQuickPick };

export function isTabId(id) {
  return dockTabs.some((t) => t.id === id);
}

export function renderDock(current) {
  const tabs = dockTabs
    .map((t) => {
      const on = t.id === current;
      return `<button type="button" class="cap tab${on ? ' on' : ''}" data-tab="${t.id}"${on ? ' aria-current="page"' : ''}><span class="top">${icon(t.icon)}<span class="tab-label">${t.label}</span><span class="lamp" aria-hidden="true"></span></span></button>`;
    })
    .join('');
  return `<nav class="dock" aria-label="Sections"><div class="tabs">${tabs}</div></nav>`;
}
