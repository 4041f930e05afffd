// Small fixtures shared by the library, history and template tests.

/** A local storage stand-in backed by a Map. */
export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => { map.set(k, String(v)); },
    removeItem: (k) => { map.delete(k); },
    clear: () => map.clear(),
    key: (i) => [...map.keys()][i] ?? null,
    get length() { return map.size; },
  };
}

/** Installs a fresh storage as the page's local storage and returns it. */
export function freshStorage(entries) {
  globalThis.localStorage = memoryStorage(entries);
  return globalThis.localStorage;
}

export const file = (name) => 'lorvi.file.' + name;
