#!/usr/bin/env bash
# Installs the built program for the current user: the program's directory tree
# is ~/.local/lib/lorvi (what an update replaces), ~/.local/bin/lorvi links to it.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${LORVI_PREFIX:-$HOME/.local}"
dest="$prefix/lib/lorvi"
mkdir -p "$dest/bin" "$prefix/bin" "$prefix/share/applications" "$prefix/share/icons/hicolor/128x128/apps"
install -m 0755 build/lorvi "$dest/bin/lorvi.new"
mv -f "$dest/bin/lorvi.new" "$dest/bin/lorvi"
ln -sfn "$dest/bin/lorvi" "$prefix/bin/lorvi"
if [ -f icons/128x128.png ]; then install -m 0644 icons/128x128.png "$prefix/share/icons/hicolor/128x128/apps/lorvi.png"; fi
cat > "$prefix/share/applications/lorvi.desktop" <<DESK
[Desktop Entry]
Type=Application
Name=Lorvi
Comment=Canned replies and clips on your keyboard
Exec=$dest/bin/lorvi
Icon=lorvi
Terminal=false
Categories=Utility;
DESK
echo "Installed Lorvi in $dest"
