// The sync engine as the controller uses it: the engine class with its
// account operations, the state store and the page's media store. Tests hand
// the controller stand-ins in their place.
import { SyncEngine } from './accounts.js';
import { IdbStateStore } from './state-store.js';
import { shrinkPicture } from './engine.js';
import { syncMediaStore } from './media-store.js';

export const engineKit = { SyncEngine, IdbStateStore, shrinkPicture, syncMediaStore };
