// The resume step waits for the boot's data and never overlaps itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plugins } from '../../../web/src/shell/plugins.js';
import { appState, runResume, markBootLoaded } from '../../../web/src/shell/app.js';

test('a resume asked for during boot runs after the data is loaded, one step at a time', async () => {
  const log = [];
  let active = 0;
  plugins.importOnResume = async (isResume, app) => {
    active++;
    assert.equal(active, 1, 'resume steps never overlap');
    log.push(`import ${isResume} ${app.lib.replies.length}`);
    await new Promise((r) => setTimeout(r, 5));
    active--;
    return false;
  };
  const off = appState.onResume(() => log.push('callback'));
  const early = runResume();
  const second = runResume();
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(log, [], 'nothing runs on the pre-boot state');
  appState.lib = { version: 2, folders: [], replies: [{ id: 'a' }], updatedAt: 1 };
  markBootLoaded();
  await Promise.all([early, second]);
  assert.deepEqual(log, ['import true 1', 'callback', 'import true 1', 'callback']);
  off();
  await runResume();
  assert.equal(log.filter((l) => l === 'callback').length, 2, 'a removed callback is not called');
  plugins.importOnResume = null;
});
