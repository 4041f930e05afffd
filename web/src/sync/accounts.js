// The account side of the sync engine: creating an account, joining a device
// by link code, approving a link, recovering with the recovery kit, listing and
// unlinking devices, rotating and refreshing vault keys, deleting the account
// and signing out. Everything sent is public or sealed; vault keys leave this
// device only as key entries sealed to one holder.
//
// A device is joined only once every service call of the join or recovery has
// succeeded: the identity is saved last, so a failure never leaves a
// half-joined device behind, and a device the service had already listed for
// it is removed again (as well as the service can still be reached).
//
// Key distribution trusts the service's list of holders; each device pins the
// sealing key of every holder the first time it seals to it (or approves it),
// and refuses a rotation whose list gives a pinned holder another key.
//
// The page imports SyncEngine from here (or imports this file once): this
// file puts the account operations and the live loop on the class from
// engine.js, which must not import this file in turn.

import { base64urlDecode, base64urlEncode, utf8Encode } from '../base/helpers.js';
import { SyncApi, SyncError } from './api.js';
import {
  ed25519Sign, formatRecoveryCode, keyEntry, linkCode, newDevice, newLinkSessionId, newRecoverySecret,
  newVaultKey, openSealed, parseLinkCode, parseRecoveryCode, randomB64Id, recoveryKeyPair, recoveryKit,
  recoveryProof, recoveryVerifier, signedText,
} from './crypto.js';
import { SyncEngine } from './engine.js';
import { emptySyncState } from './state-store.js';
import { liveMethods } from './live.js';

export { SyncEngine };

/** How often a join asks for its approval while its socket is not open. */
export const linkPollMs = 2000;

const expiredText = 'That code expired. Show a new one.';

const b64 = base64urlEncode;
const unb64 = base64urlDecode;

function sign(seed, kind, accountId, deviceId, time) {
  return b64(ed25519Sign(utf8Encode(signedText(kind, accountId, deviceId, time)), seed));
}

/** The identity of a device made by `newDevice`, in the stored key order. */
function identityOf(accountId, dev, vaultKeys, now) {
  const versions = Object.keys(vaultKeys).map(Number);
  return {
    accountId,
    deviceId: dev.record.id,
    name: dev.record.name,
    platform: dev.record.platform,
    signSecret: b64(dev.sign.seed),
    signPublic: b64(dev.sign.publicKey),
    sealSecret: b64(dev.seal.secret),
    sealPublic: b64(dev.seal.publicKey),
    vaultKeys,
    kv: Math.max(...versions),
    linkedAt: now,
  };
}

const isVersion = (v) => Number.isSafeInteger(v) && v >= 1;

/**
 * Opens the entries of a reply that a secret/public pair can read into a
 * vaultKeys object (version text to base64url key), versions in ascending order.
 * `holder` limits it to entries naming that holder.
 */
function openEntries(entries, secret, publicKey, holder) {
  const found = {};
  const list = Array.isArray(entries) ? entries : [];
  for (const e of [...list].sort((a, b) => a?.version - b?.version)) {
    if (!e || !isVersion(e.version) || typeof e.sealed !== 'string') continue;
    if (holder !== undefined && e.holder !== holder) continue;
    // An entry that does not open (damaged, or sealed to another key) is
    // passed over: one bad entry must not keep the good ones from this device.
    let key;
    try {
      key = openSealed(secret, publicKey, unb64(e.sealed));
    } catch {
      continue;
    }
    if (key.length === 32) found[String(e.version)] = b64(key);
  }
  return found;
}

const heldVersions = (identity) => Object.keys(identity.vaultKeys).map(Number).filter(isVersion).sort((a, b) => a - b);

/**
 * Saves a new device's empty state, with the holder keys it already trusts
 * (its own, and the recovery key where it knows it), then its identity: the
 * identity makes the device signed in.
 */
async function storeJoined(stores, identity, pins = {}) {
  const state = emptySyncState();
  state.pins = { [identity.deviceId]: identity.sealPublic, ...pins };
  await stores.state.save(state);
  await stores.identity.save(identity);
  return state;
}

/**
 * Removes, as well as it can, a device that the service registered for a
 * join or a recovery that then failed, so no ghost of it stays listed (and a
 * retry does not add a second one). `session` is the token the service gave it.
 */
async function forgetRegistered(api, accountId, dev, session) {
  try {
    if (session) api.use({ accountId, deviceId: dev.record.id, signSecret: b64(dev.sign.seed) }, session);
    await api.unlink(dev.record.id);
  } catch {
    // best effort: the device stays listed until another device removes it
  }
  api.use(null);
}

const sessionOf = (reply) => (typeof reply?.token === 'string' && reply.token ? { token: reply.token, expires: reply.expires } : null);

export const accountStatics = {
  /**
   * Creates a new account with this device in it. The result is {engine, kit};
   * the kit's recovery code exists nowhere else. A failed request stores nothing.
   */
  async turnOn(apiOptions, stores, name, platform) {
    const api = new SyncApi(apiOptions);
    const dev = newDevice(name, platform);
    const accountId = randomB64Id(16);
    const vaultKey = newVaultKey();
    const secret = newRecoverySecret();
    const rec = recoveryKeyPair(secret);
    const recoveryPublic = b64(rec.publicKey);
    const time = api.now();
    const reply = await api.createAccount({
      accountId,
      device: dev.record,
      recovery: { verifier: b64(recoveryVerifier(secret)), sealKey: recoveryPublic },
      keys: [
        keyEntry(1, dev.record.id, dev.record.sealKey, vaultKey),
        keyEntry(1, 'recovery', recoveryPublic, vaultKey),
      ],
      time,
      sig: sign(dev.sign.seed, 'create', accountId, dev.record.id, time),
    });
    const identity = identityOf(accountId, dev, { 1: b64(vaultKey) }, api.now());
    const state = await storeJoined(stores, identity, { recovery: recoveryPublic });
    api.use(identity, { token: reply?.token, expires: reply?.expires });
    const engine = new SyncEngine(api, identity, state, stores);
    return { engine, kit: recoveryKit(accountId, formatRecoveryCode(secret)) };
  },

  /**
   * Opens a link session for a new device and gives the join handle
   * {qr, session, device, expires, wait(), cancel()}. `wait` resolves with the
   * engine once another device approved and this device is joined.
   */
  async startLink(apiOptions, stores, name, platform, { pollMs = linkPollMs } = {}) {
    const api = new SyncApi(apiOptions);
    const dev = newDevice(name, platform);
    const session = newLinkSessionId();
    const reply = await api.openLink(session, dev.record);
    const expires = Number(reply?.expires) || 0;

    let settled = false; // an answer counted, or the wait failed
    let cancelled = false;
    let socket = null;
    let expiryTimer = null;
    let promise = null;
    let resolveWait;
    let rejectWait;

    const closeSocket = () => {
      const s = socket;
      socket = null;
      if (s) {
        try {
          s.close();
        } catch {
          // already closed
        }
      }
    };
    const finish = () => {
      settled = true;
      if (expiryTimer) clearTimeout(expiryTimer);
      expiryTimer = null;
      closeSocket();
    };
    const fail = (error) => {
      if (settled) return;
      finish();
      rejectWait(error);
    };
    const answer = (a) => {
      if (settled || !a || typeof a !== 'object' || a.state !== 'approved') return;
      finish();
      completeJoin(api, stores, dev, a).then(resolveWait, rejectWait);
    };
    const endError = () => new SyncError(410, cancelled ? 'cancelled' : 'expired', expiredText);

    let polling = false;
    const poll = async () => {
      if (polling || settled) return;
      polling = true;
      while (!settled && !cancelled && api.now() < expires) {
        try {
          answer(await api.pollLink(session));
        } catch (e) {
          if (e instanceof SyncError && e.status === 404) {
            fail(e);
            return;
          }
          // anything else: ask again after the pause
        }
        if (settled) return;
        await new Promise((r) => setTimeout(r, pollMs));
      }
      fail(endError());
    };

    const listen = async () => {
      if (!api.connect) return poll();
      let closed = false;
      try {
        const url = await api.socketUrl(`/link/${encodeURIComponent(session)}/wait`, false);
        if (settled) return undefined;
        const s = api.connect(url, {
          message: (text) => {
            let frame;
            try {
              frame = JSON.parse(text);
            } catch {
              return;
            }
            answer(frame);
          },
          close: () => {
            closed = true;
            if (socket === s) socket = null;
            if (!settled) poll();
          },
        });
        if (settled) {
          if (!closed) s?.close?.();
        } else if (!closed) {
          socket = s;
          if (cancelled) closeSocket(); // cancelled while the socket was being opened
        }
      } catch {
        if (!closed) return poll();
      }
      return undefined;
    };

    const wait = () => {
      if (promise) return promise;
      promise = new Promise((resolve, reject) => {
        resolveWait = resolve;
        rejectWait = reject;
      });
      // The session ends at `expires` whether or not the socket says so.
      expiryTimer = setTimeout(() => {
        expiryTimer = null;
        if (settled) return;
        if (polling) return; // the poll loop stops at `expires` by itself
        fail(endError());
      }, Math.max(0, expires - api.now()));
      listen();
      return promise;
    };

    const cancel = () => {
      if (settled) return;
      cancelled = true;
      // An open socket's closing ends the wait through the poll loop, which
      // sees the cancel at once; a wait never started has nothing to end.
      if (socket) closeSocket();
    };

    return { qr: linkCode(session, dev.record.sealKey, dev.record.signKey), session, device: dev.record, expires, wait, cancel };
  },

  /**
   * Joins a new device to an account with the recovery kit: the service hands
   * over the vault keys sealed to "recovery", and this device seals each of
   * them to itself. The device is signed in only once all of that succeeded.
   */
  async recover(apiOptions, stores, accountId, code, name, platform) {
    const secret = parseRecoveryCode(code);
    const rec = recoveryKeyPair(secret);
    const api = new SyncApi(apiOptions);
    const dev = newDevice(name, platform);
    const time = api.now();
    const reply = await api.recover({
      accountId,
      device: dev.record,
      time,
      proof: b64(recoveryProof(secret)),
      sig: sign(dev.sign.seed, 'recover', accountId, dev.record.id, time),
    });
    // The service now lists this device: a failure from here on removes it again.
    try {
      const vaultKeys = openEntries(reply?.keys, rec.secret, rec.publicKey);
      if (!Object.keys(vaultKeys).length) throw new SyncError(400, 'no-keys');
      const identity = identityOf(accountId, dev, vaultKeys, api.now());
      api.use(identity, { token: reply?.token, expires: reply?.expires });
      for (const version of heldVersions(identity)) {
        await api.putKeys(version, [keyEntry(version, dev.record.id, dev.record.sealKey, unb64(vaultKeys[version]))]);
      }
      const state = await storeJoined(stores, identity, { recovery: b64(rec.publicKey) });
      return new SyncEngine(api, identity, state, stores);
    } catch (e) {
      await forgetRegistered(api, accountId, dev, sessionOf(reply));
      throw e;
    }
  },
};

export const keyChangedText = 'The sync server gave a new key for a device this one already knows, so the new sync key wasn’t sent to anyone. Check the devices in Devices, then try again.';

async function rotateNow(engine) {
  const marks = engine.rotationMarks ?? 0;
  const reply = await engine.api.keys();
  const current = reply?.current;
  if (!isVersion(current)) throw new SyncError(502, 'bad-keys', 'The server sent no key version.');
  const holders = (Array.isArray(reply.holders) ? reply.holders : [])
    .filter((h) => h && typeof h.holder === 'string' && typeof h.sealKey === 'string');
  // The service names the holders; a key this device sealed to before must not
  // have changed, or the new vault key would go to whoever holds the new one.
  const pins = engine.state.pins;
  if (holders.some((h) => Object.hasOwn(pins, h.holder) && pins[h.holder] !== h.sealKey)) {
    throw new SyncError(409, 'key-changed', keyChangedText);
  }
  const version = current + 1;
  const vaultKey = newVaultKey();
  const entries = holders.map((h) => keyEntry(version, h.holder, h.sealKey, vaultKey));
  await engine.api.putKeys(version, entries);
  engine.identity.vaultKeys[String(version)] = b64(vaultKey);
  engine.identity.kv = version;
  await engine.saveIdentity();
  for (const h of holders) if (!Object.hasOwn(pins, h.holder)) pins[h.holder] = h.sealKey;
  if (engine.state.rotationOwed && (engine.rotationMarks ?? 0) === marks) engine.state.rotationOwed = false;
  await engine.saveState();
  return version;
}

/** Completes a join with an approved answer; the result is the new engine. */
async function completeJoin(api, stores, dev, answer) {
  const vaultKeys = openEntries(answer.keys, dev.seal.secret, dev.seal.publicKey, dev.record.id);
  if (!Object.keys(vaultKeys).length) throw new SyncError(400, 'no-keys', 'The approving device sent no keys.');
  if (typeof answer.accountId !== 'string' || answer.accountId === '') {
    throw new SyncError(400, 'bad-answer', 'The approval names no account.');
  }
  const identity = identityOf(answer.accountId, dev, vaultKeys, api.now());
  api.use(identity);
  await api.ensureToken();
  // The approving device listed this one: a failure from here on removes it again.
  try {
    const state = await storeJoined(stores, identity);
    return new SyncEngine(api, identity, state, stores);
  } catch (e) {
    await forgetRegistered(api, identity.accountId, dev, { token: api.token, expires: api.expires });
    throw e;
  }
}

export const accountMethods = {
  /** The joining device's record, once the code matches what the service holds and still waits. */
  async inspectLink(text) {
    const code = parseLinkCode(text);
    if (!code) throw new SyncError(400, 'not-a-link', 'That isn’t a Lorvi code.');
    const info = await this.api.linkInfo(code.session);
    const device = info?.device;
    if (!device || device.sealKey !== code.sealKey || device.signKey !== code.signKey) {
      throw new SyncError(409, 'mismatch', 'That code doesn’t match what the server holds, so it wasn’t approved.');
    }
    if (info.state !== 'waiting') throw new SyncError(409, 'already-approved');
    return device;
  },

  /**
   * Seals every vault key version held here to the joining device and
   * approves its session. The keys are refreshed first: a version made by a
   * rotation this device has not read yet would otherwise never reach the new
   * device, and it could read nothing written since.
   */
  async approveLink(text) {
    const device = await this.inspectLink(text);
    const code = parseLinkCode(text);
    await this.refreshKeys();
    const entries = heldVersions(this.identity).map((v) =>
      keyEntry(v, device.id, code.sealKey, unb64(this.identity.vaultKeys[v])));
    await this.api.approveLink(code.session, entries);
    if (typeof device.id === 'string') {
      this.state.pins[device.id] = code.sealKey;
      try {
        await this.saveState();
      } catch {
        // the pin is kept in memory and saved with the next run
      }
    }
    return device;
  },

  /** The account's devices: [{id, name, platform, lastSeen}]. */
  async devices() {
    const reply = await this.api.devices();
    return Array.isArray(reply?.devices) ? reply.devices : [];
  },

  /**
   * Removes a device from the account. This device: sign out. Another device:
   * rotate the vault key so it cannot read what is written from now on; the
   * rotation is owed (and made before the next push) until it succeeds.
   */
  async unlink(deviceId) {
    await this.api.unlink(deviceId);
    if (deviceId === this.identity.deviceId) {
      await this.signOut();
      return;
    }
    this.rotationMarks = (this.rotationMarks ?? 0) + 1;
    this.state.rotationOwed = true;
    let saveError = null;
    try {
      await this.saveState();
    } catch (e) {
      saveError = e; // the mark stays in memory; rotate all the same
    }
    await this.rotate();
    if (saveError) throw saveError;
  },

  /**
   * Seals a new vault key version to every holder the service lists; the
   * result is the version. Rotations run one after another (two at once would
   * both claim the same version), and only a rotation that started after the
   * latest unlink clears the owed mark.
   */
  rotate() {
    const run = (this.rotating ?? Promise.resolve()).catch(() => {}).then(() => rotateNow(this));
    this.rotating = run;
    run.then(() => {}, () => {}).then(() => {
      if (this.rotating === run) this.rotating = null;
    });
    return run;
  },

  /** Opens the vault key versions sealed to this device that it does not hold yet. */
  async refreshKeys() {
    const reply = await this.api.keys();
    const id = this.identity;
    const missing = (Array.isArray(reply?.keys) ? reply.keys : [])
      .filter((e) => e && !Object.hasOwn(id.vaultKeys, String(e.version)));
    const opened = openEntries(missing, unb64(id.sealSecret), unb64(id.sealPublic));
    const kv = Math.max(id.kv, ...heldVersions({ vaultKeys: { ...id.vaultKeys, ...opened } }));
    if (!Object.keys(opened).length && kv === id.kv) return;
    Object.assign(id.vaultKeys, opened);
    id.kv = kv;
    await this.saveIdentity();
  },

  async deleteAccount() {
    this.stopLive();
    await this.api.deleteAccount();
    await this.signOut();
  },

  /** Forgets the account on this device: no live socket, no identity, no state, no token. */
  async signOut() {
    // A run in progress writes nothing from here on, and a write it had
    // started ends before the stores are cleared.
    this.halt();
    await this.settleWrites();
    this.api.use(null);
    await this.stores.identity.clear();
    await this.stores.state.clear();
  },
};

Object.assign(SyncEngine, accountStatics);
Object.assign(SyncEngine.prototype, accountMethods, liveMethods);
