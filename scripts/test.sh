#!/usr/bin/env bash
# Runs every test: native (ctest), the page's pure modules (node --test), the
# page's views in headless Chromium, and the real program under Xvfb.
# Starts what the tests need itself: Xvfb, a D-Bus session and an unlocked keyring.
# Everything a test needs is installed and started here, so a test that finds
# something missing fails with the cause instead of skipping (LORVI_TEST_STRICT).
set -euo pipefail
cd "$(dirname "$0")/.."
export LORVI_TEST_STRICT=1

if [ "${LORVI_TEST_INNER:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
  export LORVI_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" "$@"
fi

# Fresh per-run homes so nothing of the user's (or an earlier run) leaks in.
tmp=$(mktemp -d /tmp/lorvi-test.XXXXXX)
trap 'rm -rf "$tmp" 2>/dev/null || true' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" XDG_DOWNLOAD_DIR="$tmp/downloads"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$XDG_DOWNLOAD_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# An unlocked login keyring for the Secret Service; without it the keychain
# and end-to-end tests cannot run, so the run ends here with the cause.
if ! keyring_env=$(echo -n lorvi-test | gnome-keyring-daemon --unlock --components=secrets 2>"$tmp/keyring.err"); then
  echo "The keyring did not start:" >&2
  cat "$tmp/keyring.err" >&2
  exit 1
fi
eval "$keyring_env"
export GNOME_KEYRING_CONTROL
secrets_on_bus() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
for _ in $(seq 50); do secrets_on_bus && break; sleep 0.1; done
if ! secrets_on_bus; then
  echo "The keyring started but the Secret Service is not on the session bus:" >&2
  cat "$tmp/keyring.err" >&2
  exit 1
fi

failed=0
summary=()
run() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then summary+=("ok   $name"); else summary+=("FAIL $name"); failed=1; fi
}

run "native (ctest)" ctest --test-dir build --output-on-failure -j"$(nproc)"
run "page modules (node --test)" node --test --test-timeout=180000 tests/web/
if find tests/views -name "*.test.mjs" | grep -q .; then
  run "page views (chromium)" node --test --test-concurrency=1 --test-timeout=300000 tests/views/
fi
if find tests/e2e -name "*.test.mjs" | grep -q .; then
  run "end to end (Xvfb)" node --test --test-concurrency=1 --test-timeout=300000 tests/e2e/
fi

echo
printf '%s\n' "${summary[@]}"
exit $failed
