// The update flow over real https: libcurl against a local stand-in of the
// update endpoint (node, with a certificate authority made by openssl here),
// archives signed by the minisign tool, and one whole restart into a
// temporary install.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "update/check.h"
#include "update/download.h"
#include "update_fixture.h"

extern char** environ;

using namespace lorvi;
using namespace update_test;

namespace {

// The stand-in server with its own certificate authority, for the whole suite.
struct Endpoint {
  // Declared first so it is built before the paths: member initialisers run in declaration order,
  // and root, ca and installed_exe read dir.path.
  TempDir dir;
  fs::path root, ca;
  // A copy installed in a tree of its own, which it may replace.
  fs::path installed_exe;
  pid_t pid = -1;
  int port = 0;

  Endpoint() : root(dir.path / "www"), ca(dir.path / "ca.pem"), installed_exe(dir.path / "lib/lorvi/bin/lorvi") {
    fs::create_directories(root);
    write_file(installed_exe, "#!/bin/sh\n", 0755);
    const std::string d = dir.path.string();
    // Keys are P-256 with no passphrase, so the openssl commands need no input.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    EXPECT_TRUE(sh("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                   "/ca.pem -days 2 -subj /CN=lorvi-test-ca"));
    // libcurl matches the host against the certificate's subjectAltName. The URLs use the bare IP,
    // so the certificate carries IP:127.0.0.1.
    write_file(dir.path / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    EXPECT_TRUE(sh("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1"));
    EXPECT_TRUE(sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf"));

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of node. The dup2 action still gives node the write end
    // as its stdout, because the duplicate on fd 1 does not inherit the flag.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(LORVI_SOURCE_DIR) + "/tests/standins/update_server.mjs";
    std::string cert = d + "/server.pem", key = d + "/server.key", r = root.string();
    const char* argv[] = {"node", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--root", r.c_str(),
                          nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "node", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write end lets read() see end-of-file if node exits before printing a
    // port.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // The first line is the port number, for example "43117" gives 43117. An empty line leaves 0
    // and fails the expectation below.
    port = line.empty() ? 0 : std::stoi(line);
    EXPECT_GT(port, 0) << "the stand-in did not start";
  }
  ~Endpoint() {
    if (pid > 0) {
      // SIGTERM ends the server, and waitpid reaps it so no zombie outlives the suite.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  void put(const std::string& name, const Bytes& body) { write_bytes(root / name, body); }
  void put(const std::string& name, const std::string& body) { write_file(root / name, body); }
  void clear() {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  nlohmann::json log() {
    CurlUpdater fetcher(options());
    auto body = fetcher.fetch(url("/__log"), FetchKind::Manifest);
    // A failed log fetch reads as an empty array, so request counts come out short rather than
    // throwing.
    return body ? nlohmann::json::parse(body->begin(), body->end()) : nlohmann::json::array();
  }
  CurlUpdater::Options options() const {
    // Trusts the test authority, points exe at the installed copy, and uses 2-second time-outs so
    // the stall cases end quickly.
    CurlUpdater::Options o;
    o.ca_file = ca.string();
    o.exe = installed_exe;
    o.manifest_timeout_s = 2;
    o.archive_timeout_s = 2;
    o.stall_timeout_s = 2;
    return o;
  }
};

const SigningKey& key() {
  // One key pair for the whole run, made by the minisign tool on first use.
  static SigningKey k;
  return k;
}

std::string manifest_for(const Endpoint& e, const std::string& version, const std::string& archive_path,
                         const std::string& signature) {
  // The manifest has a single linux-x86_64 entry whose URL points back at this server.
  nlohmann::json m = {{"version", version},
                      {"notes", "test"},
                      {"pub_date", "2024-05-01T12:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", e.url(archive_path)}, {"signature", signature}}}}}};
  return m.dump();
}

class UpdateHttps : public ::testing::Test {
 protected:
  // The server starts once for the suite, and SetUp empties its root before each test.
  static void SetUpTestSuite() { endpoint = new Endpoint(); }
  static void TearDownTestSuite() {
    delete endpoint;
    endpoint = nullptr;
  }
  void SetUp() override { endpoint->clear(); }
  static Endpoint* endpoint;
};
Endpoint* UpdateHttps::endpoint = nullptr;

}  // namespace

TEST_F(UpdateHttps, TransportRules) {
  Endpoint& e = *endpoint;
  e.put("m.json", std::string("{}"));
  // At 3000 bytes the file is over the 2000-byte archive cap set below, but within the manifest
  // cap.
  e.put("big.bin", Bytes(3000, 7));
  auto before = e.log().size();

  CurlUpdater::Options small = e.options();
  small.max_archive_bytes = 2000;
  CurlUpdater updater(small);
  auto manifest = updater.fetch(e.url("/m.json"), FetchKind::Manifest);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(std::string(manifest->begin(), manifest->end()), "{}");
  // A 404 is reported with its status in the error text.
  EXPECT_EQ(updater.fetch(e.url("/missing.tgz"), FetchKind::Archive).error(),
            "Download request failed with status: 404");
  EXPECT_FALSE(updater.fetch(e.url("/big.bin"), FetchKind::Archive));
  EXPECT_TRUE(updater.fetch(e.url("/big.bin"), FetchKind::Manifest));  // its own cap is larger
  // Plain http is refused even on the same port.
  EXPECT_FALSE(updater.fetch("http://127.0.0.1:" + std::to_string(e.port) + "/m.json", FetchKind::Manifest));
  // Without the test authority the stand-in's certificate is not trusted.
  EXPECT_FALSE(CurlUpdater().fetch(e.url("/m.json"), FetchKind::Manifest));

  auto log = e.log();
  // The requests that reach the server are the manifest, the 404 and both big.bin fetches.
  ASSERT_GE(log.size(), before + 4);
  // The first request is the manifest and the next is the 404 archive fetch, so each accept header
  // follows its FetchKind.
  EXPECT_EQ(log[before]["accept"], "application/json");
  EXPECT_EQ(log[before + 1]["accept"], "application/octet-stream");
  EXPECT_EQ(log[before]["userAgent"], "Lorvi/0.1.0");
}

TEST_F(UpdateHttps, ChecksAgainstTheEndpoint) {
  Endpoint& e = *endpoint;
  SigningKey other;
  Bytes good = program_archive("0.2.0");
  Bytes flipped = good;
  // One bit in the middle byte is flipped after signing, so the signature over good no longer
  // matches what is served.
  flipped[flipped.size() / 2] ^= 1;
  // Its "../escaped" entry would land outside the install tree.
  Bytes escaping = targz({file("bin/lorvi", "#!/bin/sh\n", 0755), file("../escaped", "x")});
  struct Case {
    const char* what;
    std::string version;
    Bytes served;          // what the archive URL answers (empty: 404)
    Bytes signed_bytes;    // what the signature was made over
    const SigningKey* signer;
    bool pending;
    std::string text = "Check for Updates";
    bool from_build_directory = false;
  } cases[] = {
      {"up to date", "0.1.0", good, good, &key(), false},
      {"newer and good", "0.2.0", good, good, &key(), true, "Restart to Update to 0.2.0"},
      {"archive answers 404", "0.2.0", {}, good, &key(), false},
      {"signed by another key", "0.2.0", good, good, &other, false},
      {"one flipped byte", "0.2.0", flipped, good, &key(), false},
      {"a ../ entry", "0.2.0", escaping, escaping, &key(), false},
      // This test program runs from the build directory: no download at all.
      {"newer, for a copy in the build directory", "0.2.0", good, good, &key(), false, "Lorvi 0.2.0 Is Available",
       true},
  };
  // Each case publishes a manifest whose signature is made over signed_bytes with trusted comment
  // "version:" plus the version, and serves the archive unless served is empty.
  for (auto& c : cases) {
    e.clear();
    e.put("desktop/latest.json",
          manifest_for(e, c.version, "/lorvi.tgz", c.signer->sign(c.signed_bytes, "version:" + c.version)));
    if (!c.served.empty()) e.put("lorvi.tgz", c.served);
    CurlUpdater::Options options = e.options();
    if (c.from_build_directory) options.exe.clear();  // the running executable
    CurlUpdater updater(options);
    Harness h(&updater, e.url("/desktop/latest.json"), key().public_key_b64);
    auto before = e.log().size();

    // An update is pending only when the version is newer, the archive was fetched, its signature
    // checks out with the configured key, and the archive unpacks inside the tree.
    check_for_updates(h.app, false);
    EXPECT_EQ(h.pending(), c.pending) << c.what;
    EXPECT_EQ(h.item->texts().back(), c.text) << c.what;
    // Exactly one event is emitted, and only when an update becomes pending.
    EXPECT_EQ(h.shell.emitted().size(), c.pending ? 1u : 0u) << c.what;
    // The running flag is cleared on every outcome, so a later check can start.
    EXPECT_FALSE(h.state.update_check_running.load()) << c.what;
    if (c.from_build_directory) {
      auto log = e.log();
      ASSERT_EQ(log.size(), before + 1) << "the manifest alone";
      EXPECT_EQ(log[before]["path"], "/desktop/latest.json");
    }
    if (c.pending) {
      // Later checks make no requests at all.
      auto after = e.log().size();
      check_for_updates(h.app, false);
      check_for_updates(h.app, true);
      EXPECT_EQ(e.log().size(), after);
      // The first check made exactly two requests.
      EXPECT_EQ(after - before, 2u) << "one manifest, one archive";
    }
  }
}

TEST_F(UpdateHttps, StalledServerEndsByTimeOut) {
  Endpoint& e = *endpoint;
  Bytes good = program_archive("0.2.0");
  // The manifest itself answers normally, but its archive URL lies under /stall-body/, so the
  // stall hits the archive download.
  e.put("stalled-body.json", manifest_for(e, "0.2.0", "/stall-body/lorvi.tgz", key().sign(good, "version:0.2.0")));
  struct Case {
    std::string endpoint;
    std::vector<std::string> texts;
  } cases[] = {
      {e.url("/stall/latest.json"), {"Checking for Updates", "Couldn\u2019t Check for Updates", "Check for Updates"}},
      {e.url("/stalled-body.json"), {"Checking for Updates", "Couldn\u2019t Check for Updates", "Check for Updates"}},
  };
  for (auto& c : cases) {
    CurlUpdater updater(e.options());
    Harness h(&updater, c.endpoint, key().public_key_b64);
    auto start = std::chrono::steady_clock::now();
    check_for_updates(h.app, true);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(h.item->texts(), c.texts) << c.endpoint;
    EXPECT_FALSE(h.state.update_check_running.load());
    // With 2-second time-outs the check must end well within 20 seconds.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the time-out did not end the check";
  }
}

// The whole restart: a child process checks, installs into a temporary install
// and execs the new version, which writes down its arguments.
TEST_F(UpdateHttps, RestartReplacesTheInstallAndRunsTheNewVersion) {
  Endpoint& e = *endpoint;
  TempDir install;
  // The install tree sits under lib/, so what is left beside it can be listed afterwards.
  fs::path tree = install.path / "lib/lorvi";
  write_file(tree / "bin/lorvi", "#!/bin/sh\necho old > \"$LORVI_RESTART_RESULT\"\n", 0755);
  // This file exists only in the old tree. It must be gone afterwards, so the install replaces the
  // tree rather than merging into it.
  write_file(tree / "share/only-old.txt", "old");
  fs::path result = install.path / "result.txt";

  Bytes archive = program_archive("0.2.0", "echo \"new $*\" > \"$LORVI_RESTART_RESULT\"\n");
  e.put("lorvi.tgz", archive);
  e.put("latest.json", manifest_for(e, "0.2.0", "/lorvi.tgz", key().sign(archive, "version:0.2.0")));

  CurlUpdater::Options o = e.options();
  // exe points into this temporary install, so the update replaces it and the new script is what
  // gets exec'd.
  o.exe = tree / "bin/lorvi";
  CurlUpdater updater(o);
  // The child is this test's own copy of the process (nothing else runs in it
  // at this point): it checks, installs and execs the new version; coming back
  // from restart_to_update is a failure.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The old and new scripts both write to the file that this variable names, and the check below
    // tells which one ran.
    setenv("LORVI_RESTART_RESULT", result.c_str(), 1);
    Harness h(&updater, e.url("/latest.json"), key().public_key_b64, {"--hidden", "two words"});
    check_for_updates(h.app, false);
    // Exit 3 means nothing became pending. Exit 4 means restart_to_update came back. A successful
    // exec replaces the child, and the new script's status 0 is what the parent sees.
    if (!h.pending()) _exit(3);
    restart_to_update(h.app);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (3: nothing pending, 4: restart_to_update returned)";

  // The new script received the harness's arguments.
  EXPECT_EQ(read_file(result), "new --hidden two words\n");
  EXPECT_EQ(read_file(tree / "share/version.txt"), "0.2.0\n");
  EXPECT_FALSE(fs::exists(tree / "share/only-old.txt"));
  std::vector<std::string> beside;
  // Only the lorvi tree remains under lib, so no staging or backup directory is left beside it.
  for (auto& entry : fs::directory_iterator(install.path / "lib")) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, (std::vector<std::string>{"lorvi"}));
}
