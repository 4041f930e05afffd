// The page's media store for sync: pictures are read for upload through
// shrinkPicture (large ones scaled to 2048 px) and pulled ones written to the
// page's picture store.
import { mediaExists, readMediaBytes, writeMediaBytes } from '../base/storage.js';
import { shrinkPicture } from './engine.js';
import { mediaStoreOver } from './state-store.js';

export const syncMediaStore = mediaStoreOver({ readMediaBytes, writeMediaBytes, mediaExists }, shrinkPicture);
