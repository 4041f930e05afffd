// The sync engine as the controller uses it: the engine class with its
// account operations, the state store and the picture shrinker.
const missing = () => {
  throw new Error('The sync engine is not part of this build.');
};

export const engineKit = {
  SyncEngine: { open: async () => null, turnOn: missing, startLink: missing, recover: missing },
  IdbStateStore: class {},
  shrinkPicture: async (_name, bytes) => bytes,
};
