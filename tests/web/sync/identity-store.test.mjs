import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DesktopIdentityStore } from '../../../web/src/sync/identity-store.js';

function commands(stored) {
  const calls = [];
  return {
    calls,
    load: async () => { calls.push(['load']); return stored; },
    save: async (json) => { calls.push(['save', json]); return null; },
    clear: async () => { calls.push(['clear']); return null; },
  };
}

test('DesktopIdentityStore loads null for nothing or the empty text, else the parsed identity', async () => {
  for (const stored of [null, '']) assert.equal(await new DesktopIdentityStore(commands(stored)).load(), null);
  assert.deepEqual(await new DesktopIdentityStore(commands('{"accountId":"a","keys":[1]}')).load(), { accountId: 'a', keys: [1] });
  await assert.rejects(new DesktopIdentityStore(commands('{not json')).load(), SyntaxError);
});

test('DesktopIdentityStore saves compact JSON, clears, and passes keyring errors on as they are', async () => {
  const c = commands(null);
  const store = new DesktopIdentityStore(c);
  await store.save({ accountId: 'a', deviceId: 'd', n: [1, 2] });
  await store.clear();
  assert.deepEqual(c.calls, [['save', '{"accountId":"a","deviceId":"d","n":[1,2]}'], ['clear']]);

  const failing = new DesktopIdentityStore({ load: () => Promise.reject('The keyring is locked') });
  await assert.rejects(failing.load(), (e) => e === 'The keyring is locked');
});
