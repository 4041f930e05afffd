// Accelerator texts as the page and the defaults write them, and what is refused.
#include <gtest/gtest.h>

#include "quickpick/accelerator.h"

using namespace lorvi;
using M = Accelerator::Mod;

// Checks parse_accelerator first against texts it must accept, comparing each result's modifier
// bits and key name, then against texts it must refuse. Modifier names are matched without regard
// to case and have several spellings, the key comes back upper-cased or renamed, and a key with no
// modifier is accepted.
TEST(Accelerator, Parses) {
  struct Case {
    const char* text;
    unsigned mods;
    const char* key;
  };
  // CommandOrControl and cmdorctrl give Control, while Cmd, Command, Super and Meta give Super. A
  // "+" after the last separator is the key itself, so "Control++" gives mods Control and key
  // "Plus".
  const Case cases[] = {
      {"CommandOrControl+Shift+V", M::Control | M::Shift, "V"},
      {"cmdorctrl+shift+v", M::Control | M::Shift, "V"},
      {"Control+Command+Alt+Shift+K", M::Control | M::Super | M::Alt | M::Shift, "K"},
      {"Cmd+Space", M::Super, "Space"},
      {"SUPER+meta+x", M::Super, "X"},
      {"Option+F5", M::Alt, "F5"},
      {"Ctrl+f12", M::Control, "F12"},
      {"Alt+F24", M::Alt, "F24"},
      {"Control+Shift+!", M::Control | M::Shift, "!"},
      {"Control+1", M::Control, "1"},
      {"Control++", M::Control, "Plus"},
      {"Control+Plus", M::Control, "Plus"},
      {"Alt+Ü", M::Alt, "Ü"},
      {"Control+Enter", M::Control, "Return"},
      {"Control+Esc", M::Control, "Escape"},
      {"Control+num7", M::Control, "Num7"},
      {"AltGr+E", M::AltGr, "E"},
      {"F5", 0, "F5"},
  };
  for (const auto& c : cases) {
    auto r = parse_accelerator(c.text);
    // ASSERT stops this case on a failed parse before value() is read, and prints the parser's
    // error.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r.value().mods, c.mods) << c.text;
    EXPECT_EQ(r.value().key, c.key) << c.text;
  }
}

TEST(Accelerator, Refuses) {
  // Refused texts include empty parts, a modifier with no key, unknown names and two-letter keys.
  // Function keys outside F1 to F24 or with a leading zero are refused, as are whitespace keys and
  // a key that is not complete UTF-8: "\xc3" is a lead byte with nothing after it.
  for (const char* text : {"", "+V", "Control+", "Control++V", "Control+Shift", "Shift", "Hyper+V", "Control+VV",
                           "Control+F0", "Control+F25", "Control+F05", "Control+ ", "Control+\t", "Control+\xff",
                           "Control+\xc3", "Control+Shift+Nope", "Control+ V"})
    EXPECT_FALSE(parse_accelerator(text).ok()) << "[" << text << "]";
}
