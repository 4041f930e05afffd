// Tests that need a program of the machine (Chromium, python3-cryptography)
// skip without it on a developer's machine. In CI, and in every run of
// scripts/test.sh, which installs all of them, a missing one means the set-up
// broke: the test fails and says what is missing.
const set = (name) => {
  const v = process.env[name];
  return v !== undefined && v !== '' && v !== '0' && v !== 'false';
};

/** CI set to anything but "", "0" or "false", or LORVI_TEST_STRICT=1 (set by scripts/test.sh). */
export const prerequisitesRequired = set('CI') || set('LORVI_TEST_STRICT');

/** Skips the test `t` with the cause, or fails it with the cause where prerequisites are required. */
export function missingPrerequisite(t, cause) {
  if (prerequisitesRequired) throw new Error(`missing prerequisite: ${cause}`);
  t.skip(cause);
}
