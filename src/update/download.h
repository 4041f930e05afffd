#pragma once
// The self-update service's platform half on Linux: libcurl over https only,
// the program installed at <tree>/bin/lorvi, relaunch by exec.
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/updater.h"

namespace lorvi {

class CurlUpdater : public Updater {
 public:
  struct Options {
    // An extra certificate authority to trust instead of the system's (a test's own).
    std::string ca_file;
    // The running executable; empty: /proc/self/exe. Tests point it into a
    // temporary install.
    std::filesystem::path exe;
    long connect_timeout_s = 30;
    long manifest_timeout_s = 60;
    long archive_timeout_s = 1800;
    // A transfer slower than 1 byte a second for this long is given up.
    long stall_timeout_s = 60;
    size_t max_manifest_bytes = 1u << 20;
    size_t max_archive_bytes = 512u << 20;
    std::string user_agent;  // empty: "Lorvi/<version>"
  };

  CurlUpdater();
  explicit CurlUpdater(Options options);
  Result<std::vector<uint8_t>> fetch(const std::string& url, FetchKind kind) override;
  Result<InstalledProgram> installed() override;
  Status relaunch(const std::filesystem::path& exe, const std::vector<std::string>& args) override;

 private:
  Options options_;
};

}  // namespace lorvi
