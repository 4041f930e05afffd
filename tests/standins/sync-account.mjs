// A signed-in sync account made straight with the client and the formats, as
// turning sync on makes one: for tests that need a device with sync (in node
// and, bundled, in a page) without the sync engine.
import { SyncApi } from '../../web/src/sync/api.js';
import * as c from '../../web/src/sync/crypto.js';
import { base64urlEncode, utf8Encode } from '../../web/src/base/helpers.js';

/**
 * Creates an account with one device through api and signs api in as that
 * device; gives what a test may need of it.
 */
export async function signUpDevice(api, name = 'Test Device') {
  const dev = c.newDevice(name, 'linux');
  const accountId = c.randomB64Id(16);
  const vaultKey = c.newVaultKey();
  const recoverySecret = c.newRecoverySecret();
  const rec = c.recoveryKeyPair(recoverySecret);
  const time = Date.now();
  const sig = base64urlEncode(c.ed25519Sign(utf8Encode(c.signedText('create', accountId, dev.record.id, time)), dev.sign.seed));
  const reply = await api.createAccount({
    accountId,
    device: dev.record,
    recovery: { verifier: base64urlEncode(c.recoveryVerifier(recoverySecret)), sealKey: base64urlEncode(rec.publicKey) },
    keys: [
      c.keyEntry(1, dev.record.id, dev.record.sealKey, vaultKey),
      c.keyEntry(1, 'recovery', base64urlEncode(rec.publicKey), vaultKey),
    ],
    time,
    sig,
  });
  const identity = { accountId, deviceId: dev.record.id, signSecret: base64urlEncode(dev.sign.seed) };
  api.use(identity, reply);
  return { api, dev, accountId, vaultKey, recoverySecret, identity };
}

export async function createSyncAccount(baseUrl, name = 'Test Device') {
  return (await signUpDevice(new SyncApi({ baseUrl }), name)).api;
}
