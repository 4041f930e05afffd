#pragma once
// The Linux backends of the platform services. Each is made once by
// LinuxPlatform::build on the main thread, after GTK is initialised.
#include <memory>

#include "platform/pasteboard.h"
#include "platform/desktop.h"
#include "platform/keychain.h"
#include "platform/services.h"
#include "platform/updater.h"

namespace lorvi {

class Shell;
class Desktop;
class Keychain;
class Updater;

// X11 key grab on the root window (hotkey_x11.cpp).
std::unique_ptr<GlobalShortcut> make_x11_shortcut();
// XDG autostart entry (login_item_xdg.cpp).
std::unique_ptr<LoginItem> make_xdg_login_item();
// xdg-open (opener_xdg.cpp).
std::unique_ptr<Opener> make_xdg_opener();
// CLIPBOARD through XFixes and raw Xlib for reading, GTK on the main thread for writing (x11_pasteboard.cpp).
std::unique_ptr<Pasteboard> make_x11_pasteboard(Shell& shell);
// The application in front, activation and synthesised keystrokes (desktop_x11.cpp).
std::unique_ptr<Desktop> make_x11_desktop(Shell& shell);
// Secret Service through libsecret (keychain_secret.cpp).
std::unique_ptr<Keychain> make_secret_keychain();
// libcurl (updater_curl.cpp).
std::unique_ptr<Updater> make_curl_updater();

}  // namespace lorvi
