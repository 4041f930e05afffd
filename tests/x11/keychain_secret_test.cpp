// The Secret Service keychain against a real keyring: scripts/test.sh runs the
// tests inside a D-Bus session with an unlocked gnome-keyring. What was stored
// is checked with secret-tool, the keyring's own command-line client.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "app/app.h"
#include "app/config.h"
#include "identity/identity.h"
#include "platform/linux/factories.h"
#include "support/prerequisite.h"

using namespace lorvi;

namespace {

std::string service() { return "app.lorvi.test." + std::to_string(::getpid()); }

// secret-tool's answer for the item, none when it finds nothing.
std::optional<std::string> secret_tool_lookup(const std::string& svc, const std::string& account) {
  std::string cmd = "secret-tool lookup service '" + svc + "' account '" + account + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

bool keyring_present() {
  auto k = make_secret_keychain();
  return k && k->get("app.lorvi.probe", "probe").ok();
}

}  // namespace

TEST(SecretKeychain, StoresReadsReplacesAndRemoves) {
  LORVI_REQUIRE(keyring_present(), "no unlocked Secret Service (run through scripts/test.sh)");
  auto k = make_secret_keychain();
  const std::string svc = service();
  auto missing = k->get(svc, "nothing");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing.value());
  EXPECT_TRUE(k->remove(svc, "nothing").ok()) << "removing a missing item is no error";

  const std::string secret = "{\"k\":\"ünï 😀\"}";
  ASSERT_TRUE(k->set(svc, "a", secret).ok());
  ASSERT_TRUE(k->set(svc, "b", "other").ok());
  EXPECT_EQ(secret_tool_lookup(svc, "a"), secret);
  ASSERT_TRUE(k->set(svc, "a", "replaced").ok());
  EXPECT_EQ(*k->get(svc, "a").value(), "replaced");
  EXPECT_EQ(*k->get(svc, "b").value(), "other") << "items are told apart by account";

  ASSERT_TRUE(k->remove(svc, "a").ok());
  EXPECT_FALSE(k->get(svc, "a").value());
  EXPECT_FALSE(secret_tool_lookup(svc, "a"));
  ASSERT_TRUE(k->remove(svc, "b").ok());
}

TEST(SecretKeychain, IdentityLayoutAsOtherToolsSeeIt) {
  LORVI_REQUIRE(keyring_present(), "no unlocked Secret Service (run through scripts/test.sh)");
  auto k = make_secret_keychain();
  Config config = build_config();
  config.identifier = service();
  State state;
  App app;
  app.services.keychain = k.get();
  app.config = &config;
  app.state = &state;

  std::string text(2500, 'q');
  text.replace(1199, 1, "é");  // the first chunk ends on a two-byte character
  ASSERT_TRUE(identity_save(app, text).ok());
  EXPECT_EQ(secret_tool_lookup(config.identifier, "identity.count"), "3");
  EXPECT_EQ(secret_tool_lookup(config.identifier, "identity.0")->size(), 1201u);
  EXPECT_EQ(secret_tool_lookup(config.identifier, "identity.2"), std::string(100, 'q'));
  auto loaded = identity_load(app);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded.value(), text);

  ASSERT_TRUE(identity_clear(app).ok());
  EXPECT_FALSE(secret_tool_lookup(config.identifier, "identity.count"));
  EXPECT_FALSE(secret_tool_lookup(config.identifier, "identity.0"));
  auto gone = identity_load(app);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone.value());
}

// Without a Secret Service on the bus every call fails with a clear text and
// nothing is written anywhere else. Runs in a child process so that libsecret
// meets the broken bus first.
TEST(SecretKeychain, NoSecretServiceFailsClearly) {
  // Re-executes the test binary for the child: a fork of a process whose
  // D-Bus worker threads are running could hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lorvi-no-bus", 1);
        auto k = make_secret_keychain();
        auto got = k->get("app.lorvi.test", "x");
        Status set = k->set("app.lorvi.test", "x", "secret");
        Status removed = k->remove("app.lorvi.test", "x");
        fprintf(stderr, "get=[%s] set=[%s] remove=[%s]\n", got.error().c_str(), set.error().c_str(),
                removed.error().c_str());
        ::_exit(!got.ok() && !set.ok() && !removed.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "set=\\[Lorvi couldn't write to the system keyring");
}
