#pragma once
// The application in front, bringing it back, and synthesised keystrokes.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "platform/result.h"

namespace lorvi {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The application in front right now, or none. Our own main window counts
  // (a paste then lands in it); the Quick Pick window never does.
  virtual std::optional<FrontApp> frontmost() = 0;
  // Brings the application back to the front with keyboard focus. Fails when
  // its window is gone (the application quit) or cannot take the focus.
  virtual Status activate(const FrontApp& app) = 0;
  // Releases modifiers still held and sends the paste keystroke (Ctrl+V).
  virtual Status send_paste() = 0;
  // Whether the keyboard focus rests on the window or inside it. A window
  // also hears that it lost the focus while another client grabs the keyboard
  // (the global hotkey does, for as long as it is pressed); the focus itself
  // has not moved then, and this still answers true.
  virtual bool focus_within(uint64_t window) = 0;
  // Whether synthesised keystrokes can be sent at all (XTest present).
  virtual bool can_paste() = 0;
  // The computer's name for desktop_info: $COMPUTERNAME, else $HOSTNAME, when
  // set and valid UTF-8; else "".
  virtual std::string computer_name() = 0;
};

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
inline bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = s[i + k];
      unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
    }
    i += len;
  }
  return true;
}

// The computer_name rule above, shared by the backends.
inline std::string computer_name_from_env() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    if (v && valid_utf8(v)) return v;
  }
  return "";
}

}  // namespace lorvi
