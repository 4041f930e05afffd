// Page entry: everything with a side effect starts from boot.
import { boot } from './shell/boot.js';

boot();
