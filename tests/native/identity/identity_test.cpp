// The keychain identity store against the in-memory keychain.
#include <gtest/gtest.h>

#include <string>

#include "app/config.h"
#include "identity/identity.h"
#include "platform/fake/fake_keychain.h"

using namespace lorvi;

namespace {

// Harness wires a FakeKeychain, a Config and a State into an App so identity_save, identity_load
// and identity_clear run against in-memory items keyed by (identifier, account); item and put read
// and write those items directly, and count_items counts every item, related or not.
struct Harness {
  FakeKeychain keychain;
  Config config = build_config();
  State state;
  App app;

  Harness() {
    // The helpers build keys from config.identifier, so it is set before any call and the tests
    // see the same keys the identity functions write.
    config.identifier = "app.lorvi.test";
    app.services.keychain = &keychain;
    app.config = &config;
    app.state = &state;
  }
  std::optional<std::string> item(const std::string& account) {
    auto it = keychain.items.find({config.identifier, account});
    if (it == keychain.items.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& account, const std::string& value) { keychain.items[{config.identifier, account}] = value; }
  size_t count_items() const { return keychain.items.size(); }
};

// Characters (not bytes) of a UTF-8 text.
size_t chars(const std::string& s) {
  size_t n = 0;
  // A byte counts only when it is not a UTF-8 continuation byte (10xxxxxx), so the two-byte "é"
  // and the four-byte "😀" each count once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

}  // namespace

TEST(Identity, SavesInChunksOfCharactersAndLoadsTheSameText) {
  struct Case {
    std::string text;
    std::vector<size_t> sizes;  // characters per chunk
  };
  // The first chunk is 1199 "é" plus one "😀" for 1200 characters; the second "😀", the "x" and five
  // "ü" make the 7-character second chunk.
  const std::string mixed = repeat("é", 1199) + "😀" + "😀x" + repeat("ü", 5);  // 1200 | 7 characters
  // Chunks hold at most 1200 characters: 2500 splits as 1200+1200+100, exactly 1200 stays one
  // chunk, 1201 spills one character, and empty text stores a count of "0" with no chunks.
  const Case cases[] = {
      {repeat("a", 2500), {1200, 1200, 100}},
      {repeat("b", 1200), {1200}},
      {repeat("c", 1201), {1200, 1}},
      {mixed, {1200, 7}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(identity_save(h.app, c.text).ok());
    // The count is stored as decimal text under "identity.count" and the chunks under
    // "identity.0", "identity.1" and so on.
    EXPECT_EQ(h.item("identity.count"), std::to_string(c.sizes.size()));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      auto chunk = h.item("identity." + std::to_string(i));
      ASSERT_TRUE(chunk) << i;
      EXPECT_EQ(chars(*chunk), c.sizes[i]);
    }
    // No chunk may sit at the index equal to the count.
    EXPECT_FALSE(h.item("identity." + std::to_string(c.sizes.size())));
    auto loaded = identity_load(h.app);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded.value());
    EXPECT_EQ(*loaded.value(), c.text);
  }
  // A chunk that ends on a four-byte character is longer than 1200 bytes and
  // still whole UTF-8.
  auto pieces = identity_chunks(mixed);
  ASSERT_EQ(pieces.size(), 2u);
  // 1199 two-byte characters plus one four-byte character give 2402 bytes, so chunks are cut by
  // characters, not bytes, and no character is split.
  EXPECT_EQ(pieces[0].size(), 1199u * 2 + 4);
  EXPECT_EQ(pieces[1].substr(0, 4), "😀");
}

TEST(Identity, NothingStoredLoadsAsNone) {
  Harness h;
  auto loaded = identity_load(h.app);
  ASSERT_TRUE(loaded.ok());
  // With nothing stored, load succeeds with an empty optional rather than an error.
  EXPECT_FALSE(loaded.value());
}

TEST(Identity, CountParsing) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // Accepted: one optional leading '+', leading zeros, values up to UINT64_MAX. Rejected: one past
  // UINT64_MAX, empty text, a sign alone, a minus, surrounding whitespace, letters and a doubled
  // plus.
  const Case cases[] = {
      {"0", true, 0},     {"3", true, 3},    {"+7", true, 7},   {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},    {"", false, 0},    {"+", false, 0},
      {"-1", false, 0},   {" 1", false, 0},  {"1\n", false, 0}, {"abc", false, 0}, {"++1", false, 0},
  };
  for (const auto& c : cases) {
    auto n = parse_identity_count(c.text);
    EXPECT_EQ(n.ok(), c.ok) << '"' << c.text << '"';
    // The value is read only when both the expectation and the parse say it succeeded.
    if (c.ok && n.ok()) {
      EXPECT_EQ(n.value(), c.value);
    }
  }
}

TEST(Identity, BrokenStoresFailToLoad) {
  Harness h;
  ASSERT_TRUE(identity_save(h.app, repeat("x", 3000)).ok());
  // 3000 characters make three chunks; removing the middle one makes load fail with an error
  // mentioning "missing" instead of returning partial text.
  h.keychain.items.erase({h.config.identifier, "identity.1"});
  auto missing = identity_load(h.app);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing"), std::string::npos);

  h.put("identity.count", "abc");
  auto corrupt = identity_load(h.app);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error(), "The stored identity count isn't a number");
}

TEST(Identity, ClearRemovesCountAndChunksWhateverTheCountSays) {
  // Each count, whether unparsable, small or the largest uint64, sits beside twelve chunk items,
  // and clear must remove all of them.
  for (const char* count : {"abc", "2", "18446744073709551615"}) {
    Harness h;
    h.put("identity.count", count);
    for (int i = 0; i < 12; ++i) h.put("identity." + std::to_string(i), "p");
    h.put("other", "kept");
    ASSERT_TRUE(identity_clear(h.app).ok()) << count;
    // Only the unrelated item survives; a huge count does not keep it looping.
    EXPECT_EQ(h.count_items(), 1u) << count;
    EXPECT_TRUE(h.item("other"));
  }
}

TEST(Identity, ShorterSaveRemovesTheOlderChunks) {
  Harness h;
  ASSERT_TRUE(identity_save(h.app, repeat("a", 1200 * 10)).ok());
  // 12000 characters make ten 1200-character chunks plus the count item.
  EXPECT_EQ(h.count_items(), 11u);
  ASSERT_TRUE(identity_save(h.app, "{\"v\":1}").ok());
  // Chunks 1 to 9 from the longer save are gone, leaving only the count and chunk 0.
  EXPECT_EQ(h.count_items(), 2u);
  EXPECT_EQ(h.item("identity.count"), "1");
  EXPECT_EQ(h.item("identity.0"), "{\"v\":1}");
}

TEST(Identity, FailedSaveKeepsThePreviousIdentity) {
  const std::string before = repeat("o", 2500), after = repeat("n", 3700);
  // before takes three chunks (1200, 1200, 100) and after takes four (1200, 1200, 1200, 100); the
  // failing items are the first chunk, an overwritten chunk, the chunk beyond the old count and
  // the count itself.
  for (const char* failing : {"identity.0", "identity.2", "identity.3", "identity.count"}) {
    Harness h;
    ASSERT_TRUE(identity_save(h.app, before).ok());
    // The first write of the failing item fails; the rollback's writes work.
    bool failed_once = false;
    // fail_when receives the operation name and account; returning true makes that keychain
    // operation fail with kFailText.
    h.keychain.fail_when = [&](const std::string& op, const std::string& account) {
      if (failed_once || op != "set" || account != failing) return false;
      failed_once = true;
      return true;
    };
    Status saved = identity_save(h.app, after);
    EXPECT_FALSE(saved.ok()) << failing;
    EXPECT_EQ(saved.error(), FakeKeychain::kFailText);
    auto loaded = identity_load(h.app);
    ASSERT_TRUE(loaded.ok()) << failing << ": " << loaded.error();
    ASSERT_TRUE(loaded.value());
    EXPECT_EQ(*loaded.value(), before) << failing;
    EXPECT_FALSE(h.item("identity.3")) << "a new chunk beyond the old count is taken away again";
  }
}

TEST(Identity, FailedFirstSaveStoresNothingReadable) {
  Harness h;
  // Every write of chunk 1 fails, so even if chunk 0 was written, load must find no identity.
  h.keychain.fail_when = [](const std::string& op, const std::string& account) {
    return op == "set" && account == "identity.1";
  };
  EXPECT_FALSE(identity_save(h.app, repeat("z", 2000)).ok());
  auto loaded = identity_load(h.app);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded.value());
}

TEST(Identity, NoKeyringMeansClearErrors) {
  Harness h;
  // With the keychain unavailable, each operation reports kUnavailableText and no item is written.
  h.keychain.unavailable = true;
  EXPECT_EQ(identity_load(h.app).error(), FakeKeychain::kUnavailableText);
  EXPECT_EQ(identity_save(h.app, "{}").error(), FakeKeychain::kUnavailableText);
  EXPECT_EQ(identity_clear(h.app).error(), FakeKeychain::kUnavailableText);
  EXPECT_EQ(h.count_items(), 0u);

  // With no keychain service at all, each call still reports failure.
  h.app.services.keychain = nullptr;
  EXPECT_FALSE(identity_load(h.app).ok());
  EXPECT_FALSE(identity_save(h.app, "{}").ok());
  EXPECT_FALSE(identity_clear(h.app).ok());
}
