/*
 * Parses accelerator text such as "Control+Shift+K" into an Accelerator made of modifier bits and
 * a key name in canonical spelling. parse_accelerator takes the last "+"-separated token as the
 * key and treats a trailing "+" as the key itself. It ORs each earlier token through modifier(),
 * ignoring case, then normalises the key through key_name. That accepts a single printable
 * character, F1 to F24, Num0 to Num9, or a named key from the table. single_code_point decodes a
 * lone UTF-8 character for key_name.
 */
#include "quickpick/accelerator.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace lorvi {
namespace {

// Each byte is cast to unsigned char first, so UTF-8 bytes above 0x7f are valid input to tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Several spellings give the same bit: "CmdOrCtrl" and "ctrl" both give Control, while "Cmd" gives
// Super.
std::optional<unsigned> modifier(std::string_view token) {
  std::string t = lower(token);
  if (t == "commandorcontrol" || t == "cmdorctrl" || t == "control" || t == "ctrl") return Accelerator::Control;
  if (t == "command" || t == "cmd" || t == "super" || t == "meta") return Accelerator::Super;
  if (t == "alt" || t == "option") return Accelerator::Alt;
  if (t == "altgr") return Accelerator::AltGr;
  if (t == "shift") return Accelerator::Shift;
  return std::nullopt;
}

struct NamedKey {
  const char* canonical;
  std::array<const char*, 2> aliases;  // lower case; nullptr ends the list
};

// The lowered token is compared with the aliases and the canonical spelling is returned, so "ESC"
// gives "Escape".
constexpr NamedKey kNamedKeys[] = {
    {"Space", {"space", nullptr}},
    {"Tab", {"tab", nullptr}},
    {"Backspace", {"backspace", nullptr}},
    {"Delete", {"delete", "del"}},
    {"Insert", {"insert", "ins"}},
    {"Return", {"return", "enter"}},
    {"Up", {"up", nullptr}},
    {"Down", {"down", nullptr}},
    {"Left", {"left", nullptr}},
    {"Right", {"right", nullptr}},
    {"Home", {"home", nullptr}},
    {"End", {"end", nullptr}},
    {"PageUp", {"pageup", nullptr}},
    {"PageDown", {"pagedown", nullptr}},
    {"Escape", {"escape", "esc"}},
    {"Plus", {"plus", nullptr}},
    {"PrintScreen", {"printscreen", nullptr}},
    {"Capslock", {"capslock", nullptr}},
    {"Numlock", {"numlock", nullptr}},
    {"Scrolllock", {"scrolllock", nullptr}},
    {"NumDec", {"numdec", nullptr}},
    {"NumAdd", {"numadd", nullptr}},
    {"NumSub", {"numsub", nullptr}},
    {"NumMult", {"nummult", nullptr}},
    {"NumDiv", {"numdiv", nullptr}},
    {"VolumeUp", {"volumeup", nullptr}},
    {"VolumeDown", {"volumedown", nullptr}},
    {"VolumeMute", {"volumemute", nullptr}},
    {"MediaNextTrack", {"medianexttrack", nullptr}},
    {"MediaPreviousTrack", {"mediaprevioustrack", nullptr}},
    {"MediaStop", {"mediastop", nullptr}},
    {"MediaPlayPause", {"mediaplaypause", nullptr}},
};

std::optional<std::string> key_name(std::string_view token) {
  long cp = single_code_point(token);
  if (cp >= 0) {
    // Control characters and white space have no printable key of their own.
    if (cp < 0x21 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return std::nullopt;
    if (cp == '+') return std::string("Plus");
    if (cp < 0x80) return std::string(1, static_cast<char>(std::toupper(static_cast<int>(cp))));
    // A non-ASCII character is kept exactly as written, without changing its case.
    return std::string(token);
  }
  std::string t = lower(token);
  // A lone "f" was already taken above as the letter F. Here "f12" gives n = 12 and "F12", while
  // "f05", "f0" and "f25" are rejected.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    if (t[1] == '0' || n < 1 || n > 24) return std::nullopt;
    return "F" + std::to_string(n);
  }
  if (t.size() == 4 && t.compare(0, 3, "num") == 0 && std::isdigit(static_cast<unsigned char>(t[3])))
    return "Num" + std::string(1, t[3]);
  for (const auto& k : kNamedKeys)
    for (const char* alias : k.aliases)
      if (alias && t == alias) return std::string(k.canonical);
  return std::nullopt;
}

}  // namespace

// Returns the code point when s is exactly one well-formed UTF-8 character, and -1 otherwise. For
// "é" (0xC3 0xA9), len is 2 and cp starts at 0x03, then becomes (0x03 << 6) | 0x29 = 0xE9.
long single_code_point(std::string_view s) {
  if (s.empty()) return -1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  long cp;
  if (c < 0x80) {
    len = 1;
    cp = c;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  // Any extra bytes make the result -1, so "ab" does not count as one character.
  if (s.size() != len) return -1;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return -1;
  return cp;
}

// "Control++" gives head "Control" and key "+", which becomes Control with key "Plus". "+A" fails
// with an empty modifier.
Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return Error{"empty accelerator"};
  // The "+" key itself may be written as a trailing "+" after the separator:
  // "Control++" or a lone "+".
  std::string_view head;
  std::string_view key_token;
  if (text == "+") {
    key_token = text;
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    head = text.substr(0, text.size() - 2);
    key_token = "+";
    if (head.empty()) return Error{"empty modifier in accelerator"};
  } else {
    size_t last = text.rfind('+');
    if (last == std::string_view::npos) {
      key_token = text;
    } else {
      head = text.substr(0, last);
      key_token = text.substr(last + 1);
      if (head.empty()) return Error{"empty modifier in accelerator"};
    }
  }

  Accelerator acc;
  // "Ctrl++A" splits at its last "+" into head "Ctrl+" and key "A". Here the head empties after
  // "Ctrl+", so it fails as an empty modifier.
  while (!head.empty()) {
    size_t plus = head.find('+');
    std::string_view token = head.substr(0, plus);
    if (token.empty()) return Error{"empty modifier in accelerator"};
    auto mod = modifier(token);
    if (!mod) return Error{"unknown modifier " + std::string(token)};
    acc.mods |= *mod;
    if (plus == std::string_view::npos) break;
    head.remove_prefix(plus + 1);
    if (head.empty()) return Error{"empty modifier in accelerator"};
  }

  // "Shift+" leaves an empty key token after its modifiers are read.
  if (key_token.empty()) return Error{"accelerator has no key"};
  // "Control+Shift" would otherwise take the modifier Shift as its key.
  if (modifier(key_token)) return Error{"accelerator has no key"};
  auto key = key_name(key_token);
  if (!key) return Error{"unknown key " + std::string(key_token)};
  acc.key = *key;
  return acc;
}

}  // namespace lorvi
