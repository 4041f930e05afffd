#!/usr/bin/env bash
# One command for a fresh Debian machine: installs what Lorvi needs, builds it,
# installs it under ~/.local/lib/lorvi (with a launcher in ~/.local/bin) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/install-local.sh
exec "$HOME/.local/bin/lorvi" "$@"
