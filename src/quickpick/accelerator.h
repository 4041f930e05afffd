#pragma once
// Accelerator texts ("CommandOrControl+Shift+V"): modifier names and one key,
// joined by "+", the key last. Names are matched in any letter case.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lorvi {

struct Accelerator {
  enum Mod : unsigned {
    Control = 1u << 0,
    Shift = 1u << 1,
    Alt = 1u << 2,
    Super = 1u << 3,
    AltGr = 1u << 4,
  };
  unsigned mods = 0;
  // One character as UTF-8 (ASCII letters in upper case, "+" as "Plus"), or a
  // named key in its canonical spelling: "F1".."F24", "Space", "Tab", "Return",
  // "Up", "PageDown", "Num0", "NumAdd", "VolumeUp", ...
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// Parses an accelerator. On X11 CommandOrControl/CmdOrCtrl is Control,
// Command/Cmd/Super/Meta is the Super key and Option is Alt.
Result<Accelerator> parse_accelerator(std::string_view text);

// Decodes a string holding exactly one Unicode scalar value; -1 otherwise.
long single_code_point(std::string_view s);

}  // namespace lorvi
