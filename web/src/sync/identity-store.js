// The desktop's identity store: the sync identity lives in the system keyring,
// reached through the native identity commands. Same shape as the other
// identity stores: async load / save / clear.
import { invokeDesktop } from '../base/bridge.js';

export const desktopIdentityCommands = {
  load: () => invokeDesktop('identity_load'),
  save: (json) => invokeDesktop('identity_save', { json }),
  clear: () => invokeDesktop('identity_clear'),
};

export class DesktopIdentityStore {
  constructor(commands = desktopIdentityCommands) {
    this.commands = commands;
  }

  // null when nothing (or the empty text) is stored; a stored text that is not
  // JSON throws the parser's error.
  async load() {
    const text = await this.commands.load();
    if (text === null || text === undefined || text === '') return null;
    return JSON.parse(text);
  }

  async save(identity) {
    await this.commands.save(JSON.stringify(identity));
  }

  async clear() {
    await this.commands.clear();
  }
}
