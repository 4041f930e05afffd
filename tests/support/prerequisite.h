#pragma once
// Tests that need a program or service of the machine (Xvfb, xclip, openbox,
// an unlocked keyring) skip without it on a developer's machine. In CI, and in
// every run of scripts/test.sh, which installs and starts all of them, a
// missing one means the set-up broke: the test fails and says what is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace lorvi::test {

// CI set to anything but "", "0" or "false", or LORVI_TEST_STRICT=1 (set by scripts/test.sh).
inline bool prerequisites_required() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    std::string_view s(v);
    return !s.empty() && s != "0" && s != "false";
  };
  return set("CI") || set("LORVI_TEST_STRICT");
}

}  // namespace lorvi::test

// In a test body or SetUp: without `ok`, skip with `cause`, or fail with it
// where prerequisites are required.
#define LORVI_REQUIRE(ok, cause)                                          \
  do {                                                                    \
    if (!(ok)) {                                                          \
      if (::lorvi::test::prerequisites_required())                        \
        FAIL() << "missing prerequisite: " << cause;                      \
      else                                                                \
        GTEST_SKIP() << cause;                                            \
    }                                                                     \
  } while (0)
