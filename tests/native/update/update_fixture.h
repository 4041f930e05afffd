#pragma once
// Shared pieces of the update tests: temporary directories, update archives
// made with libarchive, key pairs and signatures made by the minisign tool,
// and small fakes for the tray item, the runtime and the updater.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "platform/fake/fake_shell.h"
#include "platform/updater.h"

namespace update_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string p = (fs::temp_directory_path() / "lorvi-update-test-XXXXXX").string();
    path = mkdtemp(p.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}
inline void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line built by the test itself; true on status 0.
inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// One archive entry: a file (text), a directory (name ends in "/"), a symbolic
// link (link set) or a hard link (hardlink set).
struct Entry {
  std::string name;
  std::string text;
  unsigned mode = 0644;
  std::string link;
  std::string hardlink;
};
inline Entry file(std::string name, std::string text, unsigned mode = 0644) { return {name, text, mode, "", ""}; }
inline Entry dir(std::string name) { return {name + "/", "", 0755, "", ""}; }
inline Entry symlink(std::string name, std::string target) { return {name, "", 0777, target, ""}; }
inline Entry hardlink(std::string name, std::string target) { return {name, "", 0644, "", target}; }

inline Bytes targz(const std::vector<Entry>& entries) {
  Bytes out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (!e.hardlink.empty()) {
      archive_entry_set_hardlink(en, e.hardlink.c_str());
      archive_entry_set_size(en, 0);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (!e.name.empty() && e.name.back() == '/') {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      archive_entry_set_size(en, e.text.size());
    }
    archive_write_header(a, en);
    if (!e.text.empty()) archive_write_data(a, e.text.data(), e.text.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A tree as the installer expects it: bin/lorvi plus a data file.
inline Bytes program_archive(const std::string& version, const std::string& script_body = "exit 0\n") {
  return targz({dir("bin"), file("bin/lorvi", "#!/bin/sh\n" + script_body, 0755),
                file("share/version.txt", version + "\n")});
}

// A minisign key pair made by the minisign tool (no password).
struct SigningKey {
  TempDir dir;
  std::string public_key_b64;  // base64 of the whole public-key file
  SigningKey() {
    auto pub = dir.path / "key.pub", sec = dir.path / "key.sec";
    EXPECT_TRUE(sh("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'")) << "minisign is needed";
    public_key_b64 = b64(read_file(pub));
  }
  // The base64 of the whole signature file. legacy: the "Ed" form (not prehashed).
  std::string sign(const Bytes& data, const std::string& trusted_comment, bool legacy = false) const {
    auto file = dir.path / "data", sig = dir.path / "data.minisig";
    write_bytes(file, data);
    std::error_code ec;
    fs::remove(sig, ec);
    EXPECT_TRUE(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir.path / "key.sec").string() +
                   "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "'"));
    return b64(read_file(sig));
  }
};

// A tray item that keeps every text it was given.
class RecordingItem : public lorvi::TrayItem {
 public:
  lorvi::Status set_text(const std::string& text) override {
    {
      std::lock_guard g(m_);
      texts_.push_back(text);
    }
    if (on_set) on_set();
    return {};
  }
  // Runs while a text is being set, as the main thread's work would.
  std::function<void()> on_set;
  lorvi::Status set_checked(bool) override { return {}; }
  std::string id() const override { return "update"; }
  std::vector<std::string> texts() {
    std::lock_guard g(m_);
    return texts_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

// Tasks run at once; waits on the blocking pool are counted and skipped. A
// limit makes the n-th wait throw, which is how a test leaves the endless loop.
class InstantRuntime : public lorvi::Runtime {
 public:
  struct Stop {};
  void spawn(std::function<void()> task) override { task(); }
  std::future<void> spawn_blocking(std::function<void()>) override {
    if (++waits == stop_at) throw Stop{};
    std::promise<void> p;
    p.set_value();
    return p.get_future();
  }
  std::atomic<int> waits{0};
  int stop_at = -1;
};

// Answers from a table of URLs; records every fetch, install lookup and relaunch.
class FakeUpdater : public lorvi::Updater {
 public:
  lorvi::Result<Bytes> fetch(const std::string& url, lorvi::FetchKind kind) override {
    std::lock_guard g(m);
    fetched.push_back(url);
    if (on_fetch) on_fetch();
    auto it = responses.find(url);
    if (it == responses.end()) return lorvi::Error{"Download request failed with status: 404"};
    return it->second;
  }
  lorvi::Result<lorvi::InstalledProgram> installed() override {
    if (program.tree.empty()) return lorvi::Error{"not installed"};
    return program;
  }
  lorvi::Status relaunch(const fs::path& exe, const std::vector<std::string>& args) override {
    relaunched.push_back({exe, args});
    return lorvi::Error{"recorded"};
  }
  std::mutex m;
  std::map<std::string, Bytes> responses;
  std::vector<std::string> fetched;
  std::function<void()> on_fetch;
  lorvi::InstalledProgram program;
  std::vector<std::pair<fs::path, std::vector<std::string>>> relaunched;
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The application handle around the fake shell, a recording tray item and a
// given updater, with a test endpoint and key in place of the built-in ones.
struct Harness {
  lorvi::FakeShell shell;
  InstantRuntime runtime;
  lorvi::Config config;
  lorvi::State state;
  lorvi::App app;
  std::shared_ptr<RecordingItem> item = std::make_shared<RecordingItem>();
  Harness(lorvi::Updater* updater, const std::string& endpoint, const std::string& public_key,
          std::vector<std::string> args = {}) {
    config.version = "0.1.0";
    config.update_endpoints = {endpoint};
    config.update_public_key = public_key;
    app.services.shell = &shell;
    app.services.runtime = &runtime;
    app.services.updater = updater;
    app.config = &config;
    app.state = &state;
    app.args = std::move(args);
    state.update_item.set(item);
  }
  bool pending() { return state.pending_update.with([](auto& p) { return p.has_value(); }); }
};

}  // namespace update_test
