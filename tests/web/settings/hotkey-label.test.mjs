// Shortcut labels: one form for the default and for captured shortcuts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hotkeyLabel, withHotkeyLabels } from '../../../web/src/settings/hotkey-label.js';

test('every accelerator reads in one form off a Mac', () => {
  const cases = [
    [undefined, 'Ctrl+Shift+V'],
    ['CommandOrControl+Shift+V', 'Ctrl+Shift+V'],
    ['Control+Alt+K', 'Ctrl+Alt+K'],
    ['Control+Command+K', 'Ctrl+Win+K'],
    ['Super+Shift+Space', 'Win+Shift+Space'],
    ['Control++', 'Ctrl++'],
  ];
  for (const [acc, want] of cases) assert.equal(hotkeyLabel(acc), want, String(acc));
});

test('native messages name their shortcuts as labels, and only those', () => {
  assert.equal(withHotkeyLabels('Control+K is taken by another app', 'Control+K'), 'Ctrl+K is taken by another app');
  assert.equal(
    withHotkeyLabels('Control+K is taken by another app, and Lorvi couldn\'t turn Control+Alt+J back on', 'Control+K', 'Control+Alt+J'),
    'Ctrl+K is taken by another app, and Lorvi couldn\'t turn Ctrl+Alt+J back on');
  assert.equal(withHotkeyLabels('Alternatively, Control is fine', 'Control+K', null), 'Alternatively, Control is fine');
});
