// The shell's event script: listen for a native event, resolve to unlisten.
export function listen(event, handler, target) {
  return window.__LORVI__.listen(event, handler, target);
}
