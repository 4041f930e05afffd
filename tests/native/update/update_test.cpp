// Update checks, verification and installation against in-memory fakes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/tray.h"
#include "platform/fake/fake_services.h"
#include "update/check.h"
#include "update/download.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update_fixture.h"

using namespace lorvi;
using namespace update_test;

namespace {

// Manifest endpoint that every Harness here is pointed at; FakeUpdater serves whatever `responses`
// holds under this key, and a missing key makes the fetch fail.
const char* kEndpoint = "https://updates.test/desktop/latest.json";
// Default archive address written into the manifest's linux-x86_64 entry, so a download shows up
// in `fetched` as this string.
const char* kArchiveUrl = "https://updates.test/lorvi-0.2.0.tar.gz";

// Builds a manifest with only the linux-x86_64 platform entry and a fixed pub_date; the signature
// is pasted in verbatim, so checks that never download can pass a placeholder such as "x".
std::string manifest(const std::string& version, const std::string& signature, const std::string& url = kArchiveUrl) {
  return R"({"version":")" + version + R"(","pub_date":"2024-05-01T12:00:00Z","platforms":{"linux-x86_64":{"url":")" +
         url + R"(","signature":")" + signature + R"("}}})";
}

// A single signing key shared by all tests through a function-local static, made on first use;
// Harnesses trust its public key, so anything signed by a separate SigningKey must fail
// verification.
const SigningKey& key() {
  static SigningKey k;
  return k;
}

// An updater serving a manifest for `version` and its archive signed by `signer`,
// to a copy that runs from its own installed tree (the tests that install put a
// real tree in its place).
struct Served {
  FakeUpdater updater;
  Bytes archive;
  Served(const std::string& version, const Bytes& archive_bytes, const SigningKey& signer = key(),
         std::string comment = "")
      : archive(archive_bytes) {
    // "version:<v>" is the trusted comment that names the served version; passing another comment
    // signs a valid archive that names the wrong version.
    if (comment.empty()) comment = "version:" + version;
    // The signature covers the archive as given here, so later edits to responses[kArchiveUrl]
    // make the served bytes disagree with it.
    updater.responses[kEndpoint] = bytes_of(manifest(version, signer.sign(archive, comment)));
    updater.responses[kArchiveUrl] = archive;
    // A non-empty installed program lets a check go on to download; tests that clear it exercise a
    // copy with nothing it may replace.
    updater.program = {"/home/u/.local/lib/lorvi", "bin/lorvi"};
  }
};

}  // namespace

// Each case gives the expected sign of compare_semver(a, b); `(got > 0) - (got < 0)` maps any
// magnitude to -1, 0 or 1. The cases cover pre-release below release, numeric identifiers compared
// as numbers (beta.2 < beta.11), numeric below alphanumeric (alpha.1 < alpha.beta), build metadata
// ignored, and 10 > 9 in the major field.
TEST(UpdateVersion, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.2.0", "0.1.0", 1},           {"0.1.0", "0.1.0", 0},          {"0.0.9", "0.1.0", -1},
      {"0.1.0-beta", "0.1.0", -1},     {"0.1.1-beta", "0.1.0", 1},     {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"0.1.0+build.5", "0.1.0", 0}, {"10.0.0", "9.99.99", 1},
  };
  for (auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_semver(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  // Rejected: empty, two fields, a leading letter, leading zeros in a number or numeric
  // pre-release identifier, an empty or badly charactered pre-release, four fields, and
  // non-numbers.
  for (const char* bad : {"", "0.1", "v0.2.0", "01.0.0", "0.1.0-", "0.1.0-01", "0.1.0-be$ta", "0.1.0.1", "a.b.c"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateManifest, Fields) {
  // The platform entry wins over the top-level url and signature, and a pub_date with fractional
  // seconds and a zone offset is accepted.
  auto platform = parse_manifest(
      R"({"version":"0.2.0","notes":"n","pub_date":"2024-05-01T12:00:00.5+02:00",
          "url":"https://top/x","signature":"TOP",
          "platforms":{"darwin-x86_64":{"url":"https://mac","signature":"M"},
                       "linux-x86_64":{"url":"https://linux/a.tgz","signature":"L"}}})",
      kUpdatePlatformKey);
  ASSERT_TRUE(platform) << platform.error();
  EXPECT_EQ(platform->url, "https://linux/a.tgz");
  EXPECT_EQ(platform->signature, "L");
  EXPECT_EQ(platform->notes, "n");

  // With no "platforms" object the top-level url and signature are used, and a missing pub_date
  // becomes an empty string.
  auto top = parse_manifest(R"({"version":"0.2.0","url":"https://top/x","signature":"TOP"})", kUpdatePlatformKey);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->url, "https://top/x");
  EXPECT_EQ(top->pub_date, "");

  // A "platforms" object without our key is refused even when top-level fields exist, so the top
  // level is used only when "platforms" is absent; other rejects cover non-https URLs, missing
  // fields, an impossible calendar day and a timestamp without a zone.
  const char* rejected[] = {
      "[]",
      "not json",
      R"({"url":"https://top/x","signature":"S"})",
      R"({"version":"0.2","url":"https://top/x","signature":"S"})",
      R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://m","signature":"M"}},"url":"https://t","signature":"T"})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://l"}}})",
      R"({"version":"0.2.0","signature":"S"})",
      R"({"version":"0.2.0","url":"http://top/x","signature":"S"})",
      R"({"version":"0.2.0","url":"https://top/x","signature":"S","pub_date":"yesterday"})",
      R"({"version":"0.2.0","url":"https://top/x","signature":"S","pub_date":"2023-02-29T00:00:00Z"})",
      R"({"version":"0.2.0","url":"https://top/x","signature":"S","pub_date":"2024-05-01T12:00:00"})",
  };
  for (const char* text : rejected) EXPECT_FALSE(parse_manifest(text, kUpdatePlatformKey)) << text;
}

TEST(UpdateSignature, MinisignFormsAndTampering) {
  Bytes data = bytes_of("the archive");
  // Both signature forms that sign() can produce verify, and the returned value is the trusted
  // comment.
  for (bool legacy : {false, true}) {
    auto ok = minisign_verify(data, key().sign(data, "version:0.2.0\tfile:a", legacy), key().public_key_b64);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok.value(), "version:0.2.0\tfile:a");
  }
  std::string sig = key().sign(data, "version:0.2.0");

  // The bare key line is taken as well as the whole file.
  std::vector<uint8_t> file(200);
  size_t len = 0;
  // The key decodes to a whole key file; dropping its first line and the final character leaves
  // the bare key line, which must verify too.
  sodium_base642bin(file.data(), file.size(), key().public_key_b64.data(), key().public_key_b64.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::string text(file.begin(), file.begin() + len);
  std::string key_line = text.substr(text.find('\n') + 1);
  key_line.pop_back();
  EXPECT_TRUE(minisign_verify(data, sig, key_line));

  SigningKey other;
  Bytes flipped = data;
  flipped[3] ^= 1;
  // A signature whose trusted comment was edited after signing.
  std::vector<uint8_t> raw(1000);
  // The signature is decoded to its text so the trusted comment can be rewritten; "version:0.2.0"
  // is 13 characters and its replacement has the same length, so only the signed content changes.
  sodium_base642bin(raw.data(), raw.size(), sig.data(), sig.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  std::string sig_file(raw.begin(), raw.begin() + len);
  auto at = sig_file.find("version:0.2.0");
  std::string edited = sig_file.substr(0, at) + "version:9.9.9" + sig_file.substr(at + 13);

  // In turn: wrong trusted key, signed by another key, one data bit changed, edited trusted
  // comment, valid base64 that is no signature, and a key that is not base64.
  EXPECT_FALSE(minisign_verify(data, sig, other.public_key_b64));
  EXPECT_FALSE(minisign_verify(data, other.sign(data, "version:0.2.0"), key().public_key_b64));
  EXPECT_FALSE(minisign_verify(flipped, sig, key().public_key_b64));
  EXPECT_FALSE(minisign_verify(data, b64(edited), key().public_key_b64));
  EXPECT_FALSE(minisign_verify(data, "bm90IGEgc2lnbmF0dXJl", key().public_key_b64));
  EXPECT_FALSE(minisign_verify(data, sig, "not a key"));

  // The built-in key is a real minisign key: verification gets as far as the signature.
  std::ifstream settings_file(std::string(LORVI_SOURCE_DIR) + "/config/build-settings.json");
  // Reads the key the build embeds; the exact error shows it parsed as a key and failed only on
  // the key it names.
  std::string built_in = nlohmann::json::parse(settings_file)["updatePublicKey"];
  EXPECT_EQ(built_in.size(), 152u);
  EXPECT_EQ(minisign_verify(data, sig, built_in).error(), "the update was signed with another key");

  // The version must match a whole tab-separated field: a pre-release suffix does not count, nor
  // does a version only inside a file name.
  EXPECT_TRUE(trusted_comment_names_version("timestamp:1\tversion:0.2.0\tfile:x", "0.2.0"));
  EXPECT_TRUE(trusted_comment_names_version("version:0.2.0", "0.2.0"));
  EXPECT_FALSE(trusted_comment_names_version("version:0.2.0-beta", "0.2.0"));
  EXPECT_FALSE(trusted_comment_names_version("timestamp:1 file:lorvi-0.2.0.tgz", "0.2.0"));
}

TEST(UpdateCheck, NothingNewerLeavesNothingPending) {
  // None of these is newer than the running version, so a periodic check sets only the idle text.
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-beta"}) {
    Served s(version, program_archive(version));
    Harness h(&s.updater, kEndpoint, key().public_key_b64);
    check_for_updates(h.app, false);
    EXPECT_EQ(h.item->texts(), std::vector<std::string>{"Check for Updates"}) << version;
    // Only the manifest was fetched; no archive download is attempted.
    EXPECT_EQ(s.updater.fetched, std::vector<std::string>{kEndpoint}) << "no download for " << version;
    EXPECT_FALSE(h.pending());
    EXPECT_FALSE(h.state.update_check_running.load());
  }
}

// A user's check shows "Checking", then a result, waits once, then goes back to idle; a manifest
// that is not JSON or lacks our platform counts as a failure, not as up to date.
TEST(UpdateCheck, UserCheckTellsUpToDateFromFailed) {
  // What the user sees for 4 seconds after a check they started.
  const std::string failed = "Couldn\u2019t Check for Updates";
  struct Case {
    const char* what;
    std::optional<std::string> served;  // the manifest; none: the endpoint does not answer
    std::string shown;
  } cases[] = {
      {"nothing newer", manifest("0.1.0", "x"), "Lorvi Is Up to Date"},
      {"no network", std::nullopt, failed},
      {"a manifest that is not JSON", std::string("<html>502</html>"), failed},
      {"a manifest without our platform", std::string(R"({"version":"0.2.0","platforms":{}})"), failed},
  };
  for (auto& c : cases) {
    FakeUpdater updater;
    // With no entry for the endpoint the fake fetch fails, standing for no network.
    if (c.served) updater.responses[kEndpoint] = bytes_of(*c.served);
    Harness h(&updater, kEndpoint, key().public_key_b64);
    check_for_updates(h.app, true);
    EXPECT_EQ(h.item->texts(), (std::vector<std::string>{"Checking for Updates", c.shown, "Check for Updates"}))
        << c.what;
    EXPECT_EQ(h.runtime.waits.load(), 1) << c.what;  // the 4 seconds
    EXPECT_FALSE(h.state.update_check_running.load());

    // A periodic check says nothing either way.
    Harness quiet(&updater, kEndpoint, key().public_key_b64);
    check_for_updates(quiet.app, false);
    EXPECT_EQ(quiet.item->texts(), std::vector<std::string>{"Check for Updates"}) << c.what;
    EXPECT_EQ(quiet.runtime.waits.load(), 0) << c.what;
  }
}

// Each time the item text is set, on_set starts a thread that takes the item's lock and waits up
// to 2 s; if the check still held that lock, the wait would time out and record false. The three
// sets are Checking, Up to Date and the idle text.
TEST(UpdateCheck, NoLockIsHeldWhileTheTrayTextIsSet) {
  // Setting the text waits for the main thread; the main thread must find
  // the item's lock free meanwhile.
  FakeUpdater updater;
  updater.responses[kEndpoint] = bytes_of(manifest("0.1.0", "x"));
  Harness& h = *new Harness(&updater, kEndpoint, key().public_key_b64);  // kept: a stuck thread may still use it
  std::vector<bool> free_each_time;
  h.item->on_set = [&] {
    auto looked = std::make_shared<std::promise<void>>();
    auto f = looked->get_future();
    std::thread([&h, looked] {
      h.state.update_item.get();
      looked->set_value();
    }).detach();
    free_each_time.push_back(f.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
  };
  check_for_updates(h.app, true);
  EXPECT_EQ(free_each_time, (std::vector<bool>{true, true, true}));
}

// A periodic check that finds a newer, correctly signed archive stores it as pending, sets the
// restart text and emits one event whose payload is the version as a JSON string.
TEST(UpdateCheck, VerifiedDownloadBecomesPending) {
  Served s("0.2.0", program_archive("0.2.0"));
  Harness h(&s.updater, kEndpoint, key().public_key_b64);
  check_for_updates(h.app, false);
  EXPECT_EQ(h.item->texts(), std::vector<std::string>{"Restart to Update to 0.2.0"});
  auto emitted = h.shell.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "lorvi://update-ready");
  EXPECT_EQ(emitted[0].payload, "\"0.2.0\"");
  EXPECT_EQ(emitted[0].target, "");
  ASSERT_TRUE(h.pending());
  h.state.pending_update.with([&](auto& p) {
    EXPECT_EQ(p->info.version, "0.2.0");
    EXPECT_EQ(p->bytes, s.archive);
  });
  EXPECT_FALSE(h.state.update_check_running.load());

  // Later checks, periodic or the user's, do nothing while it is pending.
  check_for_updates(h.app, false);
  check_for_updates(h.app, true);
  EXPECT_EQ(s.updater.fetched.size(), 2u);
  EXPECT_EQ(h.item->texts().size(), 1u);
}

// Each case breaks one link: the archive missing, the wrong key, byte 40 flipped after signing, or
// a valid signature naming 0.3.0. Only a user's check reports the failure; nothing becomes pending
// or is emitted.
TEST(UpdateCheck, FailedDownloadOrVerificationIsToldOnlyToTheUser) {
  SigningKey other;
  struct Case {
    const char* what;
    std::function<void(Served&)> spoil;
    const SigningKey* signer;
    std::string comment;
  } cases[] = {
      {"archive missing", [](Served& s) { s.updater.responses.erase(kArchiveUrl); }, &key(), ""},
      {"signed by another key", [](Served&) {}, &other, ""},
      {"one flipped byte", [](Served& s) { s.updater.responses[kArchiveUrl][40] ^= 1; }, &key(), ""},
      {"signed for another version", [](Served&) {}, &key(), "version:0.3.0"},
  };
  for (auto& c : cases) {
    Served s("0.2.0", program_archive("0.2.0"), *c.signer, c.comment);
    c.spoil(s);
    Harness h(&s.updater, kEndpoint, key().public_key_b64);
    check_for_updates(h.app, true);
    EXPECT_EQ(h.item->texts(), (std::vector<std::string>{"Checking for Updates", "Couldn\u2019t Check for Updates",
                                                         "Check for Updates"}))
        << c.what;
    EXPECT_FALSE(h.pending()) << c.what;
    EXPECT_TRUE(h.shell.emitted().empty()) << c.what;
    EXPECT_FALSE(h.state.update_check_running.load()) << c.what;

    // The periodic check runs against the same broken updater and stays silent.
    Harness quiet(&s.updater, kEndpoint, key().public_key_b64);
    check_for_updates(quiet.app, false);
    EXPECT_EQ(quiet.item->texts(), std::vector<std::string>{"Check for Updates"}) << c.what;
    EXPECT_FALSE(quiet.pending()) << c.what;
  }
}

TEST(UpdateCheck, UnsafeArchiveIsRefusedAtDownload) {
  // These archives are correctly signed by the trusted key, so refusal comes from the content
  // check at download: a ".." path, an absolute path, a hard link out of the tree, and an empty
  // archive.
  std::vector<std::vector<Entry>> archives = {
      {file("bin/lorvi", "#!/bin/sh\n", 0755), file("../escaped", "x")},
      {file("/tmp/absolute", "x")},
      {file("bin/lorvi", "x", 0755), hardlink("bin/link", "../../outside")},
      {},
  };
  for (auto& entries : archives) {
    Served s("0.2.0", targz(entries));
    Harness h(&s.updater, kEndpoint, key().public_key_b64);
    check_for_updates(h.app, false);
    EXPECT_EQ(h.item->texts(), std::vector<std::string>{"Check for Updates"});
    EXPECT_FALSE(h.pending());
  }
}

TEST(UpdateCheck, ACopyThatCannotReplaceItselfNamesTheVersionAndNeverDownloads) {
  // A copy started from a build directory, or from a tree this user cannot
  // write: the updater finds no installed tree it may replace.
  Served s("0.2.0", program_archive("0.2.0"));
  // An empty program means the fake reports no replaceable tree.
  s.updater.program = {};
  FakeOpener opener;
  Harness h(&s.updater, kEndpoint, key().public_key_b64);
  h.config.site_origin = "https://lorvi.example";
  h.app.services.opener = &opener;

  // The "update" menu id starts the user's check; the result names the version and stays, with no
  // download and no timed wait.
  handle_tray_menu(h.app, "update", nullptr);  // the user's check
  EXPECT_EQ(h.item->texts(), (std::vector<std::string>{"Checking for Updates", "Lorvi 0.2.0 Is Available"}));
  EXPECT_EQ(s.updater.fetched, std::vector<std::string>{kEndpoint}) << "no download";
  EXPECT_EQ(h.runtime.waits.load(), 0) << "nothing is shown for a while: the text stays";
  EXPECT_FALSE(h.pending());
  EXPECT_TRUE(h.shell.emitted().empty());
  EXPECT_FALSE(h.state.update_check_running.load());

  // The item now opens the product's site, through open_url's guard, and checks nothing.
  handle_tray_menu(h.app, "update", nullptr);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://lorvi.example/"});
  EXPECT_EQ(s.updater.fetched.size(), 1u);
  EXPECT_EQ(h.item->texts().size(), 2u);

  // Periodic checks: a failed one keeps naming the version, a newer one names
  // that, and one that finds nothing newer goes back to checking.
  s.updater.responses.erase(kEndpoint);
  check_for_updates(h.app, false);
  EXPECT_EQ(h.item->texts().back(), "Lorvi 0.2.0 Is Available");
  s.updater.responses[kEndpoint] = bytes_of(manifest("0.3.0", "x"));
  check_for_updates(h.app, false);
  EXPECT_EQ(h.item->texts().back(), "Lorvi 0.3.0 Is Available");
  s.updater.responses[kEndpoint] = bytes_of(manifest("0.1.0", "x"));
  check_for_updates(h.app, false);
  EXPECT_EQ(h.item->texts().back(), "Check for Updates");
  // Across every check here the archive was never downloaded.
  EXPECT_EQ(std::count(s.updater.fetched.begin(), s.updater.fetched.end(), kArchiveUrl), 0);
  // Back at the idle text, the item again starts a user's check, whose up-to-date result causes
  // the single wait.
  handle_tray_menu(h.app, "update", nullptr);
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(h.item->texts().back(), "Check for Updates");
  EXPECT_EQ(h.runtime.waits.load(), 1) << "the user's check ran and showed Lorvi Is Up to Date";
  EXPECT_FALSE(h.pending());
}

TEST(UpdateCheck, ChecksStartedTogetherRunOne) {
  // Eight checks at the same moment, the loop's and the user's from the tray:
  // the one that wins holds its request open until every other has returned.
  FakeUpdater updater;
  updater.responses[kEndpoint] = bytes_of(manifest("0.1.0", "x"));
  Harness h(&updater, kEndpoint, key().public_key_b64);
  std::mutex m;
  std::condition_variable cv;
  int returned = 0;
  // The winner blocks inside its fetch until the other seven have returned, or 5 s pass, so the
  // others must return without waiting for it.
  updater.on_fetch = [&] {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return returned == 7; });
  };
  // The latch releases all eight threads at once; thread 0 runs the periodic check and the others
  // the user's.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i == 0)
        check_for_updates(h.app, false);
      else
        handle_tray_menu(h.app, "update", nullptr);
      std::lock_guard g(m);
      ++returned;
      cv.notify_all();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(updater.fetched.size(), 1u);
  auto texts = h.item->texts();
  // Either the periodic check won (idle text only) or one user's check won (its three texts);
  // anything else mixes checks.
  EXPECT_TRUE(texts == std::vector<std::string>{"Check for Updates"} ||
              texts == (std::vector<std::string>{"Checking for Updates", "Lorvi Is Up to Date", "Check for Updates"}))
      << "the texts of more than one check";
  EXPECT_FALSE(h.state.update_check_running.load());
}

TEST(UpdateCheck, RunningCheckMakesAnotherReturnAtOnce) {
  Served s("0.2.0", program_archive("0.2.0"));
  Harness h(&s.updater, kEndpoint, key().public_key_b64);
  // Stands for a check already under way; this one must return without fetching, setting text or
  // clearing the flag.
  h.state.update_check_running = true;
  check_for_updates(h.app, true);
  EXPECT_TRUE(s.updater.fetched.empty());
  EXPECT_TRUE(h.item->texts().empty());
  EXPECT_TRUE(h.state.update_check_running.load());  // still the other check's
}

TEST(UpdateCheck, LoopWaitsAMinuteThenChecksBetweenWaits) {
  FakeUpdater updater;
  Harness h(&updater, kEndpoint, key().public_key_b64);
  std::vector<int> waits_at_fetch;
  updater.on_fetch = [&] { waits_at_fetch.push_back(h.runtime.waits.load()); };
  // Each InstantRuntime wait returns at once and counts; the fourth wait throws Stop, ending the
  // loop.
  h.runtime.stop_at = 4;
  EXPECT_THROW(update_check_loop(h.app), InstantRuntime::Stop);
  // Fetches happen after waits 1, 2 and 3, so the first wait comes before the first check; each
  // fails silently and sets the idle text.
  EXPECT_EQ(waits_at_fetch, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(h.item->texts(), (std::vector<std::string>(3, "Check for Updates")));
}

namespace {
// An installed tree beside which nothing else lives, with a file only the old version has.
struct Installed {
  TempDir root;
  fs::path tree;
  // The tree sits alone inside a temporary root, so siblings() can show no leftover beside it.
  Installed() : tree(root.path / "lorvi") {
    write_file(tree / "bin/lorvi", "#!/bin/sh\necho old\n", 0755);
    write_file(tree / "share/version.txt", "0.1.0\n");
    write_file(tree / "share/only-old.txt", "old\n");
  }
  InstalledProgram program() const { return {tree, "bin/lorvi"}; }
  bool untouched() const {
    // Both the old version file and the file only the old version has must remain.
    return read_file(tree / "share/version.txt") == "0.1.0\n" && fs::exists(tree / "share/only-old.txt");
  }
  // A single entry "lorvi" means no temporary or backup directory was left next to the tree.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root.path)) names.push_back(e.path().filename().string());
    return names;
  }
};
}  // namespace

TEST(UpdateRestart, InstallsAndRelaunchesWithTheSameArguments) {
  Installed inst;
  Served s("0.2.0", program_archive("0.2.0"));
  s.updater.program = inst.program();
  // "--hidden" is the argument list the program was started with, which the relaunch must repeat.
  Harness h(&s.updater, kEndpoint, key().public_key_b64, {"--hidden"});
  check_for_updates(h.app, false);
  ASSERT_TRUE(h.pending());

  Status r = restart_to_update(h.app);
  EXPECT_EQ(r.error(), "recorded");  // the fake's relaunch returns
  EXPECT_FALSE(h.pending());
  EXPECT_EQ(read_file(inst.tree / "share/version.txt"), "0.2.0\n");
  // The file only the old version had is gone, so the tree was replaced rather than merged.
  EXPECT_FALSE(fs::exists(inst.tree / "share/only-old.txt"));
  // The executable ends up with mode 0755.
  EXPECT_TRUE(fs::status(inst.tree / "bin/lorvi").permissions() == (fs::perms::owner_all | fs::perms::group_read |
                                                                     fs::perms::group_exec | fs::perms::others_read |
                                                                     fs::perms::others_exec));
  EXPECT_EQ(inst.siblings(), std::vector<std::string>{"lorvi"});
  ASSERT_EQ(s.updater.relaunched.size(), 1u);
  EXPECT_EQ(s.updater.relaunched[0].first, inst.tree / "bin/lorvi");
  EXPECT_EQ(s.updater.relaunched[0].second, std::vector<std::string>{"--hidden"});
  // The windows closed as on quitting before the relaunch; a relaunch that
  // came back ends the program.
  auto ops = h.shell.ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "close windows for exit"), ops.end());
  // The windows close before the relaunch, and the fake's relaunch returning leaves exit status 1.
  EXPECT_EQ(h.shell.exit_status(), 1);
}

TEST(UpdateRestart, NothingPendingChangesNothing) {
  FakeUpdater updater;
  Harness h(&updater, kEndpoint, key().public_key_b64);
  // Without a pending update, restart fails without fetching, relaunching or setting text.
  EXPECT_FALSE(restart_to_update(h.app));
  EXPECT_TRUE(updater.fetched.empty());
  EXPECT_TRUE(updater.relaunched.empty());
  EXPECT_TRUE(h.item->texts().empty());
}

TEST(UpdateRestart, FailedInstallKeepsOldVersionAndNextChoiceChecks) {
  Installed inst;
  // A signed archive that lacks the executable, and one spoiled after it was checked.
  std::vector<std::function<void(Harness&)>> spoilers = {
      [](Harness&) {},
      [](Harness& h) { h.state.pending_update.with([](auto& p) { p->bytes[30] ^= 1; }); },
  };
  std::vector<Bytes> archives = {targz({file("share/version.txt", "0.2.0\n")}), program_archive("0.2.0")};
  for (size_t i = 0; i < spoilers.size(); ++i) {
    Served s("0.2.0", archives[i]);
    s.updater.program = inst.program();
    Harness h(&s.updater, kEndpoint, key().public_key_b64);
    check_for_updates(h.app, false);
    ASSERT_TRUE(h.pending());
    spoilers[i](h);
    // Failure leaves the old tree intact with no leftovers, clears pending, but the restart text
    // is still shown.
    EXPECT_FALSE(restart_to_update(h.app));
    EXPECT_TRUE(inst.untouched()) << i;
    EXPECT_EQ(inst.siblings(), std::vector<std::string>{"lorvi"}) << i;
    EXPECT_TRUE(s.updater.relaunched.empty());
    EXPECT_FALSE(h.pending());
    EXPECT_EQ(h.item->texts().back(), "Restart to Update to 0.2.0");

    // The tray item now finds nothing pending and starts the user's check.
    handle_tray_menu(h.app, "update", nullptr);
    auto texts = h.item->texts();
    EXPECT_EQ(texts[1], "Checking for Updates");
    EXPECT_EQ(texts.back(), "Restart to Update to 0.2.0");
    EXPECT_TRUE(h.pending());
  }
}

TEST(UpdateInstall, RefusesEntriesThatLeaveTheTree) {
  Installed inst;
  fs::path outside = inst.root.path / "outside";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot", {file("bin/lorvi", "x", 0755), file("../outside/evil", "x")}},
      {"absolute", {file("bin/lorvi", "x", 0755), file((outside / "evil").string(), "x")}},
      {"through a symlink", {file("bin/lorvi", "x", 0755), symlink("share", outside.string()), file("share/evil", "x")}},
      {"hard link out", {file("bin/lorvi", "x", 0755), hardlink("share/pw", "../../outside/pw")}},
  };
  // The directory outside the tree and its "pw" file are recreated per case and removed after, so
  // each case starts alike.
  for (auto& c : cases) {
    fs::create_directories(outside);
    write_file(outside / "pw", "secret");
    // The archive is installed directly, with no signature step, so only the path checks refuse
    // these entries.
    EXPECT_FALSE(install_update_archive(targz(c.entries), inst.program())) << c.what;
    EXPECT_TRUE(inst.untouched()) << c.what;
    EXPECT_FALSE(fs::exists(outside / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(inst.root.path / "evil")) << c.what;
    fs::remove_all(outside);
    EXPECT_EQ(inst.siblings(), std::vector<std::string>{"lorvi"}) << c.what;
  }
}

TEST(UpdateInstall, FindsTheInstalledTree) {
  // Of these paths, only the one under .local/lib is accepted; its tree is the directory above
  // bin.
  auto ok = installed_program_of("/home/u/.local/lib/lorvi/bin/lorvi");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tree, "/home/u/.local/lib/lorvi");
  EXPECT_EQ(ok->exe, "bin/lorvi");
  // A build directory or a shared bin directory (whose tree holds other
  // programs and the user's data) is never replaced.
  for (const char* exe : {"/work/main/build/lorvi", "/bin/lorvi", "/home/u/.local/bin/lorvi", "/usr/bin/lorvi",
                          "/opt/lorvi/bin/lorvi", "/home/u/lib/other/bin/lorvi"})
    EXPECT_FALSE(installed_program_of(exe)) << exe;
}

namespace {
// Whether the real updater, running from `exe`, finds a tree it may replace,
// as an ordinary user sees it. Root may write any directory, so as root the
// question is asked in a child process that has become the user "nobody".
bool replaceable_from(const fs::path& exe) {
  CurlUpdater::Options o;
  o.exe = exe;
  CurlUpdater updater(o);
  // Not root: the process's own permissions already give the ordinary user's answer.
  if (geteuid() != 0) return updater.installed().ok();
  pid_t child = fork();
  if (child == 0) {
    // The group is dropped before the user id, since the group can no longer be changed once the
    // user id is given up; exit code 3 marks a failed switch, 0 and 1 carry the answer.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(updater.installed().ok() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "the child could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets that user write the directory, or not.
void writable_by_user(const fs::path& dir, bool writable) {
  if (geteuid() == 0) {
    // As root, ownership decides: the directory is handed to id 65534 or back to root.
    ASSERT_EQ(chown(dir.c_str(), writable ? 65534 : 0, writable ? 65534 : 0), 0);
  }
  // As root, mode 0755 always applies and ownership does the work; otherwise 0555 takes away write
  // access.
  ASSERT_EQ(chmod(dir.c_str(), writable || geteuid() == 0 ? 0755 : 0555), 0);
}
}  // namespace

TEST(UpdateInstall, OnlyATreeTheUserMayReplaceIsInstalledOver) {
  TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);  // the other user may look inside
  fs::path lib = root.path / "lib";
  write_file(lib / "lorvi/bin/lorvi", "#!/bin/sh\n", 0755);
  write_file(root.path / "build/lorvi", "#!/bin/sh\n", 0755);

  writable_by_user(lib, true);
  EXPECT_TRUE(replaceable_from(lib / "lorvi/bin/lorvi"));
  // A copy run from a build directory is refused even though its directory can be written.
  EXPECT_FALSE(replaceable_from(root.path / "build/lorvi")) << "a build directory";
  EXPECT_FALSE(replaceable_from(root.path / "gone/lib/lorvi/bin/lorvi")) << "a tree that is not there";
  // The swap renames the tree in its parent: a parent the user cannot write
  // (a system-wide install) is the package manager's, not ours.
  writable_by_user(lib, false);
  EXPECT_FALSE(replaceable_from(lib / "lorvi/bin/lorvi"));
  // Write access is restored; with 0555 the entries inside lib could not be removed.
  writable_by_user(lib, true);
}

TEST(UpdateInstall, TarOfTheInstalledTreeInstalls) {
  // The archive as the release command makes it: "./", "./bin/lorvi", ...
  Installed inst;
  TempDir release;
  write_file(release.path / "tree/bin/lorvi", "#!/bin/sh\necho new\n", 0755);
  write_file(release.path / "tree/share/version.txt", "0.2.0\n");
  fs::path tgz = release.path / "lorvi.tgz";
  // tar of "." yields entries such as "./" and "./bin/lorvi", which the check and the install must
  // both accept.
  ASSERT_TRUE(sh("tar czf '" + tgz.string() + "' -C '" + (release.path / "tree").string() + "' ."));
  std::string text = read_file(tgz);
  Bytes archive(text.begin(), text.end());
  ASSERT_TRUE(check_update_archive(archive));
  Status s = install_update_archive(archive, inst.program());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(inst.tree / "share/version.txt"), "0.2.0\n");
  EXPECT_EQ(inst.siblings(), std::vector<std::string>{"lorvi"});
}
